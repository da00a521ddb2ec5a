#include "module_pool.h"

namespace BrevaneSDK {
namespace {

int LowestClearBit(std::uint64_t value) noexcept
{
    return __builtin_ctzll(~value);  // value is not all ones here
}

}  // namespace

int ClaimLowestFreeSlot(std::atomic<std::uint64_t>& word) noexcept
{
    std::uint64_t seen = word.load(std::memory_order_acquire);
    for (;;) {
        if (seen == ~std::uint64_t{0}) {
            return kPoolSlots;
        }
        const int slot = LowestClearBit(seen);
        // On failure seen holds the word as another process left it; rescan that.
        if (word.compare_exchange_weak(seen, seen | (std::uint64_t{1} << slot), std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
            return slot;
        }
    }
}

std::uint64_t ReleaseSlot(std::atomic<std::uint64_t>& word, int slot) noexcept
{
    const std::uint64_t mask = ~(std::uint64_t{1} << slot);
    std::uint64_t seen = word.load(std::memory_order_acquire);
    while (!word.compare_exchange_weak(seen, seen & mask, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    return seen & mask;
}

}  // namespace BrevaneSDK
