#include "module_pool.h"

#include "pool_word.h"

#include <new>

namespace BrevaneSDK {
namespace {

using std::chrono::milliseconds;

class WordLock {
public:
    WordLock(PoolWord& pool, milliseconds patience) noexcept : pool_(pool), locked_(pool.LockWord(patience)) {}
    ~WordLock()
    {
        if (locked_) {
            pool_.UnlockWord();
        }
    }
    WordLock(const WordLock&) = delete;
    WordLock& operator=(const WordLock&) = delete;

private:
    PoolWord& pool_;
    bool locked_;
};

}  // namespace

int ClaimLowestFreeSlot(PoolWord& pool, std::uint64_t passOver, milliseconds patience) noexcept
{
    const WordLock lock(pool, patience);
    // Bits found held on the way up go back into the word, which may have
    // lost them (a file truncated or replaced under the live holders).
    std::uint64_t held = 0;
    for (int slot = 0; slot < kPoolSlots; ++slot) {
        if ((passOver & SlotBit(slot)) != 0) {
            continue;
        }
        if (pool.Hold(slot)) {
            pool.SetBits(held | SlotBit(slot));
            return slot;
        }
        held |= SlotBit(slot);
    }
    return kPoolSlots;
}

std::uint64_t ReleaseSlot(PoolWord& pool, int slot, milliseconds patience) noexcept
{
    const WordLock lock(pool, patience);
    if (!pool.Holds(slot)) {
        return pool.Read();  // not ours (any more): another process's bit
    }
    const std::uint64_t stored = pool.ClearBits(SlotBit(slot));
    pool.LetGo(slot);
    return stored;
}

PoolWord::~PoolWord()
{
    Detach();
}

PoolWord& PoolWord::OfProcess() noexcept
{
    // Never destroyed: the SDK's teardown may run after static destructors.
    alignas(PoolWord) static unsigned char storage[sizeof(PoolWord)];
    static PoolWord* const process = new (storage) PoolWord;
    return *process;
}

}  // namespace BrevaneSDK
