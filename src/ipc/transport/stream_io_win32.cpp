// Reading and writing a stream on the caller's thread, bounded by a deadline:
// each operation is overlapped, waited for on an event of the stream's own,
// and cancelled at the deadline.
#include "internal_win32.h"

#include <cstring>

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

}  // namespace

Stream::~Stream()
{
    closeHandle(pipe);
    closeHandle(readEvent);
    closeHandle(writeEvent);
    closeHandle(connectOv.hEvent);
    closeHandle(armedOv.hEvent);
    closeHandle(writeOv.hEvent);
}

void StreamCloser::operator()(Stream* stream) const noexcept
{
    // Operations of connectEndpoint's streams never outlive their call.
    delete stream;
}

IoStatus writeSome(Stream& stream, const ConstBuffer* parts, std::size_t count, std::size_t& written,
                   Deadline deadline) noexcept
{
    written = 0;
    if (count > kMaxWriteParts) {
        return IoStatus::Failed;
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        total += parts[i].size;
    }
    if (total == 0) {
        return IoStatus::Ok;
    }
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
        return writeBytes(stream, joined, total, written, deadline);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const IoStatus status =
            writeBytes(stream, static_cast<const unsigned char*>(parts[i].data), parts[i].size, written, deadline);
        if (status != IoStatus::Ok) {
            return status;
        }
    }
    return IoStatus::Ok;
}

IoStatus waitWritable(Stream& /*stream*/, Deadline /*deadline*/) noexcept
{
    return IoStatus::Ok;  // a write waits within itself
}

bool writabilityIsSignalled() noexcept
{
    return false;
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
