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

namespace VeltrosaIPC {

using namespace Detail;

namespace {

// Bounds one call of AcceptPending, so that a burst of connections cannot keep its thread from
// other work; the rest stay in the socket's backlog.
constexpr int kAcceptsPerWake = 32;
constexpr std::chrono::milliseconds kAcceptPause{100};

// Fills detail with what failed at path, errno being its cause.
void DescribeFailure(ListenDetail* detail, const std::string& path, const char* what) noexcept
{
    // Saved first, since building the text below may change errno. If that runs out of memory, the
    // code is still in systemError and only the text is empty.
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
    // listenFd is set only after the lock was won. A listener that ListenEndpoint gives up because
    // another process holds the lock comes here without one, and so leaves the live listener's
    // socket file alone.
    if (listenFd) {
        // The lock is still held here, so the path cannot be someone
        // else's. (A forked child never gets here: it abandons its copy.)
        ::unlink(socketPath.c_str());
        listenFd.Close();
    }
    wakeFd.Close();
    // Closing (never LOCK_UN) drops the lock only once every copy of the
    // descriptor is closed, so a forked child cannot release it for us: the
    // lock descriptor goes last, with the members.
}

void ListenerCloser::operator()(Listener* listener) const noexcept
{
    delete listener;
}

// Takes the lock first, then the socket path, then the wake-up descriptor. On each early return
// the half-made Listener is destroyed, which undoes what was done so far; error stays Failed
// unless a more exact cause was found.
ListenerPtr ListenEndpoint(int moduleId, ListenError& error, ListenDetail* detail) noexcept
{
    error = ListenError::Failed;
    try {
        RuntimeDirectoryProblem problem;
        const std::string directory = UserRuntimeDirectory(&problem);
        if (directory.empty()) {
            error = ListenError::BadDirectory;
            if (detail != nullptr) {
                detail->systemError = problem.systemError;
                detail->text =
                    (problem.path.empty() ? std::string("the runtime directory") : problem.path) + " " + problem.reason;
            }
            return nullptr;
        }
        const std::string base = EndpointBase(directory, moduleId);
        ListenerPtr listener(new Listener);
        listener->socketPath = base + ".sock";
        sockaddr_un address;
        if (!MakeAddress(listener->socketPath, address)) {
            // No system call failed here, so errno is set by hand for DescribeFailure to pick up.
            errno = ENAMETOOLONG;
            DescribeFailure(detail, listener->socketPath, "path too long for a socket address");
            return nullptr;
        }

        const std::string lockPath = base + ".lock";
        // The lock file is made once and then stays: neither this function nor the destructor
        // removes it. Were it unlinked, a new listener could lock a fresh file of the same name
        // while another still held the old one, and both would think the endpoint theirs.
        listener->lockFd = ProcessLife::Descriptor::Open(
            [&lockPath] { return ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); });
        if (!listener->lockFd) {
            DescribeFailure(detail, lockPath, "cannot open the endpoint's lock file");
            return nullptr;
        }
        int rc;
        do {
            // Does not wait for a holder. The system drops the lock when its holder dies, so a
            // file left by a killed process does not block the next listener.
            rc = ::flock(listener->lockFd.Get(), LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            if (errno == EWOULDBLOCK) {
                error = ListenError::InUse;
                // The caller then sees "address in use" as the system error, not the "try again"
                // that EWOULDBLOCK stands for.
                errno = EADDRINUSE;
                DescribeFailure(detail, lockPath, "locked by another live process");
            } else {
                DescribeFailure(detail, lockPath, "cannot lock the endpoint's lock file");
            }
            return nullptr;
        }

        listener->listenFd = ProcessLife::Descriptor::Open(
            [] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); });
        if (!listener->listenFd) {
            DescribeFailure(detail, listener->socketPath, "cannot make a socket");
            return nullptr;
        }
        const auto* name = reinterpret_cast<const sockaddr*>(&address);
        // Bind makes the socket file and refuses a path that exists, even if nobody listens there,
        // hence the second try below.
        int bound = ::bind(listener->listenFd.Get(), name, sizeof address);
        if (bound != 0 && errno == EADDRINUSE) {
            // We hold the lock, so the socket file here was left by a dead listener.
            if (::unlink(listener->socketPath.c_str()) != 0 && errno != ENOENT) {
                DescribeFailure(detail, listener->socketPath, "cannot remove the socket a dead listener left");
                return nullptr;
            }
            bound = ::bind(listener->listenFd.Get(), name, sizeof address);
        }
        if (bound != 0 || ::listen(listener->listenFd.Get(), SOMAXCONN) != 0) {
            DescribeFailure(detail, listener->socketPath, "cannot listen on the socket");
            return nullptr;
        }
        listener->wakeFd = ProcessLife::Descriptor::Open([] { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
        if (!listener->wakeFd) {
            DescribeFailure(detail, listener->socketPath, "cannot make the listener's wake-up descriptor");
            return nullptr;
        }
        // Set last, so that None is reported only with a listener that is complete.
        error = ListenError::None;
        return listener;
    } catch (...) {
        return nullptr;
    }
}

namespace Detail {

// Takes waiting connections until the backlog is empty (accept4 then fails with EAGAIN and the
// function returns), an error ends the round, or the tries run out. Each admitted peer gets a
// Stream in streams and an Accepted event in pending that points to it.
void AcceptPending(Listener& listener) noexcept
{
    for (int i = 0; i < kAcceptsPerWake; ++i) {
        ProcessLife::Descriptor fd = ProcessLife::Descriptor::Open(
            [&listener] { return ::accept4(listener.listenFd.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); });
        if (!fd) {
            // An interrupted call, or a peer that left while it waited, says nothing about the
            // next connection; it still uses up one of the 32 tries.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            // Out of descriptors or memory, the connection stays in the backlog and keeps the
            // socket readable, so going on at once would only fail again.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                listener.acceptPausedUntil = Clock::now() + kAcceptPause;
            }
            return;
        }
        if (!IsTrustedPeer(fd.Get())) {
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
            // A last stream without a descriptor is the one just added, whose event could not be
            // queued. If adding the stream itself failed, the last one is an earlier peer that has
            // its descriptor and must stay. Either way fd still owns the new connection and closes
            // it.
            if (!listener.streams.empty() && !listener.streams.back()->fd) {
                listener.streams.pop_back();
            }
            return;
        }
    }
}

}  // namespace Detail
}  // namespace VeltrosaIPC
