#include "stream_meter.h"

#include "clock.h"

#include <sys/socket.h>
#include <unistd.h>

namespace bench {
namespace {

bool readAll(int fd, void* data, std::size_t size)
{
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, bytes, size);
        // Zero means the peer closed or shut down the socket, which is how the loop in serve()
        // normally ends.
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void* data, std::size_t size)
{
    return ::write(fd, data, size) == static_cast<ssize_t>(size);
}

constexpr std::int64_t kDrainLimitNs = 30'000'000'000;

}  // namespace

void ArrivalCounter::add(std::uint64_t messages) noexcept
{
    // One writer: a plain load and store, no locked instruction per message.
    const std::uint64_t now = count_.load(std::memory_order_relaxed) + messages;
    count_.store(now, std::memory_order_release);
    const std::uint64_t target = target_.load(std::memory_order_acquire);
    // Stamps each target once, at the first count on or past it: with target 1000 and counts going
    // from 960 to 1024, the time is taken at 1024.
    if (now >= target && reachedFor_.load(std::memory_order_relaxed) != target) {
        reachedNs_.store(nowNs(), std::memory_order_relaxed);
        // Published after the time, with release order, so that serve() reads the matching time
        // once it sees its target here.
        reachedFor_.store(target, std::memory_order_release);
    }
}

void ArrivalCounter::serve(int controlFd)
{
    std::uint64_t target;
    while (readAll(controlFd, &target, sizeof target)) {
        target_.store(target, std::memory_order_release);
        // Sent only after the target is stored; otherwise the last batch could be counted first,
        // with no later add() to notice the target.
        const char armed = 'a';
        if (!writeAll(controlFd, &armed, 1)) {
            return;
        }
        const std::int64_t deadline = nowNs() + kDrainLimitNs;
        std::int64_t reached = -1;
        while (nowNs() < deadline) {
            if (reachedFor_.load(std::memory_order_acquire) == target) {
                reached = reachedNs_.load(std::memory_order_relaxed);
                break;
            }
            ::usleep(100);
        }
        if (!writeAll(controlFd, &reached, sizeof reached)) {
            return;
        }
    }
}

ControlThread::ControlThread(ArrivalCounter& counter, int controlFd)
    : controlFd_(controlFd), thread_([&counter, controlFd] { counter.serve(controlFd); })
{}

ControlThread::~ControlThread()
{
    ::shutdown(controlFd_, SHUT_RDWR);
    thread_.join();
}

namespace {

// Sends one last batch after arming the receiver for `total`; the arrival time
// of that batch, or -1.
std::int64_t lastArrival(const std::function<bool()>& sendBatch, const std::function<void()>& flush,
                         std::uint64_t total, int controlFd)
{
    char armed;
    if (!writeAll(controlFd, &total, sizeof total) || !readAll(controlFd, &armed, 1) || !sendBatch()) {
        return -1;
    }
    // Pushes out what the sender may still be buffering, since the receiver waits for the full
    // total. An empty function means there is nothing to flush.
    if (flush) {
        flush();
    }
    std::int64_t reached = -1;
    return readAll(controlFd, &reached, sizeof reached) ? reached : -1;
}

// Sends batches until the clock passes `end`, reading it once every 16
// batches: a read costs 30 to 60 ns on these machines, a fifth of the
// fastest post, and it would be counted against every one of them.
bool sendFor(const std::function<bool()>& sendBatch, std::uint64_t framesPerBatch, std::int64_t end,
             std::uint64_t& sent)
{
    while (nowNs() < end) {
        for (int i = 0; i < 16; ++i, sent += framesPerBatch) {
            if (!sendBatch()) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

StreamRate measureStream(const std::function<bool()>& sendBatch, std::uint64_t framesPerBatch, int controlFd,
                         double seconds, const std::function<void()>& flush)
{
    StreamRate failure;
    const auto windowNs = static_cast<std::int64_t>(seconds * 1e9);
    std::uint64_t sent = 0;
    // Warm-up: a tenth of the window, then everything has arrived.
    if (!sendFor(sendBatch, framesPerBatch, nowNs() + windowNs / 10, sent)) {
        return failure;
    }
    sent += framesPerBatch;
    if (lastArrival(sendBatch, flush, sent, controlFd) < 0) {
        return failure;
    }
    const std::uint64_t before = sent;
    const std::int64_t start = nowNs();
    if (!sendFor(sendBatch, framesPerBatch, start + windowNs, sent)) {
        return failure;
    }
    sent += framesPerBatch;
    const std::int64_t reached = lastArrival(sendBatch, flush, sent, controlFd);
    if (reached <= start) {
        return failure;
    }
    StreamRate rate;
    rate.perSecond = static_cast<double>(sent - before) * 1e9 / static_cast<double>(reached - start);
    rate.messages = static_cast<double>(sent);
    return rate;
}

}  // namespace bench
