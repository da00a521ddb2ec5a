// Reading and writing a stream on the caller's thread, bounded by a deadline:
// each operation is overlapped, waited for on an event of the stream's own,
// and cancelled at the deadline. The tail (internal_win32.h) is the one write
// that goes on after its call.
#include "internal_win32.h"

#include <cstring>
#include <new>

namespace ipcmsg {

using namespace detail;

namespace {

constexpr std::size_t kGatherLimit = 8 * 1024;  // parts up to this size go out as one write

// Waits for a pending operation until the deadline; cancels it then, and waits
// for the cancellation: the OVERLAPPED and the buffer are the caller's, so no
// operation may outlive the call. Completed bytes count even when the cancel
// came too late to stop them.
IoStatus finishPending(Stream& stream, OVERLAPPED& ov, HANDLE event, DWORD& done, Deadline deadline) noexcept
{
    done = 0;
    const DWORD waited = ::WaitForSingleObject(event, millisecondsUntil(deadline));
    if (waited != WAIT_OBJECT_0) {
        cancelAndAwait(stream.pipe, ov, event);
        if (::GetOverlappedResult(stream.pipe, &ov, &done, FALSE)) {
            return IoStatus::Ok;
        }
        const DWORD error = ::GetLastError();
        return error == ERROR_OPERATION_ABORTED ? IoStatus::Timeout : statusOfError(error);
    }
    if (::GetOverlappedResult(stream.pipe, &ov, &done, FALSE)) {
        return IoStatus::Ok;
    }
    return statusOfError(::GetLastError());
}

// Writes size bytes, counting in written those that went out.
IoStatus writeBytes(Stream& stream, const unsigned char* data, std::size_t size, std::size_t& written,
                    Deadline deadline) noexcept
{
    while (size > 0) {
        const DWORD part = size > kMaxIo ? kMaxIo : static_cast<DWORD>(size);
        OVERLAPPED ov{};
        ov.hEvent = withoutPort(stream.writeEvent);
        DWORD wrote = 0;
        IoStatus status;
        if (::WriteFile(stream.pipe, data, part, nullptr, &ov)) {
            status =
                ::GetOverlappedResult(stream.pipe, &ov, &wrote, FALSE) ? IoStatus::Ok : statusOfError(::GetLastError());
        } else if (::GetLastError() == ERROR_IO_PENDING) {
            status = finishPending(stream, ov, stream.writeEvent, wrote, deadline);
        } else {
            status = statusOfError(::GetLastError());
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

// Waits within the deadline for the tail an earlier write left: Ok once it
// is out (or there is none), Timeout while it is on its way, or how it failed.
IoStatus settleTail(Stream& stream, Deadline deadline) noexcept
{
    if (!stream.tailPending) {
        return IoStatus::Ok;
    }
    const DWORD waited = ::WaitForSingleObject(stream.tailEvent, millisecondsUntil(deadline));
    if (waited != WAIT_OBJECT_0) {
        return waited == WAIT_TIMEOUT ? IoStatus::Timeout : IoStatus::Failed;
    }
    stream.tailPending = false;
    DWORD wrote = 0;
    if (!::GetOverlappedResult(stream.pipe, &stream.tailOv, &wrote, FALSE)) {
        return statusOfError(::GetLastError());
    }
    return wrote == stream.tailSize ? IoStatus::Ok : IoStatus::Failed;
}

// After a write that stopped on a full pipe with `written` of the parts out:
// the stream takes their next bytes as its tail, counted in written. False
// when it takes none (no room for them, or the write could not start).
bool leaveTail(Stream& stream, const ConstBuffer* parts, std::size_t count, std::size_t& written) noexcept
{
    if (stream.tailEvent == nullptr) {
        return false;  // an accepted stream: the listener's armed writes go on by themselves
    }
    if (!stream.tail) {
        stream.tail.reset(new (std::nothrow) unsigned char[kTailSize]);
        if (!stream.tail) {
            return false;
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
    stream.tailOv = OVERLAPPED{};
    stream.tailOv.hEvent = stream.tailEvent;  // no low bit: the completion goes to the port too
    ::ResetEvent(stream.tailEvent);
    if (::WriteFile(stream.pipe, stream.tail.get(), static_cast<DWORD>(size), nullptr, &stream.tailOv) ||
        ::GetLastError() == ERROR_IO_PENDING) {
        stream.tailPending = true;
        stream.tailSize = static_cast<DWORD>(size);
        written += size;
        return true;
    }
    // None on its way after all; a watch that began meanwhile hears of it too.
    ::SetEvent(stream.tailEvent);
    if (stream.port != nullptr) {
        (void)::PostQueuedCompletionStatus(stream.port, 0, stream.key, &stream.tailOv);
    }
    return false;
}

}  // namespace

Stream::~Stream()
{
    if (tailPending) {
        cancelAndAwait(pipe, tailOv, tailEvent);  // it writes from tail until it has ended
    }
    closeHandle(pipe);
    closeHandle(readEvent);
    closeHandle(writeEvent);
    closeHandle(connectOv.hEvent);
    closeHandle(armedOv.hEvent);
    closeHandle(writeOv.hEvent);
    closeHandle(tailEvent);
    closeHandle(port);
}

void StreamCloser::operator()(Stream* stream) const noexcept
{
    // Operations of connectEndpoint's streams never outlive their call, but
    // for the tail, which the destructor ends.
    delete stream;
}

IoStatus writeSome(Stream& stream, const ConstBuffer* parts, std::size_t count, std::size_t& written,
                   Deadline deadline) noexcept
{
    written = 0;
    if (count > kMaxWriteParts) {
        return IoStatus::Failed;
    }
    const IoStatus settled = settleTail(stream, deadline);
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
        status = writeBytes(stream, joined, total, written, deadline);
    } else {
        for (std::size_t i = 0; i < count && status == IoStatus::Ok; ++i) {
            status =
                writeBytes(stream, static_cast<const unsigned char*>(parts[i].data), parts[i].size, written, deadline);
        }
    }
    // Stopped on a full pipe: what the tail takes is out too.
    if (status == IoStatus::Timeout && leaveTail(stream, parts, count, written) && written == total) {
        return IoStatus::Ok;
    }
    return status;
}

IoStatus readSome(Stream& stream, void* buffer, std::size_t cap, std::size_t& got, Deadline deadline) noexcept
{
    got = 0;
    if (cap == 0) {
        return IoStatus::Failed;
    }
    OVERLAPPED ov{};
    ov.hEvent = withoutPort(stream.readEvent);
    DWORD read = 0;
    IoStatus status;
    if (::ReadFile(stream.pipe, buffer, cap > kMaxIo ? kMaxIo : static_cast<DWORD>(cap), nullptr, &ov)) {
        status = ::GetOverlappedResult(stream.pipe, &ov, &read, FALSE) ? IoStatus::Ok : statusOfError(::GetLastError());
    } else if (::GetLastError() == ERROR_IO_PENDING) {
        status = finishPending(stream, ov, stream.readEvent, read, deadline);
    } else {
        status = statusOfError(::GetLastError());
    }
    if (status == IoStatus::Ok && read == 0) {
        return IoStatus::Closed;  // as a stream socket's end of file
    }
    got = read;
    return status;
}

}  // namespace ipcmsg
