// The doorbell on POSIX: a non-blocking eventfd whose counter (not a
// semaphore) adds up the rings until a read takes them all.
#include "poll_timeout_posix.h"
#include "shared_memory.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VeltrosaIPC {
namespace Ring {

Doorbell::~Doorbell()
{
    Release();
}

Doorbell::Doorbell(Doorbell&& other) noexcept : eventfd_(std::move(other.eventfd_)) {}

Doorbell& Doorbell::operator=(Doorbell&& other) noexcept
{
    if (this != &other) {
        eventfd_ = std::move(other.eventfd_);
    }
    return *this;
}

void Doorbell::Release() noexcept
{
    eventfd_.Close();
}

Doorbell::operator bool() const noexcept
{
    return static_cast<bool>(eventfd_);
}

Doorbell Doorbell::Create(SeamError& error) noexcept
{
    Doorbell made;
    made.eventfd_ = ProcessLife::Descriptor::Open([]() noexcept { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); });
    error = made.eventfd_ ? SeamError::None : SeamError::Failed;
    return made;
}

bool Doorbell::HandTo(const PeerLink& peer, Token& token, Deadline deadline, SeamError& error) const noexcept
{
    token = 0;
    if (!eventfd_ || eventfd_.Inherited()) {
        error = SeamError::Failed;
        return false;
    }
    return Detail::HandOver(eventfd_.Get(), peer, deadline, error);
}

Doorbell Doorbell::Adopt(const PeerLink& peer, Token, Deadline deadline, SeamError& error) noexcept
{
    ProcessLife::Descriptor fd = Detail::TakeOver(peer, deadline, error);
    if (!fd) {
        return Doorbell();
    }
    return Adopt(static_cast<std::intptr_t>(fd.Release()), error);
}

Doorbell Doorbell::Adopt(std::intptr_t object, SeamError& error) noexcept
{
    Doorbell taken;
    taken.eventfd_ = ProcessLife::Descriptor::Adopt(static_cast<int>(object));
    // An eventfd is an anonymous inode, no file, pipe or socket; and never
    // blocking, so that neither ringing nor draining can wait on the peer.
    const int fd = taken.eventfd_.Get();
    struct stat status {};
    const int flags = fd < 0 ? -1 : ::fcntl(fd, F_GETFL);
    if (fd < 0 || ::fstat(fd, &status) != 0 || (status.st_mode & S_IFMT) != 0 || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        error = SeamError::Refused;
        return Doorbell();
    }
    error = SeamError::None;
    return taken;
}

bool Doorbell::Ring() noexcept
{
    if (eventfd_.Inherited()) {
        return false;  // closed by the fork: the number may be another file's now
    }
    const std::uint64_t one = 1;
    for (;;) {
        if (::write(eventfd_.Get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
            return true;
        }
        if (errno == EAGAIN) {
            return true;  // the counter is full: rung already
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

bool Doorbell::Drain() noexcept
{
    if (eventfd_.Inherited()) {
        return false;
    }
    std::uint64_t count = 0;
    for (;;) {
        if (::read(eventfd_.Get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
            return true;
        }
        if (errno != EINTR) {
            return false;  // EAGAIN: not rung
        }
    }
}

Doorbell::WaitEnd Doorbell::Wait(Deadline deadline) noexcept
{
    if (!eventfd_ || eventfd_.Inherited()) {
        return WaitEnd::Failed;
    }
    // poll first: a ring that came already makes it return at once, and the
    // one read then takes it (a read first would cost a call for nothing in
    // the usual case, where the sleeper has just seen the ring empty).
    for (;;) {
        const int timeout = Detail::PollTimeout(deadline);
        pollfd entry{eventfd_.Get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeout);
        if (ready < 0 && errno != EINTR) {
            return WaitEnd::Failed;
        }
        if (ready > 0 && (entry.revents & (POLLERR | POLLNVAL)) != 0) {
            return WaitEnd::Failed;
        }
        if (ready > 0 && Drain()) {
            return WaitEnd::Rung;
        }
        if (ready == 0 && timeout != -1 && std::chrono::steady_clock::now() >= deadline) {
            return WaitEnd::Timeout;
        }
    }
}

std::intptr_t Doorbell::Waitable() const noexcept
{
    return eventfd_.Inherited() ? -1 : eventfd_.Get();
}

}  // namespace Ring
}  // namespace VeltrosaIPC
