// Listening on a module's endpoint, and accepting its peers.
#include "internal_posix.h"

#include "process_life.h"
#include "runtime_dir.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ipcmsg {

using namespace detail;

namespace {

constexpr int kAcceptsPerWake = 32;
constexpr std::chrono::milliseconds kAcceptPause{100};

// Fills detail with what failed at path, errno being its cause.
void describeFailure(ListenDetail* detail, const std::string& path, const char* what) noexcept
{
    const int code = errno;
    if (detail == nullptr) {
        return;
    }
    try {
        detail->systemError = code;
        detail->text = path + ": " + what;
    } catch (...) {
        detail->text.clear();
    }
}

}  // namespace

Listener::~Listener()
{
    streams.clear();
    if (listenFd) {
        // The lock is still held here, so the path cannot be someone
        // else's. (A forked child never gets here: it abandons its copy.)
        ::unlink(socketPath.c_str());
        listenFd.close();
    }
    wakeFd.close();
    // Closing (never LOCK_UN) drops the lock only once every copy of the
    // descriptor is closed, so a forked child cannot release it for us: the
    // lock descriptor goes last, with the members.
}

void ListenerCloser::operator()(Listener* listener) const noexcept
{
    delete listener;
}

ListenerPtr listenEndpoint(int moduleId, ListenError& error, ListenDetail* detail) noexcept
{
    error = ListenError::Failed;
    try {
        RuntimeDirectoryProblem problem;
        const std::string directory = userRuntimeDirectory(&problem);
        if (directory.empty()) {
            error = ListenError::BadDirectory;
            if (detail != nullptr) {
                detail->systemError = problem.systemError;
                detail->text =
                    (problem.path.empty() ? std::string("the runtime directory") : problem.path) + " " + problem.reason;
            }
            return nullptr;
        }
        const std::string base = endpointBase(directory, moduleId);
        ListenerPtr listener(new Listener);
        listener->socketPath = base + ".sock";
        sockaddr_un address;
        if (!makeAddress(listener->socketPath, address)) {
            errno = ENAMETOOLONG;
            describeFailure(detail, listener->socketPath, "path too long for a socket address");
            return nullptr;
        }

        const std::string lockPath = base + ".lock";
        listener->lockFd = processlife::Descriptor::open(
            [&lockPath] { return ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); });
        if (!listener->lockFd) {
            describeFailure(detail, lockPath, "cannot open the endpoint's lock file");
            return nullptr;
        }
        int rc;
        do {
            rc = ::flock(listener->lockFd.get(), LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            if (errno == EWOULDBLOCK) {
                error = ListenError::InUse;
                errno = EADDRINUSE;
                describeFailure(detail, lockPath, "locked by another live process");
            } else {
                describeFailure(detail, lockPath, "cannot lock the endpoint's lock file");
            }
            return nullptr;
        }

        listener->listenFd = processlife::Descriptor::open(
            [] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); });
        if (!listener->listenFd) {
            describeFailure(detail, listener->socketPath, "cannot make a socket");
            return nullptr;
        }
        const auto* name = reinterpret_cast<const sockaddr*>(&address);
        int bound = ::bind(listener->listenFd.get(), name, sizeof address);
        if (bound != 0 && errno == EADDRINUSE) {
            // We hold the lock, so the socket file here was left by a dead listener.
            if (::unlink(listener->socketPath.c_str()) != 0 && errno != ENOENT) {
                describeFailure(detail, listener->socketPath, "cannot remove the socket a dead listener left");
                return nullptr;
            }
            bound = ::bind(listener->listenFd.get(), name, sizeof address);
        }
        if (bound != 0 || ::listen(listener->listenFd.get(), SOMAXCONN) != 0) {
            describeFailure(detail, listener->socketPath, "cannot listen on the socket");
            return nullptr;
        }
        listener->wakeFd = processlife::Descriptor::open([] { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
        if (!listener->wakeFd) {
            describeFailure(detail, listener->socketPath, "cannot make the listener's wake-up descriptor");
            return nullptr;
        }
        error = ListenError::None;
        return listener;
    } catch (...) {
        return nullptr;
    }
}

namespace detail {

void acceptPending(Listener& listener) noexcept
{
    for (int i = 0; i < kAcceptsPerWake; ++i) {
        processlife::Descriptor fd = processlife::Descriptor::open(
            [&listener] { return ::accept4(listener.listenFd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); });
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                listener.acceptPausedUntil = Clock::now() + kAcceptPause;
            }
            return;
        }
        if (!isTrustedPeer(fd.get())) {
            continue;  // closed as fd goes
        }
        try {
            InboundEvent event;
            event.kind = InboundEvent::Kind::Accepted;
            listener.streams.push_back(StreamPtr(new Stream));
            event.stream = listener.streams.back().get();
            listener.pending.push_back(event);
            event.stream->fd = std::move(fd);  // owned from here on, not before
        } catch (...) {
            if (!listener.streams.empty() && !listener.streams.back()->fd) {
                listener.streams.pop_back();
            }
            return;
        }
    }
}

}  // namespace detail
}  // namespace ipcmsg
