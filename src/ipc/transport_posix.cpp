// Unix domain stream sockets in the per-user runtime directory.
//
// The endpoint of module M is <dir>/ipc-<M in lowercase hex>.sock. Its listener
// holds an exclusive flock on <dir>/ipc-<M>.lock for as long as it lives; the
// lock, not the socket file, says whether a live listener exists. So a socket
// file left by a killed process is simply replaced, and a second listener is
// refused. The lock file is never removed: removing it would let two processes
// lock two different files of the same name.
#include "transport.h"

#include "descriptor_table.h"
#include "runtime_dir.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace ipcmsg {

// Every descriptor here comes from openTracked and goes with closeTracked
// (descriptor_table.h): a child forked without exec closes them at the fork.
struct Stream {
    int fd = -1;
    // Outbound streams block on reads, bounded by SO_RCVTIMEO (its value in
    // milliseconds, -1 until set); writes never block (MSG_DONTWAIT).
    bool blocking = false;
    long long receiveTimeoutMs = -1;
    // An armed read of an accepted stream, done by waitInbound right before it
    // returns its event.
    void* readBuffer = nullptr;
    std::size_t readCap = 0;
    bool armed = false;
    bool queued = false;  // in the listener's ready list
    bool full = false;    // the last read filled its buffer: more is likely there
    // An armed write that the socket did not take at once.
    const void* writeData = nullptr;
    std::size_t writeSize = 0;
    bool writing = false;
};

void StreamCloser::operator()(Stream* stream) const noexcept
{
    if (stream != nullptr) {
        closeTracked(stream->fd);
        delete stream;
    }
}

struct Listener {
    int listenFd = -1;
    int lockFd = -1;
    int wakeFd = -1;
    std::string socketPath;
    std::vector<StreamPtr> streams;
    std::deque<InboundEvent> pending;  // events complete already
    // Streams to read from now, one at a time, each right before its event is
    // handled: so the handlers of one stream never wait for the reads of all
    // the others. A stream whose read filled its buffer is tried again in the
    // next round without asking poll first.
    std::deque<Stream*> ready;
    std::vector<Stream*> again;
    std::vector<pollfd> pollSet;
    std::vector<Stream*> polled;
    std::vector<Stream*> watched;  // outbound streams waiting to be writable
    // Out of descriptors: stop accepting for a moment instead of spinning on a
    // listening socket that stays readable.
    Clock::time_point acceptPausedUntil{};

    Listener() = default;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    ~Listener()
    {
        streams.clear();
        if (listenFd >= 0) {
            // The lock is still held here, so the path cannot be someone
            // else's. (A forked child never gets here: it abandons its copy.)
            ::unlink(socketPath.c_str());
            closeTracked(listenFd);
        }
        closeTracked(wakeFd);
        if (lockFd >= 0) {
            // Closing (never LOCK_UN) drops the lock only once every copy of the
            // descriptor is closed, so a forked child cannot release it for us.
            closeTracked(lockFd);
        }
    }
};

void ListenerCloser::operator()(Listener* listener) const noexcept
{
    delete listener;
}

