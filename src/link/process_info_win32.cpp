/*
 * Answers the process ID and tick count from the C runtime and the Windows API.
 */
#include "process_info.h"

#include <process.h>
#include <windows.h>

namespace BrevaneSDK {

std::uint32_t SystemProcessId() noexcept
{
    return static_cast<std::uint32_t>(::_getpid());
}

std::uint32_t TickCountMs() noexcept
{
    return static_cast<std::uint32_t>(::GetTickCount());
}

}  // namespace BrevaneSDK
