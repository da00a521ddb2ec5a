// Handing a descriptor to the peer: one byte with the descriptor attached
// (SCM_RIGHTS) on the connected Unix domain socket.
#include "poll_timeout_posix.h"
#include "shared_memory.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace VeltrosaIPC {
namespace Ring {
namespace Detail {

namespace {

constexpr unsigned char kHandoffByte = 'R';

// Waits until the socket is ready for `events` or the deadline passes.
SeamError WaitFor(int socket, short events, Deadline deadline) noexcept
{
    for (;;) {
        const int timeout = Detail::PollTimeout(deadline);
        pollfd entry{socket, events, 0};
        const int ready = ::poll(&entry, 1, timeout);
        if (ready > 0) {
            return SeamError::None;  // ready, or an error the next call reports
        }
        if (ready == 0 && timeout != -1 && std::chrono::steady_clock::now() >= deadline) {
            return SeamError::Timeout;
        }
        if (ready < 0 && errno != EINTR) {
            return SeamError::Failed;
        }
    }
}

}  // namespace

bool HandOver(int descriptor, const PeerLink& peer, Deadline deadline, SeamError& error) noexcept
{
    unsigned char byte = kHandoffByte;
    iovec part{&byte, 1};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* attached = CMSG_FIRSTHDR(&message);
    attached->cmsg_level = SOL_SOCKET;
    attached->cmsg_type = SCM_RIGHTS;
    attached->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(attached), &descriptor, sizeof descriptor);
    for (;;) {
        const ssize_t sent = ::sendmsg(peer.socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == 1) {
            error = SeamError::None;
            return true;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            error = WaitFor(peer.socket, POLLOUT, deadline);
            if (error != SeamError::None) {
                return false;
            }
            continue;
        }
        error = SeamError::Failed;
        return false;
    }
}

ProcessLife::Descriptor TakeOver(const PeerLink& peer, Deadline deadline, SeamError& error) noexcept
{
    for (;;) {
        error = WaitFor(peer.socket, POLLIN, deadline);
        if (error != SeamError::None) {
            return ProcessLife::Descriptor();
        }
        // Received under the descriptor table's lock, without waiting, so
        // that no fork copies the descriptor before the table knows it.
        SeamError outcome = SeamError::Failed;
        ProcessLife::Descriptor taken = ProcessLife::Descriptor::Open([&]() noexcept {
            unsigned char byte = 0;
            iovec part{&byte, 1};
            alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t got = ::recvmsg(peer.socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (got < 0) {
                outcome =
                    errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? SeamError::Timeout : SeamError::Failed;
                return -1;
            }
            // Every descriptor that came, to close all but a lone one.
            int fd = -1;
            int count = 0;
            for (cmsghdr* attached = CMSG_FIRSTHDR(&message); attached != nullptr;
                 attached = CMSG_NXTHDR(&message, attached)) {
                if (attached->cmsg_level != SOL_SOCKET || attached->cmsg_type != SCM_RIGHTS) {
                    continue;
                }
                const std::size_t n = (attached->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < n; ++i) {
                    int one = -1;
                    std::memcpy(&one, CMSG_DATA(attached) + i * sizeof(int), sizeof one);
                    if (count++ == 0) {
                        fd = one;
                    } else {
                        ::close(one);
                    }
                }
            }
            // One byte and one descriptor, nothing cut off (descriptors that
            // did not fit were closed by the kernel): anything else is not a
            // handoff. What came is closed here, before a fork can copy it.
            if (got != 1 || byte != kHandoffByte || count != 1 || (message.msg_flags & MSG_CTRUNC) != 0) {
                if (fd >= 0) {
                    ::close(fd);
                }
                outcome = got == 0 ? SeamError::Failed : SeamError::Refused;
                errno = EPROTO;
                return -1;
            }
            outcome = SeamError::None;
            return fd;
        });
        if (taken) {
            error = SeamError::None;
            return taken;
        }
        if (outcome != SeamError::Timeout) {
            error = outcome == SeamError::None ? SeamError::Failed : outcome;  // None: the table was full
            return ProcessLife::Descriptor();
        }
        // Nothing after all (another reader, a signal): wait again.
    }
}

}  // namespace Detail
}  // namespace Ring
}  // namespace VeltrosaIPC
