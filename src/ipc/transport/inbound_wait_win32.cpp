// The delivery thread's wait: one I/O completion port for the pipe instances
// offered to peers, the reads and writes armed on accepted streams, the tails
// of the outbound streams made for it, and the wake-up. Armed reads are done
// one at a time, each right before its Data event is returned.
#include "internal_win32.h"

#include <algorithm>

namespace VeltrosaIPC {

using namespace Detail;

namespace {

// One dequeued completion.
struct Completion {
    BOOL ok = FALSE;
    DWORD failure = ERROR_SUCCESS;
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
};

// The port's timeout, or false when the caller's deadline is due now.
bool WaitTimeout(Listener& listener, Deadline until, DWORD& timeout, InboundEvent& event) noexcept
{
    timeout = listener.spare < kSpareInstances ? kInstanceRetryMs : INFINITE;
    const DWORD left = MillisecondsUntil(until);
    if (left == 0) {
        event = InboundEvent{};
        return false;
    }
    timeout = left < timeout ? left : timeout;
    return true;
}

// Reads what the stream holds into the armed buffer, now that the read of no
// bytes says it holds some; false when it holds none after all (the read is
// armed again) or the buffer was taken back meanwhile (cap 0).
bool CompleteRead(Listener& listener, Stream& stream, InboundEvent& event) noexcept
{
    if (stream.readCap == 0) {
        return false;
    }
    DWORD held = 0;
    if (!::PeekNamedPipe(stream.pipe, nullptr, 0, nullptr, &held, nullptr)) {
        event = InboundEvent{InboundEvent::Kind::Closed, &stream, 0};
        return true;
    }
    if (held == 0) {
        ArmRead(listener, stream, stream.readBuffer, stream.readCap);
        return false;
    }
    // No more than the pipe holds, so that the read ends at once.
    std::size_t size = stream.readCap < held ? stream.readCap : held;
    size = size < kMaxIo ? size : kMaxIo;
    OVERLAPPED ov{};
    ov.hEvent = WithoutPort(stream.readEvent);
    DWORD got = 0;
    const bool read = (::ReadFile(stream.pipe, stream.readBuffer, static_cast<DWORD>(size), nullptr, &ov) ||
                       ::GetLastError() == ERROR_IO_PENDING) &&
                      ::GetOverlappedResult(stream.pipe, &ov, &got, TRUE);
    event = read && got != 0 ? InboundEvent{InboundEvent::Kind::Data, &stream, got}
                             : InboundEvent{InboundEvent::Kind::Closed, &stream, 0};
    return true;
}

// The end of a watched outbound stream's tail; anything else is left over
// from a stream closed or no longer watched since (keys are never reused).
bool WritableOf(Listener& listener, const Completion& done, InboundEvent& event) noexcept
{
    auto& watched = listener.watched;
    const auto found = std::find_if(watched.begin(), watched.end(), [&](const Stream* stream) {
        return stream->key == done.key && done.ov == &stream->tailOv;
    });
    if (found == watched.end()) {
        return false;
    }
    event = InboundEvent{InboundEvent::Kind::Writable, *found, 0};
    watched.erase(found);
    return true;
}

// What a completion of one of the listener's streams means; false when it
// means nothing to report.
bool EventOf(Listener& listener, const Completion& done, InboundEvent& event) noexcept
{
    auto found = listener.streams.find(done.key);
    if (found == listener.streams.end()) {
        return WritableOf(listener, done, event);
    }
    Stream& stream = *found->second;
    if (done.ov == &stream.connectOv && stream.connecting) {
        stream.connecting = false;
        if (!done.ok && done.failure != ERROR_PIPE_CONNECTED) {
            listener.Dispose(stream);
            return false;
        }
        if (!listener.Admit(stream)) {
            return false;
        }
        event = InboundEvent{InboundEvent::Kind::Accepted, &stream, 0};
        return true;
    }
    if (done.ov == &stream.armedOv && stream.armed) {
        stream.armed = false;
        if (!done.ok) {
            event = InboundEvent{InboundEvent::Kind::Closed, &stream, 0};
            return true;
        }
        return CompleteRead(listener, stream, event);
    }
    if (done.ov == &stream.writeOv && stream.writing) {
        stream.writing = false;
        event = InboundEvent{done.ok ? InboundEvent::Kind::Written : InboundEvent::Kind::WriteFailed, &stream,
                             done.ok ? done.bytes : 0};
        return true;
    }
    return false;  // a write whose completion reached the port after all: nothing to do
}

}  // namespace

bool Listener::TakeFlagged(InboundEvent& event) noexcept
{
    if (flagged == 0) {
        return false;
    }
    for (auto& entry : streams) {
        Stream& stream = *entry.second;
        if (stream.connectedNow) {
            stream.connectedNow = false;
            --flagged;
            if (Admit(stream)) {
                event = InboundEvent{InboundEvent::Kind::Accepted, &stream, 0};
                return true;
            }
            return TakeFlagged(event);  // the table changed; look again
        }
        if (stream.armFailed) {
            stream.armFailed = false;
            --flagged;
            event = InboundEvent{InboundEvent::Kind::Closed, &stream, 0};
            return true;
        }
    }
    flagged = 0;
    return false;
}

void ArmWrite(Listener& listener, Stream& stream, const void* data, std::size_t size) noexcept
{
    if (size == 0 || stream.writing || stream.armFailed) {
        return;
    }
    if (::WriteFile(stream.pipe, data, size > kMaxIo ? kMaxIo : static_cast<DWORD>(size), nullptr, &stream.writeOv) ||
        ::GetLastError() == ERROR_IO_PENDING) {
        stream.writing = true;  // its completion comes through the port either way
        return;
    }
    stream.armFailed = true;
    ++listener.flagged;
}

void ArmRead(Listener& listener, Stream& stream, void* buffer, std::size_t cap) noexcept
{
    stream.readBuffer = buffer;
    stream.readCap = cap;
    if (cap == 0 || stream.armed || stream.armFailed) {
        return;
    }
    static char noByte;  // a read of no bytes writes nothing here
    if (::ReadFile(stream.pipe, &noByte, 0, nullptr, &stream.armedOv) || ::GetLastError() == ERROR_IO_PENDING) {
        stream.armed = true;  // its completion comes through the port either way
        return;
    }
    stream.armFailed = true;
    ++listener.flagged;
}

InboundEvent WaitInbound(Listener& listener, Deadline until) noexcept
{
    for (;;) {
        InboundEvent event;
        if (listener.TakeFlagged(event)) {
            return event;
        }
        if (!listener.writableNow.empty()) {
            event = InboundEvent{InboundEvent::Kind::Writable, listener.writableNow.back(), 0};
            listener.writableNow.pop_back();
            return event;
        }
        listener.Refill();
        DWORD timeout = 0;
        if (!WaitTimeout(listener, until, timeout, event)) {
            return event;
        }
        Completion done;
        done.ok = ::GetQueuedCompletionStatus(listener.port, &done.bytes, &done.key, &done.ov, timeout);
        done.failure = done.ok ? ERROR_SUCCESS : ::GetLastError();
        if (done.ov == nullptr) {
            if (done.ok && done.key == kWakeKey) {
                listener.wakePosted.store(false, std::memory_order_release);
                return InboundEvent{};
            }
            if (!done.ok && done.failure == WAIT_TIMEOUT) {
                continue;
            }
            ::Sleep(10);  // the port itself failed: do not spin, let the caller look at its state
            return InboundEvent{};
        }
        if (EventOf(listener, done, event)) {
            return event;
        }
    }
}

void WakeListener(Listener& listener) noexcept
{
    if (!listener.wakePosted.exchange(true, std::memory_order_acq_rel)) {
        if (!::PostQueuedCompletionStatus(listener.port, 0, kWakeKey, nullptr)) {
            listener.wakePosted.store(false, std::memory_order_release);
        }
    }
}

void WatchWritable(Listener& listener, Stream& stream) noexcept
{
    auto& watched = listener.watched;
    auto& now = listener.writableNow;
    if (std::find(watched.begin(), watched.end(), &stream) != watched.end() ||
        std::find(now.begin(), now.end(), &stream) != now.end()) {
        return;
    }
    stream.watcher.store(::GetCurrentThreadId(), std::memory_order_relaxed);
    try {
        // A tail on its way reports its end through the port; one that ended
        // before this look is seen here, as the system sets a write's event
        // before it queues its completion: either way nothing is missed.
        if (::WaitForSingleObject(stream.tailEvent, 0) == WAIT_TIMEOUT) {
            watched.push_back(&stream);
        } else {
            now.push_back(&stream);
        }
    } catch (...) {
        // No memory: the owner finds out at its next write.
    }
}

void UnwatchWritable(Listener& listener, Stream& stream) noexcept
{
    auto& watched = listener.watched;
    watched.erase(std::remove(watched.begin(), watched.end(), &stream), watched.end());
    auto& now = listener.writableNow;
    now.erase(std::remove(now.begin(), now.end(), &stream), now.end());
}

// TODO: duplicate each object into the pipe client's process. Until then a
// ring cannot be handed over, and the connection stays on the pipe.
bool HandObjects(Listener& /*listener*/, Stream& /*stream*/, const std::intptr_t* /*objects*/, std::size_t /*count*/,
                 std::uint64_t* /*tokens*/) noexcept
{
    return false;
}

// TODO: a wait registered on the event that posts to the listener's port.
bool WatchDoorbell(Listener& /*listener*/, Stream& /*stream*/, std::intptr_t /*doorbell*/) noexcept
{
    return false;
}

void UnwatchDoorbell(Listener& /*listener*/, Stream& /*stream*/) noexcept {}

// TODO: a zero-byte read on the pipe, completed through the listener's port,
// would tell bytes or a hang-up without taking any. Until then an outbound
// pipe is read only by requests and its connection stays on the pipe.
bool WatchReadable(Listener& /*listener*/, Stream& /*stream*/) noexcept
{
    return false;
}

// A pipe tells no hang-up apart from bytes.
bool WatchHangUp(Listener& listener, Stream& stream) noexcept
{
    return WatchReadable(listener, stream);
}

void UnwatchReadable(Listener& /*listener*/, Stream& /*stream*/) noexcept {}

void CloseInbound(Listener& listener, Stream& stream) noexcept
{
    listener.Dispose(stream);
}

}  // namespace VeltrosaIPC
