// Deadlines, the wait for one descriptor, and errno in the seam's words.
#include "internal_posix.h"

#include <cerrno>
#include <climits>

#include <poll.h>

namespace VeltrosaIPC::Detail {

// Gives poll its timeout: -1 waits without limit and 0 only looks. With 0.2 ms left the result is
// 1. More than INT_MAX milliseconds (about 24 days) is cut to that, and WaitFor makes up the rest
// by polling again.
int MillisecondsUntil(Deadline deadline) noexcept
{
    if (deadline == Deadline::max()) {
        return -1;
    }
    const auto now = Clock::now();
    if (deadline <= now) {
        return 0;
    }
    // Round up, so that a wait never ends just before its deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

IoStatus StatusOfError(int code) noexcept
{
    switch (code) {
    case EPIPE:
    case ECONNRESET:
        return IoStatus::Closed;
    default:
        return IoStatus::Failed;
    }
}

ConnectError ConnectErrorOf(int code) noexcept
{
    switch (code) {
    case ENOENT:
    // The socket file is there, but nobody listens on it.
    case ECONNREFUSED:
    case ENOTDIR:
        return ConnectError::NoEndpoint;
    default:
        return ConnectError::Failed;
    }
}

// Polls once even when the deadline has passed, so a descriptor that is already ready wins over
// Timeout. A hang-up or an error also counts as Ready, which leaves it to the next read or write
// to report it.
WaitResult WaitFor(int fd, short events, Deadline deadline) noexcept
{
    for (;;) {
        pollfd entry{fd, events, 0};
        const int rc = ::poll(&entry, 1, MillisecondsUntil(deadline));
        if (rc > 0) {
            return (entry.revents & POLLNVAL) != 0 ? WaitResult::Failed : WaitResult::Ready;
        }
        if (rc == 0) {
            if (Clock::now() >= deadline) {
                return WaitResult::Timeout;
            }
            continue;
        }
        if (errno != EINTR) {
            return WaitResult::Failed;
        }
    }
}

}  // namespace VeltrosaIPC::Detail
