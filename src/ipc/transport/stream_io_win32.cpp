// Reading and writing a stream on the caller's thread, bounded by a deadline:
// each operation is overlapped, waited for on an event of the stream's own,
// and cancelled at the deadline. The tail (internal_win32.h) is the one write
// that goes on after its call, on the delivery thread only.
#include "internal_win32.h"

#include "ring/shared_memory.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace VeltrosaIPC {

using namespace Detail;

namespace {

constexpr std::size_t kGatherLimit = 8 * 1024;  // parts up to this size go out as one write

// Waits for a pending operation until the deadline; cancels it then, and waits
// for the cancellation: the OVERLAPPED and the buffer are the caller's, so no
// operation may outlive the call. Completed bytes count even when the cancel
// came too late to stop them.
IoStatus FinishPending(Stream& stream, OVERLAPPED& ov, HANDLE event, DWORD& done, Deadline deadline) noexcept
{
    done = 0;
    const DWORD waited = ::WaitForSingleObject(event, MillisecondsUntil(deadline));
    if (waited != WAIT_OBJECT_0) {
        CancelAndAwait(stream.pipe, ov, event);
        if (::GetOverlappedResult(stream.pipe, &ov, &done, FALSE)) {
            return IoStatus::Ok;
        }
        const DWORD error = ::GetLastError();
        return error == ERROR_OPERATION_ABORTED ? IoStatus::Timeout : StatusOfError(error);
    }
    if (::GetOverlappedResult(stream.pipe, &ov, &done, FALSE)) {
        return IoStatus::Ok;
    }
    return StatusOfError(::GetLastError());
}

// Writes size bytes, counting in written those that went out.
IoStatus WriteBytes(Stream& stream, const unsigned char* data, std::size_t size, std::size_t& written,
                    Deadline deadline) noexcept
{
    while (size > 0) {
        const DWORD part = size > kMaxIo ? kMaxIo : static_cast<DWORD>(size);
        OVERLAPPED ov{};
        ov.hEvent = WithoutPort(stream.writeEvent);
        DWORD wrote = 0;
        IoStatus status;
        if (::WriteFile(stream.pipe, data, part, nullptr, &ov)) {
            status =
                ::GetOverlappedResult(stream.pipe, &ov, &wrote, FALSE) ? IoStatus::Ok : StatusOfError(::GetLastError());
        } else if (::GetLastError() == ERROR_IO_PENDING) {
            status = FinishPending(stream, ov, stream.writeEvent, wrote, deadline);
        } else {
            status = StatusOfError(::GetLastError());
        }
        written += wrote;
        if (status != IoStatus::Ok) {
            return status;
        }
        if (wrote == 0) {
            return IoStatus::Failed;
        }
        data += wrote;
        size -= wrote;
    }
    return IoStatus::Ok;
}

// Starts a write of the tail's first size bytes. Ok, or why it could not
// start: then none is on its way, and a watch that began meanwhile hears so.
IoStatus IssueTail(Stream& stream, std::size_t size) noexcept
{
    stream.tailOv = OVERLAPPED{};
    stream.tailOv.hEvent = stream.tailEvent;  // no low bit: the completion goes to the port too
    ::ResetEvent(stream.tailEvent);
    if (::WriteFile(stream.pipe, stream.tail.get(), static_cast<DWORD>(size), nullptr, &stream.tailOv) ||
        ::GetLastError() == ERROR_IO_PENDING) {
        stream.tailPending = true;
        stream.tailSize = static_cast<DWORD>(size);
        return IoStatus::Ok;
    }
    const IoStatus failed = StatusOfError(::GetLastError());
    ::SetEvent(stream.tailEvent);
    if (stream.port != nullptr) {
        (void)::PostQueuedCompletionStatus(stream.port, 0, stream.key, &stream.tailOv);
    }
    return failed;
}

// Waits within the deadline for the tail an earlier write left: Ok once it
// is out (or there is none), Timeout while it is on its way, or how it failed.
IoStatus SettleTail(Stream& stream, Deadline deadline) noexcept
{
    while (stream.tailPending) {
        const DWORD waited = ::WaitForSingleObject(stream.tailEvent, MillisecondsUntil(deadline));
        if (waited != WAIT_OBJECT_0) {
            return waited == WAIT_TIMEOUT ? IoStatus::Timeout : IoStatus::Failed;
        }
        stream.tailPending = false;
        DWORD wrote = 0;
        if (::GetOverlappedResult(stream.pipe, &stream.tailOv, &wrote, FALSE)) {
            return wrote == stream.tailSize ? IoStatus::Ok : IoStatus::Failed;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_OPERATION_ABORTED || wrote >= stream.tailSize) {
            return StatusOfError(error);
        }
        // Ended with the thread that started it (the delivery thread, gone
        // before the client's last flush): the rest goes on from here.
        const std::size_t rest = stream.tailSize - wrote;
        std::memmove(stream.tail.get(), stream.tail.get() + wrote, rest);
        const IoStatus restarted = IssueTail(stream, rest);
        if (restarted != IoStatus::Ok) {
            return restarted;
        }
    }
    return IoStatus::Ok;
}

// Starts the tail: the parts' next bytes from `written` on (at most
// kTailSize), copied, counted in written once the write has started.
IoStatus StartTail(Stream& stream, const ConstBuffer* parts, std::size_t count, std::size_t& written) noexcept
{
    if (!stream.tail) {
        stream.tail.reset(new (std::nothrow) unsigned char[kTailSize]);
        if (!stream.tail) {
            return IoStatus::Failed;
        }
    }
    std::size_t skip = written;
    std::size_t size = 0;
    for (std::size_t i = 0; i < count && size < kTailSize; ++i) {
        if (skip >= parts[i].size) {
            skip -= parts[i].size;
            continue;
        }
        const std::size_t left = parts[i].size - skip;
        const std::size_t take = left < kTailSize - size ? left : kTailSize - size;
        std::memcpy(stream.tail.get() + size, static_cast<const unsigned char*>(parts[i].data) + skip, take);
        size += take;
        skip = 0;
    }
    const IoStatus started = IssueTail(stream, size);
    if (started == IoStatus::Ok) {
        written += size;
    }
    return started;
}

// A write of the delivery thread that may not wait: the pipe takes tail after
// tail while each ends at once; the first one still on its way (the pipe is
// full) stops it. Nothing is cancelled, so nothing is cut while the peer
// reads it.
IoStatus WriteWithoutWaiting(Stream& stream, const ConstBuffer* parts, std::size_t count, std::size_t total,
                             std::size_t& written) noexcept
{
    while (written < total) {
        IoStatus status = StartTail(stream, parts, count, written);
        if (status == IoStatus::Ok) {
            status = SettleTail(stream, kNoWait);
        }
        if (status == IoStatus::Timeout && written == total) {
            return IoStatus::Ok;  // all of it is the stream's, the last part on its way
        }
        if (status != IoStatus::Ok) {
            return status;
        }
    }
    return IoStatus::Ok;
}

}  // namespace