namespace {

constexpr int kAcceptsPerWake = 32;
constexpr std::chrono::milliseconds kAcceptPause{100};

int millisecondsUntil(Deadline deadline) noexcept
{
    const auto now = Clock::now();
    if (deadline <= now) {
        return 0;
    }
    // Round up, so that a wait never ends just before its deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

enum class WaitResult { Ready, Timeout, Failed };

WaitResult waitFor(int fd, short events, Deadline deadline) noexcept
{
    for (;;) {
        pollfd entry{fd, events, 0};
        const int rc = ::poll(&entry, 1, millisecondsUntil(deadline));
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

// Sets the receive timeout of a blocking stream so that a read ends close
// after the deadline (the kernel rounds up to its tick), unless the one set
// already does; false when the deadline has passed or the call failed.
bool setReceiveTimeout(Stream& stream, Deadline deadline) noexcept
{
    constexpr long long kLateMs = 2;            // may end this much after the deadline
    constexpr long long kLongest = 86'400'000;  // a day; longer waits read again
    const auto now = Clock::now();
    if (deadline <= now) {
        return false;
    }
    long long ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    ms = ms > kLongest ? kLongest : ms;
    const long long current = stream.receiveTimeoutMs;
    if (current > 0 && current <= ms + kLateMs && current >= ms / 2) {
        return true;
    }
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(ms / 1000);
    limit.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (::setsockopt(stream.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
        return false;
    }
    stream.receiveTimeoutMs = ms;
    return true;
}

// Same user, or root (as sd-bus allows).
bool isTrustedPeer(int fd) noexcept
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return false;
    }
    return credentials.uid == ::geteuid() || credentials.uid == 0;
}

std::string endpointBase(const std::string& directory, int moduleId)
{
    char name[32];
    std::snprintf(name, sizeof name, "/ipc-%x", static_cast<unsigned>(moduleId));
    return directory + name;
}

bool makeAddress(const std::string& path, sockaddr_un& address) noexcept
{
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The accepts of one wake: trusted peers become Accepted events, others are
// closed at once.
void acceptPending(Listener& listener) noexcept
{
    for (int i = 0; i < kAcceptsPerWake; ++i) {
        int fd = openTracked(
            [&listener] { return ::accept4(listener.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); });
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                listener.acceptPausedUntil = Clock::now() + kAcceptPause;
            }
            return;
        }
        if (!isTrustedPeer(fd)) {
            closeTracked(fd);
            continue;
        }
        try {
            InboundEvent event;
            event.kind = InboundEvent::Kind::Accepted;
            listener.streams.push_back(StreamPtr(new Stream));
            event.stream = listener.streams.back().get();
            listener.pending.push_back(event);
            event.stream->fd = fd;  // owned from here on, not before
        } catch (...) {
            closeTracked(fd);
            if (!listener.streams.empty() && listener.streams.back()->fd < 0) {
                listener.streams.pop_back();
            }
            return;
        }
    }
}

// Does the armed read of a stream; false when there was nothing to read after
// all (a spurious wake-up, or a retry that found the socket empty).
bool completeRead(Stream& stream, InboundEvent& event) noexcept
{
    ssize_t n;
    do {
        n = ::recv(stream.fd, stream.readBuffer, stream.readCap, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        stream.full = false;
        return false;
    }
    stream.armed = false;
    event.stream = &stream;
    if (n > 0) {
        stream.full = static_cast<std::size_t>(n) == stream.readCap;
        event.kind = InboundEvent::Kind::Data;
        event.bytes = static_cast<std::size_t>(n);
    } else {
        event.kind = InboundEvent::Kind::Closed;
    }
    return true;
}

// Writes what the socket takes of the armed write; false when it takes nothing now.
bool completeWrite(Stream& stream, InboundEvent& event) noexcept
{
    ssize_t n;
    do {
        n = ::send(stream.fd, stream.writeData, stream.writeSize, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return false;
    }
    stream.writing = false;
    event.stream = &stream;
    if (n >= 0) {
        event.kind = InboundEvent::Kind::Written;
        event.bytes = static_cast<std::size_t>(n);
    } else {
        event.kind = InboundEvent::Kind::Closed;
    }
    return true;
}

void markReady(Listener& listener, Stream& stream)
{
    if (!stream.queued) {
        listener.ready.push_back(&stream);
        stream.queued = true;
    }
}

}  // namespace

StreamPtr connectEndpoint(int moduleId, Deadline deadline, ConnectError& error) noexcept
{
    error = ConnectError::Failed;
    try {
        const std::string directory = userRuntimeDirectory();
        if (directory.empty()) {
            return nullptr;
        }
        sockaddr_un address;
        if (!makeAddress(endpointBase(directory, moduleId) + ".sock", address)) {
            return nullptr;
        }
        StreamPtr stream(new Stream);
        // Only the socket is made under the table's lock; the connect waits.
        stream->fd = openTracked([] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); });
        if (stream->fd < 0) {
            return nullptr;
        }
        auto backoff = std::chrono::milliseconds(1);
        for (;;) {
            if (::connect(stream->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                break;
            }
            const int code = errno;
            if (code == EAGAIN) {
                // The listener's backlog is full; there is nothing to wait on, so
                // retry with a short back-off until the deadline.
                const auto now = Clock::now();
                if (now >= deadline) {
                    error = ConnectError::Timeout;
                    return nullptr;
                }
                std::this_thread::sleep_for(std::min<Clock::duration>(backoff, deadline - now));
                backoff = std::min(backoff * 2, std::chrono::milliseconds(16));
                continue;
            }
            if (code == EINPROGRESS || code == EINTR) {
                const WaitResult waited = waitFor(stream->fd, POLLOUT, deadline);
                if (waited == WaitResult::Timeout) {
                    error = ConnectError::Timeout;
                    return nullptr;
                }
                int soError = 0;
                socklen_t length = sizeof soError;
                if (waited == WaitResult::Failed ||
                    ::getsockopt(stream->fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) {
                    return nullptr;
                }
                if (soError == 0) {
                    break;
                }
                errno = soError;
            }
            if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) {
                error = ConnectError::NoEndpoint;
            }
            return nullptr;
        }
        if (!isTrustedPeer(stream->fd)) {
            error = ConnectError::Untrusted;
            return nullptr;
        }
        // O_NONBLOCK from the socket call is its only status flag.
        if (::fcntl(stream->fd, F_SETFL, 0) != 0) {
            return nullptr;
        }
        stream->blocking = true;
        error = ConnectError::None;
        return stream;
    } catch (...) {
        return nullptr;
    }
}

IoStatus writeSome(Stream& stream, const ConstBuffer* parts, std::size_t count, std::size_t& written,
                   Deadline deadline) noexcept
{
    written = 0;
    constexpr std::size_t kMaxParts = 8;
    if (count > kMaxParts) {
        return IoStatus::Failed;
    }
    iovec vectors[kMaxParts];
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (parts[i].size != 0) {
            vectors[used].iov_base = const_cast<void*>(parts[i].data);
            vectors[used].iov_len = parts[i].size;
            ++used;
        }
    }
    iovec* next = vectors;
    bool full = false;
    while (used != 0) {
        if (full) {
            // A short write means the socket is full: wait instead of asking
            // again at once.
            if (deadline == kNoWait) {
                return IoStatus::Timeout;
            }
            const WaitResult waited = waitFor(stream.fd, POLLOUT, deadline);
            if (waited == WaitResult::Timeout) {
                return IoStatus::Timeout;
            }
            if (waited == WaitResult::Failed) {
                return IoStatus::Failed;
            }
        }
        msghdr message{};
        message.msg_iov = next;
        message.msg_iovlen = used;
        const ssize_t n = ::sendmsg(stream.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                full = false;
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                full = true;
                continue;
            }
            return (errno == EPIPE || errno == ECONNRESET) ? IoStatus::Closed : IoStatus::Failed;
        }
        auto left = static_cast<std::size_t>(n);
        written += left;
        while (used != 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --used;
        }
        if (used != 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
        full = used != 0;
    }
    return IoStatus::Ok;
}

IoStatus writeAll(Stream& stream, const ConstBuffer* parts, std::size_t count, Deadline deadline) noexcept
{
    std::size_t written = 0;
    return writeSome(stream, parts, count, written, deadline);
}

IoStatus waitWritable(Stream& stream, Deadline deadline) noexcept
{
    switch (waitFor(stream.fd, POLLOUT, deadline)) {
    case WaitResult::Ready:
        return IoStatus::Ok;
    case WaitResult::Timeout:
        return IoStatus::Timeout;
    case WaitResult::Failed:
        break;
    }
    return IoStatus::Failed;
}

bool writabilityIsSignalled() noexcept
{
    return true;
}

IoStatus readSome(Stream& stream, void* buffer, std::size_t cap, std::size_t& got, Deadline deadline) noexcept
{
    got = 0;
    if (cap == 0) {
        return IoStatus::Failed;
    }
    for (;;) {
        if (stream.blocking) {
            // The socket's own receive timeout bounds the blocking read: one
            // system call per read, no poll before it.
            if (!setReceiveTimeout(stream, deadline)) {
                return Clock::now() >= deadline ? IoStatus::Timeout : IoStatus::Failed;
            }
        } else {
            const WaitResult waited = waitFor(stream.fd, POLLIN, deadline);
            if (waited == WaitResult::Timeout) {
                return IoStatus::Timeout;
            }
            if (waited == WaitResult::Failed) {
                return IoStatus::Failed;
            }
        }
        const ssize_t n = ::recv(stream.fd, buffer, cap, 0);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return IoStatus::Ok;
        }
        if (n == 0) {
            return IoStatus::Closed;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            continue;  // a blocking read that timed out finds its deadline passed above
        }
        return errno == ECONNRESET ? IoStatus::Closed : IoStatus::Failed;
    }
}

