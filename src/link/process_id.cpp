/*
 * Keeps the process ID in one relaxed atomic, so later calls skip the system call until a refresh.
 */
#include <atomic>

#include "process_info.h"

namespace BrevaneSDK {
namespace {

std::atomic<std::uint32_t> cachedProcessId{0};  // 0 until first read

}  // namespace

std::uint32_t CurrentProcessId() noexcept
{
    std::uint32_t pid = cachedProcessId.load(std::memory_order_relaxed);
    // Threads racing here store the same value, so no lock is needed.
    if (pid == 0) {
        pid = SystemProcessId();
        cachedProcessId.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

void RefreshProcessId() noexcept
{
    cachedProcessId.store(SystemProcessId(), std::memory_order_relaxed);
}

}  // namespace BrevaneSDK
