// The paced case: one message per period from a sender that sleeps until each
// slot, so that the receiver sleeps between messages too, as with sparse
// traffic; no process spins for it.
#pragma once

#include "clock.h"
#include "measurement.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include <sys/prctl.h>

namespace bench {

// The samples of a run, the warm-up's first.
inline std::size_t pacedWarmUp(const Settings& settings)
{
    return static_cast<std::size_t>(settings.pacedSamples) / 10;
}

inline std::size_t pacedCount(const Settings& settings)
{
    return pacedWarmUp(settings) + static_cast<std::size_t>(settings.pacedSamples);
}

inline void sleepUntil(std::int64_t ns)
{
    const timespec until{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// Calls send() pacedCount times, each a period after the one before; one that
// falls behind sends at once and goes on from there, never in a burst to catch
// up. False as soon as a send fails. send() stamps its own body: the sleep's
// overshoot is no part of a sample.
template <typename Send>
bool sendPaced(const Settings& settings, Send&& send)
{
    // The default slack of 50 µs would stretch a 200 µs period by a quarter.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    const std::int64_t period = static_cast<std::int64_t>(settings.pacedPeriodUs) * 1000;
    std::int64_t slot = nowNs();
    for (std::size_t i = 0; i < pacedCount(settings); ++i) {
        slot = std::max(slot + period, nowNs());
        sleepUntil(slot);
        if (!send()) {
            return false;
        }
    }
    return true;
}

// p50 and p99 in µs of the samples after the warm-up.
inline Measurement pacedPercentiles(const Settings& settings, const std::vector<double>& seconds)
{
    if (seconds.size() < pacedCount(settings)) {
        return failed("messages lost");
    }
    return percentiles(
        std::vector<double>(seconds.begin() + static_cast<std::ptrdiff_t>(pacedWarmUp(settings)), seconds.end()), 1e6);
}

}  // namespace bench
