// poll's timeout for a deadline: milliseconds rounded up, -1 (no limit) for
// Deadline::max(), 0 once it passed, and at most a day (a longer wait polls
// again).
#pragma once

#include "shared_memory.h"

#include <chrono>

namespace VeltrosaIPC {
namespace Ring {
namespace Detail {

inline int PollTimeout(Deadline deadline) noexcept
{
    if (deadline == Deadline::max()) {
        return -1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (deadline <= now) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return ms > 86'400'000 ? 86'400'000 : static_cast<int>(ms);
}

}  // namespace Detail
}  // namespace Ring
}  // namespace VeltrosaIPC
