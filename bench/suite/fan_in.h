// The timed part of a fan-in host and the receiver's log of a fan-in of
// posts, the same for every transport.
#pragma once

#include "clock.h"
#include "measurement.h"
#include "processes.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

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

// The receiver of a fan-in of posts: each post's travel time, and the span
// from the first send to the last arrival over which all hosts' posts came
// (the aggregate rate). Fed by one thread; count() may be read by any.
class FanInArrivals {
public:
    explicit FanInArrivals(std::size_t expected) : seconds_(expected, -1) {}

    void add(std::int64_t sentNs, std::int64_t arrivedNs)
    {
        const std::size_t index = count_.load(std::memory_order_relaxed);
        if (index >= seconds_.size()) {
            return;
        }
        seconds_[index] = static_cast<double>(arrivedNs - sentNs) / 1e9;
        firstSentNs_ = std::min(firstSentNs_, sentNs);
        lastArrivalNs_ = std::max(lastArrivalNs_, arrivedNs);
        count_.store(index + 1, std::memory_order_release);
    }

    std::size_t count() const { return count_.load(std::memory_order_acquire); }
    bool complete() const { return count() == seconds_.size(); }

    // p50 and p99 in ms, then the posts per second of all hosts together.
    Measurement result() const
    {
        if (!complete() || lastArrivalNs_ <= firstSentNs_) {
            return failed("posts lost");
        }
        Measurement m = percentiles(seconds_, 1e3);
        if (!m.error.empty()) {
            return m;
        }
        m.values.push_back(static_cast<double>(seconds_.size()) * 1e9 /
                           static_cast<double>(lastArrivalNs_ - firstSentNs_));
        return m;
    }

private:
    std::vector<double> seconds_;
    std::atomic<std::size_t> count_{0};
    std::int64_t firstSentNs_ = std::numeric_limits<std::int64_t>::max();
    std::int64_t lastArrivalNs_ = std::numeric_limits<std::int64_t>::min();
};

}  // namespace bench
