// The delivery thread's wait: one poll over the listening socket, the
// wake-up, the accepted streams with a read or a write armed, and the
// outbound streams watched for writability. Armed reads are done one at a
// time, each right before its Data event is returned.
#include "internal_posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace VeltrosaIPC {

using namespace Detail;

namespace {

// Where the streams start in the listener's poll set.
constexpr std::size_t kWakeEntry = 0;
constexpr std::size_t kListenEntry = 1;
constexpr std::size_t kFirstStreamEntry = 2;

// Does the armed read of a stream; false when there was nothing to read after
// all (a spurious wake-up, or a retry that found the socket empty).
bool CompleteRead(Stream& stream, InboundEvent& event) noexcept
{
    ssize_t n;
    do {
        n = ::recv(stream.fd.Get(), stream.readBuffer, stream.readCap, 0);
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

// One send of the armed write, with the attached descriptors on its bytes
// until some went out.
ssize_t SendArmed(Stream& stream) noexcept
{
    if (stream.attachedCount == 0) {
        return ::send(stream.fd.Get(), stream.writeData, stream.writeSize, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    iovec part{const_cast<void*>(stream.writeData), stream.writeSize};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kMaxHandedObjects)] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * stream.attachedCount);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * stream.attachedCount);
    std::memcpy(CMSG_DATA(header), stream.attached, sizeof(int) * stream.attachedCount);
    const ssize_t n = ::sendmsg(stream.fd.Get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
        stream.attachedCount = 0;  // they went with those bytes
    }
    return n;
}

// Writes what the socket takes of the armed write; false when it takes nothing now.
bool CompleteWrite(Stream& stream, InboundEvent& event) noexcept
{
    ssize_t n;
    do {
        n = SendArmed(stream);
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
        // The peer closed (EPIPE) or reset: what it wrote before stays
        // readable, and the read side reports the end once that is taken.
        event.kind = InboundEvent::Kind::WriteFailed;
    }
    return true;
}

void MarkReady(Listener& listener, Stream& stream)
{
    if (!stream.queued) {
        listener.ready.push_back(&stream);
        stream.queued = true;
    }
}

// An event complete already, or the read of the next ready stream.
bool TakeEvent(Listener& listener, InboundEvent& event) noexcept
{
    if (!listener.pending.empty()) {
        event = listener.pending.front();
        listener.pending.pop_front();
        return true;
    }
    while (!listener.ready.empty()) {
        Stream* stream = listener.ready.front();
        listener.ready.pop_front();
        stream->queued = false;
        if (stream->armed && CompleteRead(*stream, event)) {
            return true;
        }
    }
    return false;
}

// The poll set for one wait, and the deadline of that wait: the caller's, or
// the end of a pause in accepting, whichever comes first.
Deadline PreparePoll(Listener& listener, Deadline until)
{
    listener.pollSet.clear();
    listener.polled.clear();
    const bool accepting = Clock::now() >= listener.acceptPausedUntil;
    Deadline wakeAt = accepting ? until : std::min(until, listener.acceptPausedUntil);
    if (!listener.again.empty()) {
        wakeAt = kNoWait;  // only a look at the others before those streams are read again
    }
    listener.pollSet.push_back(pollfd{listener.wakeFd.Get(), POLLIN, 0});
    listener.pollSet.push_back(pollfd{accepting ? listener.listenFd.Get() : -1, POLLIN, 0});
    for (const StreamPtr& stream : listener.streams) {
        const short events =
            static_cast<short>(((stream->armed && !stream->queued) ? POLLIN : 0) | (stream->writing ? POLLOUT : 0));
        if (events != 0) {
            listener.pollSet.push_back(pollfd{stream->fd.Get(), events, 0});
            listener.polled.push_back(stream.get());
        }
    }
    for (Stream* stream : listener.watched) {
        listener.pollSet.push_back(pollfd{stream->fd.Get(), POLLOUT, 0});
    }
    for (Stream* stream : listener.readWatched) {
        listener.pollSet.push_back(pollfd{stream->fd.Get(), stream->readWatch, 0});
    }
    for (Stream* stream : listener.rung) {
        listener.pollSet.push_back(pollfd{stream->doorbell, POLLIN, 0});
    }
    return wakeAt;
}

// Polls the set until wakeAt: to the microsecond for a nap, which is far
// shorter than the millisecond that poll counts; else in milliseconds rounded
// up, so that a wait for one of the thread's timers (a doze check) ends a
// little late and often rides on a wake-up that comes anyway: kept to the
// microsecond, each such timer woke the thread on its own, and a sparse
// text's p99 latency was 2 us worse.
int PollUntil(Listener& listener, Deadline wakeAt, bool precise) noexcept
{
    if (!precise || wakeAt == Deadline::max()) {
        return ::poll(listener.pollSet.data(), listener.pollSet.size(), MillisecondsUntil(wakeAt));
    }
    const Deadline now = Clock::now();
    timespec timeout{0, 0};
    if (wakeAt > now) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wakeAt - now).count();
        constexpr long long kDay = 86'400;  // a longer wait polls again
        timeout.tv_sec = static_cast<time_t>(std::min<long long>(ns / 1'000'000'000, kDay));
        timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    return ::ppoll(listener.pollSet.data(), listener.pollSet.size(), &timeout, nullptr);
}

// Reports the streams of `list`, polled from pollSet[first] on, whose entry
// saw an event, and keeps the others watched.
void ReportWatched(Listener& listener, std::vector<Stream*>& list, std::size_t first, InboundEvent::Kind kind)
{
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        Stream* stream = list[i];
        if (listener.pollSet[first + i].revents != 0) {
            listener.pending.push_back(InboundEvent{kind, stream, 0});
        } else {
            list[kept++] = stream;
        }
    }
    list.resize(kept);
}

// Turns what poll saw into events and ready streams.
void CollectPolled(Listener& listener)
{
    if (listener.pollSet[kWakeEntry].revents != 0) {
        // One read takes the whole count and leaves the eventfd at zero.
        std::uint64_t count;
        (void)!::read(listener.wakeFd.Get(), &count, sizeof count);
        listener.pending.push_back(InboundEvent{});  // Woken
    }
    for (std::size_t i = 0; i < listener.polled.size(); ++i) {
        const short revents = listener.pollSet[kFirstStreamEntry + i].revents;
        if (revents == 0) {
            continue;
        }
        Stream& stream = *listener.polled[i];
        InboundEvent event;
        if (stream.writing && (revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && CompleteWrite(stream, event)) {
            listener.pending.push_back(event);
        }
        if (stream.armed && (revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            MarkReady(listener, stream);
        }
    }
    for (Stream* stream : listener.again) {
        listener.ready.push_back(stream);  // queued already
    }
    listener.again.clear();
    const std::size_t firstWatched = kFirstStreamEntry + listener.polled.size();
    const std::size_t firstReadWatched = firstWatched + listener.watched.size();
    ReportWatched(listener, listener.watched, firstWatched, InboundEvent::Kind::Writable);
    const std::size_t firstRung = firstReadWatched + listener.readWatched.size();
    ReportWatched(listener, listener.readWatched, firstReadWatched, InboundEvent::Kind::Readable);
    ReportWatched(listener, listener.rung, firstRung, InboundEvent::Kind::Rung);
    if (listener.pollSet[kListenEntry].revents != 0) {
        AcceptPending(listener);
    }
}

void ForgetEventsOf(Listener& listener, Stream& stream)
{
    auto& pending = listener.pending;
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const InboundEvent& event) { return event.stream == &stream; }),
                  pending.end());
}