namespace {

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
        listener->lockFd = openTracked(
            [&lockPath] { return ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); });
        if (listener->lockFd < 0) {
            describeFailure(detail, lockPath, "cannot open the endpoint's lock file");
            return nullptr;
        }
        int rc;
        do {
            rc = ::flock(listener->lockFd, LOCK_EX | LOCK_NB);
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

        listener->listenFd =
            openTracked([] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); });
        if (listener->listenFd < 0) {
            describeFailure(detail, listener->socketPath, "cannot make a socket");
            return nullptr;
        }
        const auto* name = reinterpret_cast<const sockaddr*>(&address);
        int bound = ::bind(listener->listenFd, name, sizeof address);
        if (bound != 0 && errno == EADDRINUSE) {
            // We hold the lock, so the socket file here was left by a dead listener.
            if (::unlink(listener->socketPath.c_str()) != 0 && errno != ENOENT) {
                describeFailure(detail, listener->socketPath, "cannot remove the socket a dead listener left");
                return nullptr;
            }
            bound = ::bind(listener->listenFd, name, sizeof address);
        }
        if (bound != 0 || ::listen(listener->listenFd, SOMAXCONN) != 0) {
            describeFailure(detail, listener->socketPath, "cannot listen on the socket");
            return nullptr;
        }
        listener->wakeFd = openTracked([] { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
        if (listener->wakeFd < 0) {
            describeFailure(detail, listener->socketPath, "cannot make the listener's wake-up descriptor");
            return nullptr;
        }
        error = ListenError::None;
        return listener;
    } catch (...) {
        return nullptr;
    }
}

