#include "process_info.h"

#include <ctime>

#include <unistd.h>

namespace BrevaneSDK {

std::uint32_t SystemProcessId() noexcept
{
    return static_cast<std::uint32_t>(::getpid());
}

std::uint32_t TickCountMs() noexcept
{
    // Milliseconds since boot, wrapping in 32 bits like the Windows tick counter.
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned long long ms = static_cast<unsigned long long>(now.tv_sec) * 1000ULL +
                                  static_cast<unsigned long long>(now.tv_nsec) / 1000000ULL;
    return static_cast<std::uint32_t>(ms);
}

}  // namespace BrevaneSDK
