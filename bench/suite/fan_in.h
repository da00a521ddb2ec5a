// The timed part of a fan-in host, the same for every transport.
#pragma once

#include "clock.h"
#include "processes.h"

#include <cstddef>

namespace bench {

// In a host: says it is ready, waits for the start, then times `count` calls
// of once() into `seconds`. False as soon as a call fails.
template <typename Once>
bool timeCallsAfterGo(HostGroup& group, double* seconds, std::size_t count, Once&& once)
{
    group.ready();
    group.waitGo();
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t start = nowNs();
        if (!once()) {
            return false;
        }
        seconds[i] = static_cast<double>(nowNs() - start) / 1e9;
    }
    return true;
}

}  // namespace bench