std::string endpointName(int moduleId) noexcept
{
    try {
        const std::string directory = userRuntimeDirectory();
        return directory.empty() ? std::string() : endpointBase(directory, moduleId) + ".sock";
    } catch (...) {
        return {};
    }
}

std::uint32_t peerProcessId(Stream& stream) noexcept
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(stream.fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials ||
        credentials.pid <= 0) {
        return 0;
    }
    return static_cast<std::uint32_t>(credentials.pid);
}

const bool kArmedReadsShareABuffer = true;

void armRead(Listener& listener, Stream& stream, void* buffer, std::size_t cap) noexcept
{
    stream.readBuffer = buffer;
    stream.readCap = cap;
    stream.armed = cap != 0;
    if (stream.armed && stream.full && !stream.queued) {
        try {
            listener.again.push_back(&stream);
            stream.queued = true;
        } catch (...) {
            stream.full = false;  // poll finds it instead
        }
    }
}

void armWrite(Listener& listener, Stream& stream, const void* data, std::size_t size) noexcept
{
    stream.writeData = data;
    stream.writeSize = size;
    stream.writing = true;
    InboundEvent event;
    // Most writes go out at once; only the rest waits for POLLOUT.
    if (completeWrite(stream, event)) {
        try {
            listener.pending.push_back(event);
        } catch (...) {
            // No memory to report it: the stream cannot go on, and its next
            // read says so.
            ::shutdown(stream.fd, SHUT_RDWR);
        }
    }
}

