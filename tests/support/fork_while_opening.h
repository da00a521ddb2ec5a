// Test support (POSIX): children forked while another thread of the test keeps
// opening and closing descriptors of the library, for tests that no descriptor
// reaches a child without the library knowing it, whenever the fork falls.
#pragma once

#if !defined(_WIN32)  // no fork there

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "child_exit.h"

namespace TestSupport {

struct ForkStormResult {
    int forked = 0;
    int failedChildren = 0;  // children whose check returned non-zero (or that died)
    bool checkedWhileAlive = true;
};

// Runs `opener` on a thread of its own, looping until it is told to stop, and
// meanwhile forks `forks` children. Each child runs `inChild` at once (it must
// only look, not start threads) and then waits until every child has been
// forked and `whileAlive` has run in the parent, before it exits with what
// `inChild` returned. So `whileAlive` sees the world with all the children
// alive, each past its fork handlers (until then a child holds copies of
// every descriptor) and holding whatever those left it.
inline ForkStormResult ForkWhileOpening(
    int forks, const std::function<void(const std::atomic<bool>& stop)>& opener, int (*inChild)(),
    const std::function<bool()>& whileAlive = [] { return true; })
{
    ForkStormResult result;
    int hold[2];
    int checked[2];
    if (::pipe2(hold, O_CLOEXEC) != 0) {
        result.failedChildren = -1;
        return result;
    }
    if (::pipe2(checked, O_CLOEXEC) != 0) {
        ::close(hold[0]);
        ::close(hold[1]);
        result.failedChildren = -1;
        return result;
    }
    std::atomic<bool> stop{false};
    std::thread opening([&] { opener(stop); });
    std::vector<pid_t> children;
    for (int i = 0; i < forks; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(60);  // a child the test lost ends anyway
            ::close(hold[1]);
            ::close(checked[0]);
            const int code = inChild();
            (void)!::write(checked[1], "c", 1);
            char byte;
            while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
            }
            TestSupport::ExitChild(code);
        }
        if (pid > 0) {
            children.push_back(pid);
        }
        // Let the opener run between forks, so that they fall at many points of it.
        std::this_thread::sleep_for(std::chrono::microseconds(50 + (i * 37) % 200));
    }
    stop = true;
    opening.join();
    result.forked = static_cast<int>(children.size());
    ::close(checked[1]);
    std::size_t seen = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen < children.size() && std::chrono::steady_clock::now() < until) {
        pollfd entry{checked[0], POLLIN, 0};
        char bytes[64];
        if (::poll(&entry, 1, 1000) > 0) {
            const ssize_t got = ::read(checked[0], bytes, sizeof bytes);
            if (got <= 0) {
                break;  // a child died before its check
            }
            seen += static_cast<std::size_t>(got);
        }
    }
    ::close(checked[0]);
    result.checkedWhileAlive = whileAlive();
    ::close(hold[0]);
    ::close(hold[1]);  // the children exit
    for (const pid_t pid : children) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++result.failedChildren;
        }
    }
    return result;
}

}  // namespace TestSupport

#endif
