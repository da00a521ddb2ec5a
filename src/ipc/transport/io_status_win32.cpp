// Deadlines, the end of a pending operation, and GetLastError in the seam's
// words.
#include "internal_win32.h"

namespace VeltrosaIPC::Detail {

void CloseHandle(HANDLE& handle) noexcept
{
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
    }
    handle = nullptr;
}

DWORD MillisecondsUntil(Deadline deadline) noexcept
{
    if (deadline == Deadline::max()) {
        return INFINITE;
    }
    const auto now = Clock::now();
    if (deadline <= now) {
        return 0;
    }
    // Rounded up: a wait never ends before its deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return left >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
}

IoStatus StatusOfError(DWORD error) noexcept
{
    switch (error) {
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_NO_DATA:
    case ERROR_HANDLE_EOF:
        return IoStatus::Closed;
    default:
        return IoStatus::Failed;
    }
}

ConnectError ConnectErrorOf(DWORD error) noexcept
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ConnectError::NoEndpoint;
    default:
        return ConnectError::Failed;
    }
}

HANDLE NewEvent() noexcept
{
    return ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

HANDLE WithoutPort(HANDLE event) noexcept
{
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
}

// A cancelled operation ends at once; should the wait itself fail, look at
// the operation until it has ended all the same.
void CancelAndAwait(HANDLE pipe, OVERLAPPED& ov, HANDLE event) noexcept
{
    ::CancelIoEx(pipe, &ov);
    if (::WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) {
        while (!HasOverlappedIoCompleted(&ov)) {
            ::Sleep(1);
        }
    }
}

}  // namespace VeltrosaIPC::Detail