// WaitInbound, and NapInbound with `precise`.
InboundEvent Wait(Listener& listener, Deadline until, bool precise) noexcept
{
    for (;;) {
        InboundEvent event;
        if (TakeEvent(listener, event)) {
            return event;
        }
        try {
            const int rc = PollUntil(listener, PreparePoll(listener, until), precise);
            if (rc < 0) {
                if (errno != EINTR) {
                    // Out of kernel memory or the like: do not spin.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                continue;
            }
            CollectPolled(listener);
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

}  // namespace

void ArmRead(Listener& listener, Stream& stream, void* buffer, std::size_t cap) noexcept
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

void ArmWrite(Listener& listener, Stream& stream, const void* data, std::size_t size) noexcept
{
    if (size == 0) {
        return;
    }
    stream.writeData = data;
    stream.writeSize = size;
    stream.writing = true;
    InboundEvent event;
    // Most writes go out at once; only the rest waits for POLLOUT.
    if (CompleteWrite(stream, event)) {
        try {
            listener.pending.push_back(event);
        } catch (...) {
            // No memory to report it: the stream cannot go on, and its next
            // read says so.
            ::shutdown(stream.fd.Get(), SHUT_RDWR);
        }
    }
}

bool HandObjects(Listener& /*listener*/, Stream& stream, const std::intptr_t* objects, std::size_t count,
                 std::uint64_t* tokens) noexcept
{
    if (count == 0 || count > kMaxHandedObjects) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        stream.attached[i] = static_cast<int>(objects[i]);
        tokens[i] = 0;  // the descriptor itself travels
    }
    stream.attachedCount = count;
    return true;
}

InboundEvent WaitInbound(Listener& listener, Deadline until) noexcept
{
    return Wait(listener, until, false);
}

InboundEvent NapInbound(Listener& listener, std::chrono::microseconds nap) noexcept
{
    return Wait(listener, Clock::now() + nap, true);
}

void WakeListener(Listener& listener) noexcept
{
    const std::uint64_t one = 1;
    // A full counter already means "woken".
    (void)!::write(listener.wakeFd.Get(), &one, sizeof one);
}

void WatchWritable(Listener& listener, Stream& stream) noexcept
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

void UnwatchWritable(Listener& listener, Stream& stream) noexcept
{
    auto& watched = listener.watched;
    watched.erase(std::remove(watched.begin(), watched.end(), &stream), watched.end());
    // Only its writability: one poll may have reported the stream readable
    // too (its read watch), and that event, the peer's ring offer maybe, is
    // still to come.
    auto& pending = listener.pending;
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const InboundEvent& event) {
                                     return event.stream == &stream && event.kind == InboundEvent::Kind::Writable;
                                 }),
                  pending.end());
}