InboundEvent waitInbound(Listener& listener, Deadline until) noexcept
{
    for (;;) {
        InboundEvent event;
        if (!listener.pending.empty()) {
            event = listener.pending.front();
            listener.pending.pop_front();
            return event;
        }
        if (!listener.ready.empty()) {
            Stream* stream = listener.ready.front();
            listener.ready.pop_front();
            stream->queued = false;
            if (stream->armed && completeRead(*stream, event)) {
                return event;
            }
            continue;
        }
        try {
            listener.pollSet.clear();
            listener.polled.clear();
            listener.pollSet.push_back(pollfd{listener.wakeFd, POLLIN, 0});
            const auto now = Clock::now();
            const bool accepting = now >= listener.acceptPausedUntil;
            int timeout = until == Deadline::max() ? -1 : millisecondsUntil(until);
            if (accepting) {
                listener.pollSet.push_back(pollfd{listener.listenFd, POLLIN, 0});
            } else {
                const int pause = millisecondsUntil(listener.acceptPausedUntil);
                timeout = timeout < 0 || pause < timeout ? pause : timeout;
            }
            if (!listener.again.empty()) {
                timeout = 0;  // only a look at the others before those streams are read again
            }
            const std::size_t firstStream = listener.pollSet.size();
            for (const StreamPtr& stream : listener.streams) {
                const short events = static_cast<short>(((stream->armed && !stream->queued) ? POLLIN : 0) |
                                                        (stream->writing ? POLLOUT : 0));
                if (events != 0) {
                    listener.pollSet.push_back(pollfd{stream->fd, events, 0});
                    listener.polled.push_back(stream.get());
                }
            }
            const std::size_t firstWatched = listener.pollSet.size();
            for (Stream* stream : listener.watched) {
                listener.pollSet.push_back(pollfd{stream->fd, POLLOUT, 0});
            }

            const int rc = ::poll(listener.pollSet.data(), listener.pollSet.size(), timeout);
            if (rc < 0) {
                if (errno != EINTR) {
                    // Out of kernel memory or the like: do not spin.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                continue;
            }
            if (listener.pollSet[0].revents != 0) {
                // One read takes the whole count and leaves the eventfd at zero.
                std::uint64_t count;
                (void)!::read(listener.wakeFd, &count, sizeof count);
                listener.pending.push_back(InboundEvent{});  // Woken
            }
            for (std::size_t i = 0; i < listener.polled.size(); ++i) {
                const short revents = listener.pollSet[firstStream + i].revents;
                if (revents == 0) {
                    continue;
                }
                Stream& stream = *listener.polled[i];
                if (stream.writing && (revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && completeWrite(stream, event)) {
                    listener.pending.push_back(event);
                }
                if (stream.armed && (revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                    markReady(listener, stream);
                }
            }
            for (Stream* stream : listener.again) {
                listener.ready.push_back(stream);  // queued already
            }
            listener.again.clear();
            std::size_t kept = 0;
            for (std::size_t i = 0; i < listener.watched.size(); ++i) {
                Stream* stream = listener.watched[i];
                if (listener.pollSet[firstWatched + i].revents != 0) {
                    listener.pending.push_back(InboundEvent{InboundEvent::Kind::Writable, stream, 0});
                } else {
                    listener.watched[kept++] = stream;
                }
            }
            listener.watched.resize(kept);
            if (accepting && listener.pollSet[1].revents != 0) {
                acceptPending(listener);
            }
            if (rc == 0 && listener.pending.empty() && listener.ready.empty() && until != Deadline::max() &&
                Clock::now() >= until) {
                return InboundEvent{};  // the caller's deadline: a wake-up of its own
            }
        } catch (...) {
            // Only the containers above can throw (no memory); report a
            // wake-up so that the caller's loop gets to look at its state.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return InboundEvent{};
        }
    }
}

void wakeListener(Listener& listener) noexcept
{
    const std::uint64_t one = 1;
    // A full counter already means "woken".
    (void)!::write(listener.wakeFd, &one, sizeof one);
}

void watchWritable(Listener& listener, Stream& stream) noexcept
{
    if (std::find(listener.watched.begin(), listener.watched.end(), &stream) != listener.watched.end()) {
        return;
    }
    try {
        listener.watched.push_back(&stream);
    } catch (...) {
        // No memory: report it writable now and let the owner try.
        try {
            listener.pending.push_back(InboundEvent{InboundEvent::Kind::Writable, &stream, 0});
        } catch (...) {
        }
    }
}

void unwatchWritable(Listener& listener, Stream& stream) noexcept
{
    auto& watched = listener.watched;
    watched.erase(std::remove(watched.begin(), watched.end(), &stream), watched.end());
    auto& pending = listener.pending;
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const InboundEvent& event) { return event.stream == &stream; }),
                  pending.end());
}

void closeInbound(Listener& listener, Stream& stream) noexcept
{
    auto& pending = listener.pending;
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const InboundEvent& event) { return event.stream == &stream; }),
                  pending.end());
    if (stream.queued) {
        auto& ready = listener.ready;
        ready.erase(std::remove(ready.begin(), ready.end(), &stream), ready.end());
        auto& again = listener.again;
        again.erase(std::remove(again.begin(), again.end(), &stream), again.end());
    }
    auto& streams = listener.streams;
    auto found =
        std::find_if(streams.begin(), streams.end(), [&](const StreamPtr& owned) { return owned.get() == &stream; });
    if (found != streams.end()) {
        streams.erase(found);
    }
}

}  // namespace ipcmsg
