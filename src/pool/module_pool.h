// The module slots of the shared pool word: bit n is set while some process
// holds slot n. Which slots are really held is the kernel's record (PoolWord's
// holds), so a bit left set by a process that died is taken as free, and a bit
// lost from the word (a truncated or replaced file) never hands out a live
// process's slot.
#pragma once

#include <chrono>
#include <cstdint>

namespace BrevaneSDK {

class PoolWord;

inline constexpr int kPoolSlots = 64;
inline constexpr int kModuleIdBase = 150;

// (slot + 150) << 16: 0x960000 for slot 0 up to 0xD50000 for slot 63.
constexpr std::int32_t ModuleIdForSlot(int slot) noexcept
{
    return static_cast<std::int32_t>((slot + kModuleIdBase) << 16);
}

constexpr std::uint64_t SlotBit(int slot) noexcept
{
    return std::uint64_t{1} << slot;
}

// Another process keeps the word only for a scan and a write; one that keeps
// it longer is stopped or hostile, and the holds keep slots apart without it.
inline constexpr std::chrono::milliseconds kClaimPatience{250};

// Holds the lowest slot outside passOver that no live process holds, sets its
// bit (and those of the live slots found below it) and returns its number; or
// kPoolSlots, the word unchanged, when there is none. Past patience without
// the word's lock it goes on regardless, and the word's bits may then miss a
// change made at the same time.
int ClaimLowestFreeSlot(PoolWord& pool, std::uint64_t passOver = 0,
                        std::chrono::milliseconds patience = kClaimPatience) noexcept;

// The longest a release waits for another process that is changing the word;
// at unload it waits for nobody.
inline constexpr std::chrono::milliseconds kReleasePatience{100};

// Clears bit slot, leaving every other bit as it is, then lets the slot go, and
// returns the value stored. A slot that pool does not hold is left alone.
std::uint64_t ReleaseSlot(PoolWord& pool, int slot, std::chrono::milliseconds patience = kReleasePatience) noexcept;

}  // namespace BrevaneSDK