namespace {

bool WatchForRead(Listener& listener, Stream& stream, short events) noexcept
{
    stream.readWatch = events;
    auto& watched = listener.readWatched;
    if (std::find(watched.begin(), watched.end(), &stream) != watched.end()) {
        return true;
    }
    try {
        watched.push_back(&stream);
        return true;
    } catch (...) {
        return false;  // no memory: requests still read the stream
    }
}

}  // namespace

bool WatchReadable(Listener& listener, Stream& stream) noexcept
{
    return WatchForRead(listener, stream, POLLIN);
}

bool WatchHangUp(Listener& listener, Stream& stream) noexcept
{
    return WatchForRead(listener, stream, POLLRDHUP);
}

void UnwatchReadable(Listener& listener, Stream& stream) noexcept
{
    auto& watched = listener.readWatched;
    watched.erase(std::remove(watched.begin(), watched.end(), &stream), watched.end());
    auto& pending = listener.pending;
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const InboundEvent& event) {
                                     return event.stream == &stream && event.kind == InboundEvent::Kind::Readable;
                                 }),
                  pending.end());
}

bool WatchDoorbell(Listener& listener, Stream& stream, std::intptr_t doorbell) noexcept
{
    auto& rung = listener.rung;
    stream.doorbell = static_cast<int>(doorbell);
    if (std::find(rung.begin(), rung.end(), &stream) != rung.end()) {
        return true;
    }
    try {
        rung.push_back(&stream);
        return true;
    } catch (...) {
        stream.doorbell = -1;
        return false;
    }
}

void UnwatchDoorbell(Listener& listener, Stream& stream) noexcept
{
    auto& rung = listener.rung;
    rung.erase(std::remove(rung.begin(), rung.end(), &stream), rung.end());
    stream.doorbell = -1;
    auto& pending = listener.pending;
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const InboundEvent& event) {
                                     return event.stream == &stream && event.kind == InboundEvent::Kind::Rung;
                                 }),
                  pending.end());
}

void CloseInbound(Listener& listener, Stream& stream) noexcept
{
    UnwatchDoorbell(listener, stream);
    ForgetEventsOf(listener, stream);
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

}  // namespace VeltrosaIPC