Stream::~Stream()
{
    // Unwatched before it goes, but for a stream whose listener went first
    // or whose owner left it watched after the delivery thread stopped.
    EndReadWatch(*this);
    if (tailPending) {
        CancelAndAwait(pipe, tailOv, tailEvent);  // it writes from tail until it has ended
    }
    CloseHandle(pipe);
    CloseHandle(readEvent);
    CloseHandle(writeEvent);
    CloseHandle(connectOv.hEvent);
    CloseHandle(armedOv.hEvent);
    CloseHandle(writeOv.hEvent);
    CloseHandle(tailEvent);
    CloseHandle(port);
}

void StreamCloser::operator()(Stream* stream) const noexcept
{
    // Operations of ConnectEndpoint's streams never outlive their call, but
    // for the tail, which the destructor ends.
    delete stream;
}

IoStatus WriteSome(Stream& stream, const ConstBuffer* parts, std::size_t count, std::size_t& written,
                   Deadline deadline) noexcept
{
    written = 0;
    if (count > kMaxWriteParts) {
        return IoStatus::Failed;
    }
    const IoStatus settled = SettleTail(stream, deadline);
    if (settled != IoStatus::Ok) {
        return settled;
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        total += parts[i].size;
    }
    if (total == 0) {
        return IoStatus::Ok;
    }
    // Only the thread that watches the stream leaves a tail (internal_win32.h).
    const bool leavesTail =
        stream.tailEvent != nullptr && stream.watcher.load(std::memory_order_relaxed) == ::GetCurrentThreadId();
    if (leavesTail && deadline <= Clock::now()) {
        return WriteWithoutWaiting(stream, parts, count, total, written);
    }
    IoStatus status = IoStatus::Ok;
    // Pipes have no gathered write: small parts are joined into one write (one
    // system call), large ones go out one after the other, uncopied.
    if (count > 1 && total <= kGatherLimit) {
        unsigned char joined[kGatherLimit];
        std::size_t offset = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (parts[i].size != 0) {
                std::memcpy(joined + offset, parts[i].data, parts[i].size);
                offset += parts[i].size;
            }
        }
        status = WriteBytes(stream, joined, total, written, deadline);
    } else {
        for (std::size_t i = 0; i < count && status == IoStatus::Ok; ++i) {
            status =
                WriteBytes(stream, static_cast<const unsigned char*>(parts[i].data), parts[i].size, written, deadline);
        }
    }
    // Cut off by the deadline: the tail takes on from there, so that the
    // stream says when the pipe is writable again.
    if (status == IoStatus::Timeout && leavesTail && StartTail(stream, parts, count, written) == IoStatus::Ok &&
        written == total) {
        return IoStatus::Ok;
    }
    return status;
}

