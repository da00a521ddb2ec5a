/*
 * Plays other processes' claims on the pool word through a second attachment, keeping two things
 * that may differ on purpose: the slots held and the bits written. Hold changes the first, Write
 * the second, and the rest change both.
 */
#include "pool_neighbours.h"

#include <chrono>

#include "module_pool.h"

namespace PoolTest {
namespace {

constexpr std::chrono::milliseconds kPatience{1000};

}  // namespace

std::uint64_t PoolNeighbours::Load()
{
    return others_.Read();
}

void PoolNeighbours::Hold(std::uint64_t slots)
{
    // With held_ 0x3 and slots 0x6, slot 0 is let go, 1 stays and 2 is tried; a refused slot stays
    // out of held_.
    for (int slot = 0; slot < BrevaneSDK::kPoolSlots; ++slot) {
        const std::uint64_t bit = BrevaneSDK::SlotBit(slot);
        if ((slots & bit) != 0 && (held_ & bit) == 0 && others_.Hold(slot)) {
            held_ |= bit;
        } else if ((slots & bit) == 0 && (held_ & bit) != 0) {
            others_.LetGo(slot);
            held_ &= ~bit;
        }
    }
}

void PoolNeighbours::Write(std::uint64_t word)
{
    const bool locked = others_.LockWord(kPatience);
    others_.ClearBits(~word);
    others_.SetBits(word);
    if (locked) {
        others_.UnlockWord();
    }
}

void PoolNeighbours::Store(std::uint64_t word)
{
    Hold(word);
    Write(word);
}

void PoolNeighbours::FetchOr(std::uint64_t bits)
{
    const bool locked = others_.LockWord(kPatience);
    Hold(held_ | bits);
    others_.SetBits(bits);
    if (locked) {
        others_.UnlockWord();
    }
}

void PoolNeighbours::FetchAnd(std::uint64_t mask)
{
    const bool locked = others_.LockWord(kPatience);
    // Bits go before holds here, the reverse of FetchOr.
    others_.ClearBits(~mask);
    Hold(held_ & mask);
    if (locked) {
        others_.UnlockWord();
    }
}

}  // namespace PoolTest
