// Throughput of a one-way stream, counted where the messages arrive.
//
// The sender sends for a fixed time, then arms the receiver with the total it
// will have seen after one last batch, sends that batch and gets back the
// arrival time of the last message. No clock is read per message.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <thread>

namespace bench {

// Receiver side: fed by exactly one thread, the one that receives.
class ArrivalCounter {
public:
    void add(std::uint64_t messages) noexcept;
    std::uint64_t count() const noexcept { return count_.load(std::memory_order_acquire); }

    // Serves the sender's requests on controlFd until it closes (run it on a
    // thread of its own).
    void serve(int controlFd);

private:
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> target_{std::numeric_limits<std::uint64_t>::max()};
    // Written by the receiving thread only: when count reached reachedFor_.
    std::atomic<std::int64_t> reachedNs_{0};
    std::atomic<std::uint64_t> reachedFor_{0};
};

// Runs counter.serve(controlFd) on a thread of its own until destroyed; the
// destructor shuts the control socket down, so the thread ends before the
// socket is closed and the counter goes away.
class ControlThread {
public:
    ControlThread(ArrivalCounter& counter, int controlFd);
    ~ControlThread();
    ControlThread(const ControlThread&) = delete;
    ControlThread& operator=(const ControlThread&) = delete;

private:
    int controlFd_;
    std::thread thread_;
};

struct StreamRate {
    double perSecond = -1;  // negative on a failure
    double messages = 0;    // every message sent, the warm-up's included
};

// Sender side: sendBatch sends framesPerBatch messages and returns false on a
// failure.
StreamRate measureStream(const std::function<bool()>& sendBatch, std::uint64_t framesPerBatch, int controlFd,
                         double seconds, const std::function<void()>& flush = {});

}  // namespace bench
