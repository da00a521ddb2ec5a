// Reading and writing a stream on the caller's thread, bounded by a deadline.
#include "internal_posix.h"

#include "process_life.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

namespace VeltrosaIPC {

using namespace Detail;

namespace {

// Sets the receive timeout of a blocking stream so that a read ends close
// after the deadline (the kernel rounds up to its tick), unless the one set
// already does; false when the deadline has passed or the call failed.
bool SetReceiveTimeout(Stream& stream, Deadline deadline) noexcept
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
    if (::setsockopt(stream.fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
        return false;
    }
    stream.receiveTimeoutMs = ms;
    return true;
}

// Keeps the descriptors that came with a read, entered in the table at once
// (a fork in between leaves them open in the child, which abandons the
// stream). False when there were more than the stream may hold: it is done.
bool KeepReceived(Stream& stream, msghdr& message) noexcept
{
    bool fits = (message.msg_flags & MSG_CTRUNC) == 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            const bool locked =
                fits && stream.receivedCount < kMaxHandedObjects && ProcessLife::DescriptorTable::Lock();
            if (locked && ProcessLife::DescriptorTable::Enter(fd)) {
                ProcessLife::DescriptorTable::Unlock();
                stream.received[stream.receivedCount++] = ProcessLife::Descriptor::Adopt(fd);
                continue;
            }
            if (locked) {
                ProcessLife::DescriptorTable::Unlock();
            }
            ::close(fd);
            fits = false;
        }
    }
    return fits;
}

// One receive: once expected, descriptors that ride on the bytes are kept for
// TakeObjects; before, a plain one (the system closes any that come).
ssize_t Receive(Stream& stream, void* buffer, std::size_t cap, int flags) noexcept
{
    if (!stream.expectsObjects.load(std::memory_order_acquire)) {
        return ::recv(stream.fd.Get(), buffer, cap, flags);
    }
    iovec part{buffer, cap};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kMaxHandedObjects)];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(stream.fd.Get(), &message, flags | MSG_CMSG_CLOEXEC);
    if (n >= 0 && message.msg_controllen != 0 && !KeepReceived(stream, message)) {
        errno = EPROTO;
        return -1;
    }
    return n;
}

// One read of what a blocking stream holds now, without waiting.
IoStatus ReadNow(Stream& stream, void* buffer, std::size_t cap, std::size_t& got) noexcept
{
    for (;;) {
        const ssize_t n = Receive(stream, buffer, cap, MSG_DONTWAIT);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return IoStatus::Ok;
        }
        if (n == 0) {
            return IoStatus::Closed;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return IoStatus::Timeout;
        }
        if (errno != EINTR) {
            return StatusOfError(errno);
        }
    }
}

}  // namespace

void StreamCloser::operator()(Stream* stream) const noexcept
{
    delete stream;  // its descriptor goes with it
}

IoStatus WriteSome(Stream& stream, const ConstBuffer* parts, std::size_t count, std::size_t& written,
                   Deadline deadline) noexcept
{
    written = 0;
    if (count > kMaxWriteParts) {
        return IoStatus::Failed;
    }
    iovec vectors[kMaxWriteParts];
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
            const WaitResult waited = WaitFor(stream.fd.Get(), POLLOUT, deadline);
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
        const ssize_t n = ::sendmsg(stream.fd.Get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                full = false;
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                full = true;
                continue;
            }
            return StatusOfError(errno);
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

IoStatus ReadSome(Stream& stream, void* buffer, std::size_t cap, std::size_t& got, Deadline deadline) noexcept
{
    got = 0;
    if (cap == 0) {
        return IoStatus::Failed;
    }
    for (;;) {
        if (stream.blocking) {
            // The socket's own receive timeout bounds the blocking read: one
            // system call per read, no poll before it.
            if (!SetReceiveTimeout(stream, deadline)) {
                if (Clock::now() < deadline) {
                    return IoStatus::Failed;
                }
                return ReadNow(stream, buffer, cap, got);
            }
        } else {
            const WaitResult waited = WaitFor(stream.fd.Get(), POLLIN, deadline);
            if (waited == WaitResult::Timeout) {
                return IoStatus::Timeout;
            }
            if (waited == WaitResult::Failed) {
                return IoStatus::Failed;
            }
        }
        const ssize_t n = Receive(stream, buffer, cap, 0);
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
        return StatusOfError(errno);
    }
}

void ExpectObjects(Stream& stream) noexcept
{
    stream.expectsObjects.store(true, std::memory_order_release);
}

bool TakeObjects(Stream& stream, const std::uint64_t* /*tokens*/, std::size_t count, std::intptr_t* objects) noexcept
{
    const bool exact = count != 0 && stream.receivedCount == count;
    for (std::size_t i = 0; i < stream.receivedCount; ++i) {
        if (exact) {
            objects[i] = stream.received[i].Release();
        } else {
            stream.received[i].Close();
        }
    }
    stream.receivedCount = 0;
    return exact;
}

}  // namespace VeltrosaIPC
