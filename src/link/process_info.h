// The platform seam for what the message bodies carry about the process.
#pragma once

#include <cstdint>

namespace BrevaneSDK {

// The calling process's ID, as written into the connect and disconnect bodies.
std::uint32_t CurrentProcessId() noexcept;

// The system's millisecond tick counter (wraps after about 49.7 days).
std::uint32_t TickCountMs() noexcept;

}  // namespace BrevaneSDK
