#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace TestSupport {
namespace {

using Clock = std::chrono::steady_clock;

std::runtime_error SystemFailure(const std::string& what, int error)
{
    return std::runtime_error(what + ": " + std::strerror(error));
}

void CloseQuietly(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

int RemainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
        return 0;
    }
    return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Writes with SIGPIPE blocked on this thread, so that a child that has closed its
// input gives EPIPE instead of killing the test. A SIGPIPE raised by the write is
// taken back before the mask is restored; one that was already pending stays.
bool WriteWithoutSigpipe(int fd, const char* data, size_t size)
{
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved);

    bool ok = true;
    bool sawPipe = false;
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            sawPipe = errno == EPIPE;
            ok = false;
            break;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }

    if (sawPipe && !wasPending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return ok;
}

int ExitCodeOf(int status)
{
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return -WTERMSIG(status);
    }
    return -1;
}

}  // namespace

struct ChildProcess::Impl {
    pid_t pid = -1;
    int inFd = -1;   // our end of the child's standard input
    int outFd = -1;  // our end of the child's standard output
    std::string buffer;
    bool outputEnded = false;
    // Once true, pid must not be waited for or signalled again.
    bool reaped = false;
    int exitCode = 0;

    // Reaps the child without blocking; true once it has exited.
    bool TryReap()
    {
        if (reaped) {
            return true;
        }
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid) {
            reaped = true;
            exitCode = ExitCodeOf(status);
        } else if (r < 0) {
            // Nothing left to wait for (reaped elsewhere): treat as gone.
            reaped = true;
            exitCode = -1;
        }
        return reaped;
    }

    void ReapBlocking()
    {
        if (reaped) {
            return;
        }
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        reaped = true;
        exitCode = r == pid ? ExitCodeOf(status) : -1;
    }

    void Signal(int signo)
    {
        if (!reaped) {
            ::kill(pid, signo);
        }
    }
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Input input) : impl_(std::make_unique<Impl>())
{
    if (argv.empty()) {
        throw std::runtime_error("ChildProcess needs a program");
    }
    // Close-on-exec on every end: the child gets its two ends through dup2 only,
    // and no other child inherits ours (which would keep an input from ending).
    int inPipe[2];
    int outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0) {
        throw SystemFailure("pipe2", errno);
    }
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        int error = errno;
        ::close(inPipe[0]);
        ::close(inPipe[1]);
        throw SystemFailure("pipe2", error);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input == Input::NullDevice) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);

    // The child starts with an empty signal mask and default dispositions, whatever
    // the test process has blocked or ignored.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    if (rc != 0) {
        ::close(inPipe[1]);
        ::close(outPipe[0]);
        throw SystemFailure("cannot start " + argv[0], rc);
    }
    impl_->pid = pid;
    impl_->inFd = inPipe[1];
    impl_->outFd = outPipe[0];
    if (input == Input::NullDevice) {
        CloseQuietly(impl_->inFd);
    }
}

ChildProcess::~ChildProcess()
{
    CloseQuietly(impl_->inFd);
    impl_->Signal(SIGKILL);
    impl_->ReapBlocking();
    CloseQuietly(impl_->outFd);
}

bool ChildProcess::Write(const std::string& text)
{
    if (impl_->inFd < 0) {
        return false;
    }
    return WriteWithoutSigpipe(impl_->inFd, text.data(), text.size());
}

void ChildProcess::CloseInput()
{
    CloseQuietly(impl_->inFd);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        size_t end = impl_->buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = impl_->buffer.substr(0, end);
            impl_->buffer.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        if (impl_->outputEnded || impl_->outFd < 0) {
            // A last line without its line end still counts as a line.
            if (!impl_->buffer.empty()) {
                std::string line;
                line.swap(impl_->buffer);
                return line;
            }
            return std::nullopt;
        }
        pollfd pfd{impl_->outFd, POLLIN, 0};
        int ready = ::poll(&pfd, 1, RemainingMs(deadline));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (ready == 0) {
            return std::nullopt;  // timeout; what has arrived so far stays buffered
        }
        char chunk[4096];
        ssize_t n = ::read(impl_->outFd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            impl_->outputEnded = true;
        } else if (n == 0) {
            impl_->outputEnded = true;
        } else {
            impl_->buffer.append(chunk, static_cast<size_t>(n));
        }
    }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        if (impl_->TryReap()) {
            return impl_->exitCode;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(10)) {
            pause *= 2;
        }
    }
}

void ChildProcess::Kill()
{
    impl_->Signal(SIGKILL);
}

void ChildProcess::Terminate()
{
    impl_->Signal(SIGTERM);
}

int ChildProcess::Pid() const
{
    return static_cast<int>(impl_->pid);
}

std::string ExecutableDir()
{
    std::string path(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", &path[0], path.size());
    if (n <= 0 || static_cast<size_t>(n) >= path.size()) {
        throw std::runtime_error("cannot read /proc/self/exe");
    }
    path.resize(static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace TestSupport
