// The delivery thread's wait: one I/O completion port for the pipe instances
// offered to peers, the reads and writes armed on accepted streams, the tails
// and read watches of the outbound streams made for it, the doorbells' posts
// and the wake-up. Armed reads are done one at a time, each right before its
// Data event is returned.
#include "internal_win32.h"

#include "process_life.h"
#include "ring/shared_memory.h"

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

// The port's timeout: 0 when the caller's deadline is due, so that what
// completed already is still taken, as poll(2) does on POSIX.
DWORD WaitTimeout(const Listener& listener, Deadline until) noexcept
{
    const DWORD timeout = listener.spare < kSpareInstances ? kInstanceRetryMs : INFINITE;
    const DWORD left = MillisecondsUntil(until);
    return left < timeout ? left : timeout;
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

// What the doorbell's callback posts as its OVERLAPPED: never read, only
// compared.
OVERLAPPED* BellTag(Stream& stream) noexcept
{
    return reinterpret_cast<OVERLAPPED*>(&stream.bell);
}

void CALLBACK OnDoorbell(PVOID context, BOOLEAN /*timedOut*/)
{
    auto* bell = static_cast<BellPost*>(context);
    (void)::PostQueuedCompletionStatus(bell->port, bell->generation, bell->key, reinterpret_cast<OVERLAPPED*>(bell));
}

// A watch whose read no completion is on its way for, or a new one; none
// without memory.
ReadWatch* FreeReadWatch(Listener& listener) noexcept
{
    for (const auto& watch : listener.readWatches) {
        if (watch->stream == nullptr && !watch->queued) {
            return watch.get();
        }
    }
    try {
        std::unique_ptr<ReadWatch> made(new ReadWatch);
        made->done = NewEvent();
        if (made->done == nullptr) {
            return nullptr;
        }
        listener.readWatches.push_back(std::move(made));
        return listener.readWatches.back().get();
    } catch (...) {
        return nullptr;
    }
}

// The end of a watch's read: Readable when the stream has bytes or its peer
// went, a new read when those bytes went to a request meanwhile; nothing for
// a watch that was ended (its address and key tell it from every other
// completion, keys being never reused).
bool ReadableOf(Listener& listener, const Completion& done, InboundEvent& event, bool& ours) noexcept
{
    const auto found = std::find_if(listener.readWatches.begin(), listener.readWatches.end(), [&](const auto& watch) {
        return watch->queued && watch->key == done.key && done.ov == &watch->ov;
    });
    ours = found != listener.readWatches.end();
    if (!ours) {
        return false;
    }
    ReadWatch& watch = **found;
    watch.queued = false;
    Stream* stream = watch.stream;
    if (stream == nullptr) {
        return false;
    }
    watch.stream = nullptr;
    stream->readWatch = nullptr;
    DWORD held = 0;
    if (done.ok && ::PeekNamedPipe(stream->pipe, nullptr, 0, nullptr, &held, nullptr) && held == 0 &&
        WatchReadable(listener, *stream)) {
        return false;  // a request took the bytes meanwhile: watch on
    }
    event = InboundEvent{InboundEvent::Kind::Readable, stream, 0};
    return true;
}

// A completion of a stream not in the table: an outbound one's, or one left
// over from a stream closed since.
bool OutboundEventOf(Listener& listener, const Completion& done, InboundEvent& event) noexcept
{
    bool ours = false;
    const bool readable = ReadableOf(listener, done, event, ours);
    return ours ? readable : WritableOf(listener, done, event);
}

// What a completion of one of the listener's streams means; false when it
// means nothing to report.
bool EventOf(Listener& listener, const Completion& done, InboundEvent& event) noexcept
{
    auto found = listener.streams.find(done.key);
    if (found == listener.streams.end()) {
        return OutboundEventOf(listener, done, event);
    }
    Stream& stream = *found->second;
    if (done.ov == BellTag(stream)) {
        if (stream.bellWait == nullptr || done.bytes != stream.bell.generation) {
            return false;  // posted for a watch that ended since
        }
        EndBellWait(stream);
        event = InboundEvent{InboundEvent::Kind::Rung, &stream, 0};
        return true;
    }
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
        if (stream.writeFailed) {
            stream.writeFailed = false;
            --flagged;
            event = InboundEvent{InboundEvent::Kind::WriteFailed, &stream, 0};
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
    // The peer is gone (ERROR_NO_DATA): what it wrote before is still read.
    stream.writeFailed = true;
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
        if (!listener.readableNow.empty()) {
            event = InboundEvent{InboundEvent::Kind::Readable, listener.readableNow.back(), 0};
            listener.readableNow.pop_back();
            return event;
        }
        listener.Refill();
        const DWORD timeout = WaitTimeout(listener, until);
        Completion done;
        done.ok = ::GetQueuedCompletionStatus(listener.port, &done.bytes, &done.key, &done.ov, timeout);
        done.failure = done.ok ? ERROR_SUCCESS : ::GetLastError();
        if (done.ov == nullptr) {
            if (done.ok && done.key == kWakeKey) {
                listener.wakePosted.store(false, std::memory_order_release);
                return InboundEvent{};
            }
            if (!done.ok && done.failure == WAIT_TIMEOUT) {
                if (until != Deadline::max() && MillisecondsUntil(until) == 0) {
                    return InboundEvent{};  // the caller's deadline: a wake-up of its own
                }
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

InboundEvent NapInbound(Listener& listener, std::chrono::microseconds /*nap*/) noexcept
{
    return WaitInbound(listener, kNoWait);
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

// Duplicated into the pipe client's process at once, never inheritable: the
// tokens are their values there. Whatever was duplicated before a failure is
// closed there again.
bool HandObjects(Listener& /*listener*/, Stream& stream, const std::intptr_t* objects, std::size_t count,
                 std::uint64_t* tokens) noexcept
{
    if (count == 0 || count > kMaxHandedObjects || !stream.accepted) {
        return false;
    }
    ULONG clientPid = 0;
    if (!::GetNamedPipeClientProcessId(stream.pipe, &clientPid)) {
        return false;
    }
    Ring::PeerLink peer;
    peer.process = ::OpenProcess(PROCESS_DUP_HANDLE, FALSE, clientPid);
    if (peer.process == nullptr) {
        return false;
    }
    std::size_t handed = 0;
    while (handed < count) {
        Ring::SeamError error = Ring::SeamError::None;
        Ring::Token token = 0;
        if (!Ring::Detail::HandOver(reinterpret_cast<void*>(objects[handed]), peer, token, error)) {
            break;
        }
        tokens[handed++] = token;
    }
    if (handed < count) {
        for (std::size_t i = 0; i < handed; ++i) {
            (void)::DuplicateHandle(peer.process, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(tokens[i])),
                                    nullptr, nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE);
        }
    }
    ::CloseHandle(peer.process);
    return handed == count;
}

void Detail::EndBellWait(Stream& stream) noexcept
{
    if (stream.bellWait == nullptr) {
        return;
    }
    // INVALID_HANDLE_VALUE: returns once the callback has ended, if it runs.
    // At process exit the pool's threads are gone, perhaps inside it: then
    // the wait goes with the process.
    if (!ProcessLife::OtherThreadsEnded()) {
        (void)::UnregisterWaitEx(stream.bellWait, INVALID_HANDLE_VALUE);
    }
    stream.bellWait = nullptr;
    stream.bellObject = 0;
    ++stream.bell.generation;
}

// Run in the pool's wait thread itself: the callback only posts, and no
// thread has to start for it, which an unload under the loader lock could not
// wait for.
bool WatchDoorbell(Listener& listener, Stream& stream, std::intptr_t doorbell) noexcept
{
    if (!stream.accepted || doorbell == 0) {
        return false;
    }
    if (stream.bellWait != nullptr) {
        if (stream.bellObject == doorbell) {
            return true;
        }
        EndBellWait(stream);
    }
    stream.bell.port = listener.port;
    stream.bell.key = stream.key;
    HANDLE wait = nullptr;
    if (!::RegisterWaitForSingleObject(&wait, reinterpret_cast<HANDLE>(doorbell), OnDoorbell, &stream.bell, INFINITE,
                                       WT_EXECUTEONLYONCE | WT_EXECUTEINWAITTHREAD)) {
        return false;
    }
    stream.bellWait = wait;
    stream.bellObject = doorbell;
    return true;
}

void UnwatchDoorbell(Listener& /*listener*/, Stream& stream) noexcept
{
    EndBellWait(stream);
}

void Detail::EndReadWatch(Stream& stream) noexcept
{
    ReadWatch* watch = stream.readWatch;
    if (watch == nullptr) {
        return;
    }
    stream.readWatch = nullptr;
    watch->stream = nullptr;
    CancelAndAwait(stream.pipe, watch->ov, watch->done);
}

// A read of no bytes, as ArmRead's, through the port the stream is tied to.
// One that ends at once (bytes there, or the pipe broken) queues nothing
// (FILE_SKIP_COMPLETION_PORT_ON_SUCCESS, and no completion for a read that
// fails to start): it is reported from readableNow.
bool WatchReadable(Listener& listener, Stream& stream) noexcept
{
    auto& now = listener.readableNow;
    if (stream.port == nullptr) {
        return false;  // not made for a listener: nothing of it reaches a port
    }
    if (stream.readWatch != nullptr || std::find(now.begin(), now.end(), &stream) != now.end()) {
        return true;
    }
    ReadWatch* watch = FreeReadWatch(listener);
    try {
        now.reserve(now.size() + 1);
    } catch (...) {
        return false;
    }
    if (watch == nullptr) {
        return false;
    }
    watch->ov = OVERLAPPED{};
    watch->ov.hEvent = watch->done;  // no low bit: the completion goes to the port
    ::ResetEvent(watch->done);
    watch->key = stream.key;
    static char noByte;  // a read of no bytes writes nothing here
    const BOOL doneNow = ::ReadFile(stream.pipe, &noByte, 0, nullptr, &watch->ov);
    if ((doneNow && !stream.skipsPortOnSuccess) || (!doneNow && ::GetLastError() == ERROR_IO_PENDING)) {
        watch->queued = true;
        watch->stream = &stream;
        stream.readWatch = watch;
        return true;
    }
    now.push_back(&stream);
    return true;
}

// A pipe tells no hang-up apart from bytes.
bool WatchHangUp(Listener& listener, Stream& stream) noexcept
{
    return WatchReadable(listener, stream);
}

void UnwatchReadable(Listener& listener, Stream& stream) noexcept
{
    auto& now = listener.readableNow;
    now.erase(std::remove(now.begin(), now.end(), &stream), now.end());
    EndReadWatch(stream);
}

void CloseInbound(Listener& listener, Stream& stream) noexcept
{
    UnwatchDoorbell(listener, stream);
    listener.Dispose(stream);
}

}  // namespace VeltrosaIPC
