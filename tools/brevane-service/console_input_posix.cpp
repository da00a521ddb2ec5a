#include "console_input.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <unistd.h>

namespace brevane {
namespace {

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void onStopSignal(int)
{
    stopRequested = 1;
}

const int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

struct ConsoleInput::Impl {
    sigset_t waitMask;  // the mask while waiting: the stop signals let through
    std::string pending;
    std::size_t scanned = 0;  // bytes of pending known to hold no line end
    bool ended = false;
};

ConsoleInput::ConsoleInput() : impl_(std::make_unique<Impl>())
{
    // Output to a reader that went away must give EPIPE, not end the service.
    std::signal(SIGPIPE, SIG_IGN);

    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigset_t stopSet;
    sigemptyset(&stopSet);
    for (int signo : kStopSignals) {
        sigaction(signo, &action, nullptr);
        sigaddset(&stopSet, signo);
    }
    // Blocked here and in every thread started later (they inherit the mask);
    // only ppoll in next() takes them, so no other thread sees EINTR from them.
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stopSet, &previous);
    impl_->waitMask = previous;
    for (int signo : kStopSignals) {
        sigdelset(&impl_->waitMask, signo);
    }
}

ConsoleInput::~ConsoleInput() = default;

ConsoleInput::Event ConsoleInput::next(std::string& line)
{
    for (;;) {
        if (stopRequested) {
            return Event::Stop;
        }
        // Searched from where the last search stopped: a long line that comes
        // in 4 KiB at a time must not be scanned again from its start each time.
        const std::size_t end = impl_->pending.find('\n', impl_->scanned);
        if (end != std::string::npos) {
            line.assign(impl_->pending, 0, end);
            impl_->pending.erase(0, end + 1);
            impl_->scanned = 0;
            return Event::Line;
        }
        impl_->scanned = impl_->pending.size();
        if (impl_->ended) {
            if (!impl_->pending.empty()) {
                line.swap(impl_->pending);
                impl_->pending.clear();
                impl_->scanned = 0;
                return Event::Line;
            }
            return Event::End;
        }
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ::ppoll(&input, 1, nullptr, &impl_->waitMask);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;  // a stop signal, seen at the top of the loop
            }
            impl_->ended = true;
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n > 0) {
            impl_->pending.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            impl_->ended = true;
        }
    }
}

}  // namespace brevane
