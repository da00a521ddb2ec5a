/*
 * Helpers shared by the cases: a socket pair closed with its owner, a timing loop that warms up
 * before it measures, and a wait that polls until a condition or a deadline.
 */
#include "cases.h"

#include "clock.h"
#include "processes.h"

#include <sys/socket.h>
#include <unistd.h>

namespace bench {

SocketPair::SocketPair()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        fail("socketpair");
    }
    mine = fds[0];
    theirs = fds[1];
}

SocketPair::~SocketPair()
{
    ::close(mine);
    ::close(theirs);
}

double meanMicros(const Settings& settings, const std::function<bool()>& op)
{
    const auto windowNs = static_cast<std::int64_t>(settings.seconds * 1e9);
    // Warm-up for a tenth of the window, uncounted; a failure here already ends the measurement.
    for (const std::int64_t end = nowNs() + windowNs / 10; nowNs() < end;) {
        if (!op()) {
            return -1;
        }
    }
    std::int64_t calls = 0;
    const std::int64_t start = nowNs();
    std::int64_t now = start;
    for (const std::int64_t end = start + windowNs; now < end; now = nowNs()) {
        if (!op()) {
            return -1;
        }
        ++calls;
    }
    // The last call may overrun the window, so the real elapsed time is divided: 2,000,000 ns over
    // 500 calls gives 4.
    return static_cast<double>(now - start) / 1e3 / static_cast<double>(calls);
}

bool waitUntil(const std::function<bool()>& done, double seconds)
{
    const std::int64_t deadline = nowNs() + static_cast<std::int64_t>(seconds * 1e9);
    while (!done()) {
        if (nowNs() > deadline) {
            return false;
        }
        ::usleep(200);
    }
    return true;
}

}  // namespace bench
