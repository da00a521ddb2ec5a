// The delivery thread's wait: one I/O completion port for the pipe instances
// offered to peers, the reads and writes armed on accepted streams, and the
// wake-up. Armed reads are done one at a time, each right before its Data
// event is returned.
#include "internal_win32.h"

namespace ipcmsg {

using namespace detail;

namespace {

constexpr DWORD kWritableRetryMs = 2;  // pipes give no writability signal: look again this soon

// One dequeued completion.
struct Completion {
    BOOL ok = FALSE;
    DWORD failure = ERROR_SUCCESS;
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
};

// The port's timeout, or false with the event due now instead: a watched
// stream's turn, or the caller's deadline.
bool waitTimeout(Listener& listener, Deadline until, DWORD& timeout, InboundEvent& event) noexcept
{
    timeout = listener.spare < kSpareInstances ? kInstanceRetryMs : INFINITE;
    if (!listener.watched.empty()) {
        const LONG left = static_cast<LONG>(listener.writableAt - ::GetTickCount());
        if (left <= 0) {
            Stream* stream = listener.watched.back();
            listener.watched.pop_back();
            event = InboundEvent{InboundEvent::Kind::Writable, stream, 0};
            return false;
        }
        timeout = static_cast<DWORD>(left) < timeout ? static_cast<DWORD>(left) : timeout;
    }
    const DWORD left = millisecondsUntil(until);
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
bool completeRead(Listener& listener, Stream& stream, InboundEvent& event) noexcept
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
        armRead(listener, stream, stream.readBuffer, stream.readCap);
        return false;
    }
    // No more than the pipe holds, so that the read ends at once.
    std::size_t size = stream.readCap < held ? stream.readCap : held;
    size = size < kMaxIo ? size : kMaxIo;
    OVERLAPPED ov{};
    ov.hEvent = withoutPort(stream.readEvent);
    DWORD got = 0;
    const bool read = (::ReadFile(stream.pipe, stream.readBuffer, static_cast<DWORD>(size), nullptr, &ov) ||
                       ::GetLastError() == ERROR_IO_PENDING) &&
                      ::GetOverlappedResult(stream.pipe, &ov, &got, TRUE);
    event = read && got != 0 ? InboundEvent{InboundEvent::Kind::Data, &stream, got}
                             : InboundEvent{InboundEvent::Kind::Closed, &stream, 0};
    return true;
}

// What a completion of one of the listener's streams means; false when it
// means nothing to report.
bool eventOf(Listener& listener, const Completion& done, InboundEvent& event) noexcept
{
    auto found = listener.streams.find(done.key);
    if (found == listener.streams.end()) {
        return false;  // left over from a stream closed since
    }
    Stream& stream = *found->second;
    if (done.ov == &stream.connectOv && stream.connecting) {
        stream.connecting = false;
        if (!done.ok && done.failure != ERROR_PIPE_CONNECTED) {
            listener.dispose(stream);
            return false;
        }
        if (!listener.admit(stream)) {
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
        return completeRead(listener, stream, event);
    }
    if (done.ov == &stream.writeOv && stream.writing) {
        stream.writing = false;
        event = InboundEvent{done.ok ? InboundEvent::Kind::Written : InboundEvent::Kind::Closed, &stream,
                             done.ok ? done.bytes : 0};
        return true;
    }
    return false;  // a write whose completion reached the port after all: nothing to do
}

}  // namespace

bool Listener::takeFlagged(InboundEvent& event) noexcept
{
    if (flagged == 0) {
        return false;
    }
    for (auto& entry : streams) {
        Stream& stream = *entry.second;
        if (stream.connectedNow) {
            stream.connectedNow = false;
            --flagged;
            if (admit(stream)) {
                event = InboundEvent{InboundEvent::Kind::Accepted, &stream, 0};
                return true;
            }
            return takeFlagged(event);  // the table changed; look again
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

void armWrite(Listener& listener, Stream& stream, const void* data, std::size_t size) noexcept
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

void armRead(Listener& listener, Stream& stream, void* buffer, std::size_t cap) noexcept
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

InboundEvent waitInbound(Listener& listener, Deadline until) noexcept
{
    for (;;) {
        InboundEvent event;
        if (listener.takeFlagged(event)) {
            return event;
        }
        listener.refill();
        DWORD timeout = 0;
        if (!waitTimeout(listener, until, timeout, event)) {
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
        if (eventOf(listener, done, event)) {
            return event;
        }
    }
}

void wakeListener(Listener& listener) noexcept
{
    if (!listener.wakePosted.exchange(true, std::memory_order_acq_rel)) {
        if (!::PostQueuedCompletionStatus(listener.port, 0, kWakeKey, nullptr)) {
            listener.wakePosted.store(false, std::memory_order_release);
        }
    }
}

void watchWritable(Listener& listener, Stream& stream) noexcept
{
    for (Stream* watched : listener.watched) {
        if (watched == &stream) {
            return;
        }
    }
    try {
        if (listener.watched.empty()) {
            listener.writableAt = ::GetTickCount() + kWritableRetryMs;
        }
        listener.watched.push_back(&stream);
    } catch (...) {
        // No memory: the owner finds out at its next write.
    }
}

void unwatchWritable(Listener& listener, Stream& stream) noexcept
{
    auto& watched = listener.watched;
    for (auto it = watched.begin(); it != watched.end(); ++it) {
        if (*it == &stream) {
            watched.erase(it);
            return;
        }
    }
}

void closeInbound(Listener& listener, Stream& stream) noexcept
{
    listener.dispose(stream);
}

}  // namespace ipcmsg
