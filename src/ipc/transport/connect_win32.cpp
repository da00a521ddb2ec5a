// Connecting to a module's endpoint: the pipe its endpoint file names.
#include "internal_win32.h"

#include "endpoint_names_win32.h"
#include "runtime_dir.h"

namespace VeltrosaIPC {

using namespace Detail;

StreamPtr ConnectEndpoint(int moduleId, Deadline deadline, ConnectError& error, Listener* watcher) noexcept
{
    error = ConnectError::Failed;
    try {
        UserIdentity user;
        if (!CurrentUser(user)) {
            return nullptr;
        }
        const std::wstring directory = UserRuntimeDirectory();
        if (directory.empty()) {
            return nullptr;
        }
        char tag[kPipeTagChars + 1];
        DWORD got = 0;
        {
            const HANDLE endpoint = ::CreateFileW(EndpointPath(directory, moduleId).c_str(), GENERIC_READ,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (endpoint == INVALID_HANDLE_VALUE) {
                error = ConnectErrorOf(::GetLastError());
                return nullptr;
            }
            const BOOL read = ::ReadFile(endpoint, tag, sizeof tag, &got, nullptr);
            ::CloseHandle(endpoint);
            // Anything but one pipe's name: a listener that has not named its
            // pipe yet.
            if (!read || !IsPipeTag(tag, got)) {
                error = ConnectError::NoEndpoint;
                return nullptr;
            }
        }
        const std::wstring name = PipeNameOf(tag);
        HANDLE pipe = INVALID_HANDLE_VALUE;
        for (;;) {
            pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
            if (pipe != INVALID_HANDLE_VALUE) {
                break;
            }
            const DWORD failure = ::GetLastError();
            if (failure == ERROR_ACCESS_DENIED) {
                error = ConnectError::Untrusted;  // a pipe of that name that admits other users only
                return nullptr;
            }
            if (failure != ERROR_PIPE_BUSY) {
                error = ConnectErrorOf(failure);  // not found: named by a listener that is gone
                return nullptr;
            }
            // Every instance is taken until the listener offers the next one:
            // the equivalent of a full backlog.
            const DWORD left = MillisecondsUntil(deadline);
            if (left == 0) {
                error = ConnectError::Timeout;
                return nullptr;
            }
            if (!::WaitNamedPipeW(name.c_str(), left < 50 ? left : 50) && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
                error = ConnectError::NoEndpoint;
                return nullptr;
            }
        }
        std::unique_ptr<Stream> stream(new Stream);
        stream->pipe = pipe;
        ULONG serverPid = 0;
        if (!::GetNamedPipeServerProcessId(pipe, &serverPid) || !ProcessRunsAs(serverPid, user)) {
            error = ConnectError::Untrusted;
            return nullptr;
        }
        stream->readEvent = NewEvent();
        stream->writeEvent = NewEvent();
        stream->tailEvent = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);  // no tail yet
        if (stream->readEvent == nullptr || stream->writeEvent == nullptr || stream->tailEvent == nullptr) {
            return nullptr;
        }
        // Tied to the watcher's port before any write, so that every tail's
        // completion gets there; our own handle keeps the port for as long as
        // the stream may post to it.
        if (watcher != nullptr) {
            stream->key = watcher->nextKey.fetch_add(1, std::memory_order_relaxed);
            if (!::DuplicateHandle(::GetCurrentProcess(), watcher->port, ::GetCurrentProcess(), &stream->port, 0, FALSE,
                                   DUPLICATE_SAME_ACCESS) ||
                ::CreateIoCompletionPort(pipe, stream->port, stream->key, 0) == nullptr) {
                return nullptr;
            }
            // A tail or a watch's read that ends at once has nothing to tell
            // the delivery thread.
            stream->skipsPortOnSuccess =
                ::SetFileCompletionNotificationModes(pipe, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != 0;
        }
        error = ConnectError::None;
        return StreamPtr(stream.release());
    } catch (...) {
        return nullptr;
    }
}

}  // namespace VeltrosaIPC
