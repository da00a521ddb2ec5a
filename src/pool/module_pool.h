// The module slots of the shared pool word: bit n is set while some process
// holds slot n. Claim and release are compare-and-swap loops on the word, so
// processes that race for it never take the same slot.
#pragma once

#include <atomic>
#include <cstdint>

namespace BrevaneSDK {

inline constexpr int kPoolSlots = 64;
inline constexpr int kModuleIdBase = 150;

static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the pool word is shared between processes and must be lock-free");

// (slot + 150) << 16: 0x960000 for slot 0 up to 0xD50000 for slot 63.
constexpr std::int32_t ModuleIdForSlot(int slot) noexcept
{
    return static_cast<std::int32_t>((slot + kModuleIdBase) << 16);
}

// Sets the lowest clear bit and returns its number, or kPoolSlots (the word
// unchanged) when every bit is set.
int ClaimLowestFreeSlot(std::atomic<std::uint64_t>& word) noexcept;

// Clears bit slot, leaving every other bit as it is, and returns the value stored.
std::uint64_t ReleaseSlot(std::atomic<std::uint64_t>& word, int slot) noexcept;

}  // namespace BrevaneSDK
