// The platform seam for what the message bodies carry about the process.
#pragma once

#include <cstdint>

namespace BrevaneSDK {

// The calling process's ID, as written into the connect and disconnect bodies;
// read from the system once and kept.
std::uint32_t CurrentProcessId() noexcept;

// Reads the ID again: called in a forked child, which has its parent's copy.
void RefreshProcessId() noexcept;

// The ID as the system gives it, at the cost of a call into it.
std::uint32_t SystemProcessId() noexcept;

// The system's millisecond tick counter (wraps after about 49.7 days).
std::uint32_t TickCountMs() noexcept;

}  // namespace BrevaneSDK
