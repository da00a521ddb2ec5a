// The claim and the release of this process's module slot.
#include "VeltrosaSdkImpl.h"
#include "module_pool.h"
#include "pool_word.h"

namespace BrevaneSDK {
namespace {

// The pool lines show the word's low 32 bits as an int.
int LowBits(std::uint64_t word) noexcept
{
    return static_cast<int>(static_cast<std::uint32_t>(word));
}

}  // namespace

int VeltrosaSdkImpl::GetModuleID()
{
    OwnedLock pool(poolMutex);
    if (!pool) {
        return -1;  // a log callback under the claim or release re-entered Init
    }
    std::atomic<std::uint64_t>* word = AttachPoolWord();
    if (word == nullptr) {
        poolBit = kPoolSlots;  // no word to claim from
        return -1;
    }
    poolBit = ClaimLowestFreeSlot(*word);
    if (poolBit >= kPoolSlots) {
        return -1;
    }
    logCallback.Line(kLogState, "GetModuleID, modulePool bit = %d", poolBit);
    logCallback.Line(kLogState, "GetModuleID, brevaneSdkModulePool = %d", LowBits(word->load(std::memory_order_acquire)));
    return ModuleIdForSlot(poolBit);
}

void VeltrosaSdkImpl::ReleaseModuleSlot(int slot)
{
    OwnedLock pool(poolMutex);
    if (!pool) {
        return;
    }
    std::atomic<std::uint64_t>* word = AttachPoolWord();
    if (word == nullptr) {
        return;
    }
    const std::uint64_t stored = ReleaseSlot(*word, slot);
    logCallback.Line(kLogState, "Release mmoduleid, brevaneSdkModulePool = %d", LowBits(stored));
}

std::uint64_t VeltrosaSdkImpl::PoolWordForLog()
{
    std::atomic<std::uint64_t>* word = nullptr;
    {
        // Held only to attach. A refusal means this thread is inside the claim
        // or release, which has attached already, so no other attach can race.
        OwnedLock pool(poolMutex);
        word = AttachPoolWord();
    }
    return word != nullptr ? word->load(std::memory_order_acquire) : 0;
}

}  // namespace BrevaneSDK