IoStatus ReadSome(Stream& stream, void* buffer, std::size_t cap, std::size_t& got, Deadline deadline) noexcept
{
    got = 0;
    if (cap == 0) {
        return IoStatus::Failed;
    }
    OVERLAPPED ov{};
    ov.hEvent = WithoutPort(stream.readEvent);
    DWORD read = 0;
    IoStatus status;
    if (::ReadFile(stream.pipe, buffer, cap > kMaxIo ? kMaxIo : static_cast<DWORD>(cap), nullptr, &ov)) {
        status = ::GetOverlappedResult(stream.pipe, &ov, &read, FALSE) ? IoStatus::Ok : StatusOfError(::GetLastError());
    } else if (::GetLastError() == ERROR_IO_PENDING) {
        status = FinishPending(stream, ov, stream.readEvent, read, deadline);
    } else {
        status = StatusOfError(::GetLastError());
    }
    if (status == IoStatus::Ok && read == 0) {
        return IoStatus::Closed;  // as a stream socket's end of file
    }
    got = read;
    return status;
}

// The peer duplicated them in already: each token must plausibly be a handle
// of ours, and no two the same, which would be closed twice. When one is not,
// none is taken, and none is closed either: a handle it names may be one of
// ours that the peer never gave.
// Handles come duplicated into this process: nothing rides on the bytes.
void ExpectObjects(Stream& /*stream*/) noexcept {}

bool TakeObjects(Stream& /*stream*/, const std::uint64_t* tokens, std::size_t count, std::intptr_t* objects) noexcept
{
    if (count == 0 || count > kMaxHandedObjects) {
        return false;
    }
    std::intptr_t taken[kMaxHandedObjects] = {};
    for (std::size_t i = 0; i < count; ++i) {
        Ring::SeamError error = Ring::SeamError::None;
        void* handle = Ring::Detail::TakeOver(tokens[i], error);
        if (handle == nullptr) {
            return false;
        }
        taken[i] = reinterpret_cast<std::intptr_t>(handle);
        for (std::size_t j = 0; j < i; ++j) {
            if (taken[j] == taken[i]) {
                return false;
            }
        }
    }
    std::copy(taken, taken + count, objects);
    return true;
}

}  // namespace VeltrosaIPC
