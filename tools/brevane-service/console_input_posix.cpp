#include "console_input.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace BrevaneService {
namespace {

// Set by a stop signal or by RequestStop() on another thread; lock-free, so
// the signal handler may set it.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnStopSignal(int)
{
    stopRequested.store(true, std::memory_order_relaxed);
}

const int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

enum class InputKind {
    None,      // not read
    Stream,    // read; its end stops the service
    Contents,  // read to its end; the service then runs on
};

InputKind ClassifyInput(bool readInput)
{
    struct stat info {};
    if (!readInput || ::fstat(STDIN_FILENO, &info) != 0) {
        return InputKind::None;
    }
    if (::isatty(STDIN_FILENO) != 0) {
        // In the background of a job-control shell a read would stop the
        // whole service (SIGTTIN) or take lines typed for the foreground job.
        const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
        return foreground == ::getpgrp() ? InputKind::Stream : InputKind::None;
    }
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
        return InputKind::Stream;
    }
    return InputKind::Contents;
}

}  // namespace

struct ConsoleInput::Impl {
    sigset_t waitMask;  // the mask while waiting: the stop signals let through
    InputKind kind = InputKind::None;
    int wakeRead = -1;  // a byte here is a RequestStop()
    int wakeWrite = -1;
    std::string pending;
    std::size_t scanned = 0;  // bytes of pending known to hold no line end
    bool ended = false;
};

ConsoleInput::ConsoleInput(bool readInput) : impl_(std::make_unique<Impl>())
{
    // Output to a reader that went away must give EPIPE, not end the service.
    std::signal(SIGPIPE, SIG_IGN);

    struct sigaction action {};
    action.sa_handler = OnStopSignal;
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

    impl_->kind = ClassifyInput(readInput);
    impl_->ended = impl_->kind == InputKind::None;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        impl_->wakeRead = wake[0];
        impl_->wakeWrite = wake[1];
    }
}

ConsoleInput::~ConsoleInput()
{
    if (impl_->wakeRead >= 0) {
        ::close(impl_->wakeRead);
        ::close(impl_->wakeWrite);
    }
}

void ConsoleInput::RequestStop() noexcept
{
    stopRequested.store(true, std::memory_order_relaxed);
    if (impl_->wakeWrite >= 0) {
        const char byte = 1;
        // A full pipe holds a wake-up already.
        (void)!::write(impl_->wakeWrite, &byte, 1);
    }
}

void ConsoleInput::Stopped() noexcept {}

ConsoleInput::Event ConsoleInput::Next(std::string& line)
{
    for (;;) {
        if (stopRequested.load(std::memory_order_relaxed)) {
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
            if (impl_->kind == InputKind::Stream) {
                return Event::End;
            }
        }
        pollfd watched[2] = {{impl_->wakeRead, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const nfds_t count = impl_->ended ? 1 : 2;
        const int ready = ::ppoll(watched, count, nullptr, &impl_->waitMask);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;  // a stop signal, seen at the top of the loop
            }
            impl_->ended = true;
            if (impl_->wakeRead < 0) {
                return Event::End;  // nothing left to wait on
            }
            continue;
        }
        if (count < 2 || watched[1].revents == 0) {
            continue;  // the wake-up pipe: a stop request, seen at the top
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

}  // namespace BrevaneService
