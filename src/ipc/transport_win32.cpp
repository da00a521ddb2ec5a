// Named pipes with overlapped I/O.
//
// Pipe names are open to every user of the machine: anyone may make a pipe of
// any name first, or list the names in use. So the endpoint of module M is the
// file endpoint-<M as 8 hex digits> in the per-user runtime directory
// (runtime_dir.h), which only our user can write to, as on POSIX. A listener
// holds that file open, shared for reading only, so a second listener on the
// same module ID finds it taken; it names a pipe of its own,
// \\.\pipe\veltrosa-<32 random hex digits>, made anew for every listener,
// which the file holds. A killed listener's handles close with it, and the
// next listener replaces what its file says.
//
// Pipes are byte streams (the frames above need nothing more) with a
// security descriptor that admits only our user, PIPE_REJECT_REMOTE_CLIENTS,
// and FILE_FLAG_FIRST_PIPE_INSTANCE on the first instance. Both ends check
// that the other end's process runs as our user, and the client opens with
// SECURITY_IDENTIFICATION so that a server can never act as us.
//
// The delivery thread waits on one I/O completion port for every pipe
// instance it listens on, every armed read and its wake-up, with no limit on
// the number of peers. Each instance is keyed by a number of its own, never
// reused, so a completion left over from a closed instance is simply ignored.
//
// Callers serialise each direction of a stream: at most one writeAll and one
// readSome run on a stream at a time (the client core does so).
#include "transport.h"

#include "process_user_win32.h"

#include <windows.h>

#include <ntsecapi.h>  // RtlGenRandom; needs windows.h first
#include <sddl.h>

#include "endpoint_names_win32.h"
#include "runtime_dir.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ipcmsg {

namespace {

constexpr DWORD kPipeBufferSize = 64 * 1024;
constexpr int kSpareInstances = 4;              // instances waiting for a peer, like a small backlog
constexpr std::size_t kGatherLimit = 8 * 1024;  // parts up to this size go out as one write
constexpr DWORD kMaxIo = 1u << 30;              // bytes per ReadFile/WriteFile
constexpr DWORD kInstanceRetryMs = 100;         // after a failed CreateNamedPipe
constexpr DWORD kWritableRetryMs = 2;           // pipes give no writability signal: look again this soon
constexpr ULONG_PTR kWakeKey = 0;

void closeHandle(HANDLE& handle) noexcept
{
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
    }
    handle = nullptr;
}

// ---------------------------------------------------------------- identity

struct UserIdentity {
    std::vector<BYTE> sid;
    std::wstring sidText;
};

bool currentUser(UserIdentity& identity) noexcept
{
    if (!readProcessUser(::GetCurrentProcess(), identity.sid)) {
        return false;
    }
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(identity.sid.data(), &text)) {
        return false;
    }
    bool ok = true;
    try {
        identity.sidText = text;
    } catch (...) {
        ok = false;
    }
    ::LocalFree(text);
    return ok;
}

// True when the process runs as the given user.
bool processRunsAs(ULONG pid, const UserIdentity& user) noexcept
{
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return false;
    }
    std::vector<BYTE> sid;
    const bool known = readProcessUser(process, sid);
    ::CloseHandle(process);
    return known && ::EqualSid(sid.data(), const_cast<BYTE*>(user.sid.data())) != FALSE;
}

// ---------------------------------------------------------------- names

// A name nobody can guess, nor derive from another one in use.
bool newPipeTag(char (&tag)[kPipeTagChars]) noexcept
{
    unsigned char random[kPipeTagChars / 2];
    if (!::RtlGenRandom(random, sizeof random)) {
        return false;
    }
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < sizeof random; ++i) {
        tag[2 * i] = digits[random[i] >> 4];
        tag[2 * i + 1] = digits[random[i] & 0xF];
    }
    return true;
}

// ---------------------------------------------------------------- deadlines

DWORD millisecondsUntil(Deadline deadline) noexcept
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

IoStatus statusOfError(DWORD error) noexcept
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

// A manual-reset event for the completion of one kind of operation.
HANDLE newEvent() noexcept
{
    return ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// The event with its low bit set: the completion then sets the event but does
// not go to the handle's completion port.
HANDLE withoutPort(HANDLE event) noexcept
{
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
}

}  // namespace

// ---------------------------------------------------------------- streams

struct Stream {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE readEvent = nullptr;   // readSome
    HANDLE writeEvent = nullptr;  // writeAll

    // Listener side only.
    ULONG_PTR key = 0;
    OVERLAPPED connectOv{};
    OVERLAPPED armedOv{};
    OVERLAPPED writeOv{};
    bool connecting = false;    // ConnectNamedPipe pending
    bool connectedNow = false;  // a peer came before ConnectNamedPipe: no completion will be queued
    bool armed = false;         // read pending; its completion goes to the port
    bool armFailed = false;     // the read or write could not start: report Closed
    bool writing = false;       // armed write pending; its completion goes to the port
    bool accepted = false;

    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    ~Stream()
    {
        closeHandle(pipe);
        closeHandle(readEvent);
        closeHandle(writeEvent);
        closeHandle(connectOv.hEvent);
        closeHandle(armedOv.hEvent);
        closeHandle(writeOv.hEvent);
    }
};

namespace {

// Cancels a pending operation and returns once it has ended: until then the
// system may still write into its buffer (a read) or read from it (a write),
// and it owns the OVERLAPPED. A cancelled operation ends at once; should the
// wait itself fail, look at the operation until it has ended all the same.
void cancelAndAwait(HANDLE pipe, OVERLAPPED& ov, HANDLE event) noexcept
{
    ::CancelIoEx(pipe, &ov);
    if (::WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) {
        while (!HasOverlappedIoCompleted(&ov)) {
            ::Sleep(1);
        }
    }
}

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

void StreamCloser::operator()(Stream* stream) const noexcept
{
    // Operations of connectEndpoint's streams never outlive their call.
    delete stream;
}

StreamPtr connectEndpoint(int moduleId, Deadline deadline, ConnectError& error) noexcept
{
    error = ConnectError::Failed;
    try {
        UserIdentity user;
        if (!currentUser(user)) {
            return nullptr;
        }
        const std::wstring directory = userRuntimeDirectory();
        if (directory.empty()) {
            return nullptr;
        }
        char tag[kPipeTagChars + 1];
        DWORD got = 0;
        {
            const HANDLE endpoint = ::CreateFileW(endpointPath(directory, moduleId).c_str(), GENERIC_READ,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (endpoint == INVALID_HANDLE_VALUE) {
                const DWORD failure = ::GetLastError();
                if (failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND) {
                    error = ConnectError::NoEndpoint;
                }
                return nullptr;
            }
            const BOOL read = ::ReadFile(endpoint, tag, sizeof tag, &got, nullptr);
            ::CloseHandle(endpoint);
            // Anything but one pipe's name: a listener that has not named its
            // pipe yet.
            if (!read || !isPipeTag(tag, got)) {
                error = ConnectError::NoEndpoint;
                return nullptr;
            }
        }
        const std::wstring name = pipeNameOf(tag);
        HANDLE pipe = INVALID_HANDLE_VALUE;
        for (;;) {
            pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
            if (pipe != INVALID_HANDLE_VALUE) {
                break;
            }
            const DWORD failure = ::GetLastError();
            if (failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND) {
                error = ConnectError::NoEndpoint;  // named by a listener that is gone
                return nullptr;
            }
            if (failure == ERROR_ACCESS_DENIED) {
                error = ConnectError::Untrusted;  // a pipe of that name that admits other users only
                return nullptr;
            }
            if (failure != ERROR_PIPE_BUSY) {
                return nullptr;
            }
            // Every instance is taken until the listener offers the next one:
            // the equivalent of a full backlog.
            const DWORD left = millisecondsUntil(deadline);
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
        if (!::GetNamedPipeServerProcessId(pipe, &serverPid) || !processRunsAs(serverPid, user)) {
            error = ConnectError::Untrusted;
            return nullptr;
        }
        stream->readEvent = newEvent();
        stream->writeEvent = newEvent();
        if (stream->readEvent == nullptr || stream->writeEvent == nullptr) {
            return nullptr;
        }
        error = ConnectError::None;
        return StreamPtr(stream.release());
    } catch (...) {
        return nullptr;
    }
}

IoStatus writeSome(Stream& stream, const ConstBuffer* parts, std::size_t count, std::size_t& written,
                   Deadline deadline) noexcept
{
    written = 0;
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

IoStatus writeAll(Stream& stream, const ConstBuffer* parts, std::size_t count, Deadline deadline) noexcept
{
    std::size_t written = 0;
    return writeSome(stream, parts, count, written, deadline);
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
        return IoStatus::Ok;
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

// ---------------------------------------------------------------- listener

struct Listener {
    UserIdentity user;
    std::wstring name;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{};
    HANDLE port = nullptr;
    HANDLE endpoint = nullptr;  // the endpoint file, held while we listen
    ULONG_PTR nextKey = kWakeKey + 1;
    std::unordered_map<ULONG_PTR, std::unique_ptr<Stream>> streams;  // spare instances and accepted peers
    int spare = 0;               // instances with a connect pending or just connected
    int flagged = 0;             // streams with connectedNow or armFailed set
    DWORD retryInstancesAt = 0;  // GetTickCount after a failed CreateNamedPipe; 0 when none failed
    std::atomic<bool> wakePosted{false};
    std::vector<Stream*> watched;  // outbound streams to report writable
    DWORD writableAt = 0;          // GetTickCount when they are reported

    Listener() = default;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    ~Listener()
    {
        for (auto& entry : streams) {
            quiesce(*entry.second);
        }
        streams.clear();
        closeHandle(port);
        closeHandle(endpoint);
        if (descriptor != nullptr) {
            ::LocalFree(descriptor);
        }
    }

    // Ends the operations the port would complete on stream, and waits until
    // each has: only then may what they point into go (the OVERLAPPEDs here,
    // the caller's buffers of armRead and armWrite). The pipe is tied to the
    // port, so its operations end without the thread that started them, which
    // may be gone: this is safe under the loader lock and at process exit.
    static void quiesce(Stream& stream) noexcept
    {
        if (stream.connecting) {
            cancelAndAwait(stream.pipe, stream.connectOv, stream.connectOv.hEvent);
            stream.connecting = false;
        }
        if (stream.armed) {
            cancelAndAwait(stream.pipe, stream.armedOv, stream.armedOv.hEvent);
            stream.armed = false;
        }
        if (stream.writing) {
            cancelAndAwait(stream.pipe, stream.writeOv, stream.writeOv.hEvent);
            stream.writing = false;
        }
    }

    void dispose(Stream& stream) noexcept
    {
        if (stream.connectedNow || stream.armFailed) {
            --flagged;
        }
        if (!stream.accepted) {
            --spare;
        }
        quiesce(stream);
        streams.erase(stream.key);
    }

    // Offers one more instance for a peer to connect to.
    bool offerInstance(bool first) noexcept
    {
        try {
            std::unique_ptr<Stream> stream(new Stream);
            const DWORD openMode =
                PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
            const DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
            stream->pipe = ::CreateNamedPipeW(name.c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES,
                                              kPipeBufferSize, kPipeBufferSize, 0, &attributes);
            if (stream->pipe == INVALID_HANDLE_VALUE) {
                return false;
            }
            stream->readEvent = newEvent();
            stream->writeEvent = newEvent();
            stream->connectOv.hEvent = newEvent();
            stream->armedOv.hEvent = newEvent();
            stream->writeOv.hEvent = newEvent();
            if (stream->readEvent == nullptr || stream->writeEvent == nullptr || stream->connectOv.hEvent == nullptr ||
                stream->armedOv.hEvent == nullptr || stream->writeOv.hEvent == nullptr) {
                return false;
            }
            stream->key = nextKey++;
            if (::CreateIoCompletionPort(stream->pipe, port, stream->key, 0) == nullptr) {
                return false;
            }
            Stream& offered = *stream;
            streams.emplace(offered.key, std::move(stream));
            ++spare;
            if (::ConnectNamedPipe(offered.pipe, &offered.connectOv)) {
                offered.connecting = true;  // completed at once; its completion is queued
                return true;
            }
            const DWORD error = ::GetLastError();
            if (error == ERROR_IO_PENDING) {
                offered.connecting = true;
            } else if (error == ERROR_PIPE_CONNECTED) {
                offered.connectedNow = true;
                ++flagged;
            } else {
                dispose(offered);
                return false;
            }
            return true;
        } catch (...) {
            return false;
        }
    }

    void refill() noexcept
    {
        if (retryInstancesAt != 0 && static_cast<LONG>(::GetTickCount() - retryInstancesAt) < 0) {
            return;
        }
        retryInstancesAt = 0;
        while (spare < kSpareInstances) {
            if (!offerInstance(false)) {
                retryInstancesAt = ::GetTickCount() + kInstanceRetryMs;
                if (retryInstancesAt == 0) {
                    retryInstancesAt = 1;
                }
                return;
            }
        }
    }

    // A peer connected to stream: keep it if it runs as our user.
    bool admit(Stream& stream) noexcept
    {
        ULONG clientPid = 0;
        if (!::GetNamedPipeClientProcessId(stream.pipe, &clientPid) || !processRunsAs(clientPid, user)) {
            dispose(stream);
            return false;
        }
        stream.accepted = true;
        --spare;
        return true;
    }

    // An event of a stream whose state says what happened without the port.
    bool takeFlagged(InboundEvent& event) noexcept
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
};

void ListenerCloser::operator()(Listener* listener) const noexcept
{
    delete listener;
}

namespace {

std::string toUtf8(const std::wstring& text)
{
    if (text.empty()) {
        return {};
    }
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
    }
    return out;
}

// Fills detail with the pipe concerned and the system's error code.
void describeFailure(ListenDetail* detail, const std::wstring& name, const char* what) noexcept
{
    const DWORD code = ::GetLastError();
    if (detail == nullptr) {
        return;
    }
    try {
        detail->text = toUtf8(name) + ": " + what + " (Windows error " + std::to_string(code) + ")";
    } catch (...) {
        detail->text.clear();
    }
}

}  // namespace

ListenerPtr listenEndpoint(int moduleId, ListenError& error, ListenDetail* detail) noexcept
{
    error = ListenError::Failed;
    try {
        std::unique_ptr<Listener> listener(new Listener);
        if (!currentUser(listener->user)) {
            describeFailure(detail, L"the process token", "cannot read this process's user");
            return nullptr;
        }
        const std::wstring directory = userRuntimeDirectory();
        if (directory.empty()) {
            error = ListenError::BadDirectory;
            describeFailure(detail, L"the per-user runtime directory",
                            "cannot be created, or is a link, or another user may change it");
            return nullptr;
        }
        const std::wstring endpointFile = endpointPath(directory, moduleId);

        // Only our user, and nobody else, may open the pipe and the file.
        const std::wstring sddl = L"D:P(A;;GA;;;" + listener->user.sidText + L")";
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                    &listener->descriptor, nullptr)) {
            describeFailure(detail, endpointFile, "cannot make the security descriptor");
            return nullptr;
        }
        listener->attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
        listener->attributes.lpSecurityDescriptor = listener->descriptor;
        listener->attributes.bInheritHandle = FALSE;

        // Written by this listener alone, read by any client: a live listener's
        // handle makes a second one's open fail with a sharing violation.
        listener->endpoint = ::CreateFileW(endpointFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &listener->attributes,
                                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (listener->endpoint == INVALID_HANDLE_VALUE) {
            const DWORD failure = ::GetLastError();
            if (failure == ERROR_SHARING_VIOLATION || failure == ERROR_ACCESS_DENIED) {
                error = ListenError::InUse;
            }
            describeFailure(detail, endpointFile,
                            error == ListenError::InUse ? "held by another live listener" : "cannot be created");
            return nullptr;
        }

        char tag[kPipeTagChars];
        if (!newPipeTag(tag)) {
            describeFailure(detail, endpointFile, "cannot draw a random pipe name");
            return nullptr;
        }
        listener->name = pipeNameOf(tag);
        listener->port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
        if (listener->port == nullptr) {
            describeFailure(detail, listener->name, "cannot make an I/O completion port");
            return nullptr;
        }
        if (!listener->offerInstance(true)) {
            describeFailure(detail, listener->name, "cannot create the pipe");
            return nullptr;
        }
        // Named only once the pipe exists; a client that reads the file sooner
        // finds no endpoint, as it would before we started.
        DWORD wrote = 0;
        if (!::WriteFile(listener->endpoint, tag, sizeof tag, &wrote, nullptr) || wrote != sizeof tag ||
            !::SetEndOfFile(listener->endpoint)) {
            describeFailure(detail, endpointFile, "cannot name the pipe in the endpoint file");
            return nullptr;
        }
        listener->refill();
        error = ListenError::None;
        return ListenerPtr(listener.release());
    } catch (...) {
        return nullptr;
    }
}

std::string endpointName(int moduleId) noexcept
{
    try {
        // The file that names the pipe: the pipe's own name is drawn anew by
        // each listener.
        const std::wstring directory = userRuntimeDirectory();
        return directory.empty() ? std::string() : toUtf8(endpointPath(directory, moduleId));
    } catch (...) {
        return {};
    }
}

std::uint32_t peerProcessId(Stream& stream) noexcept
{
    ULONG pid = 0;
    return ::GetNamedPipeServerProcessId(stream.pipe, &pid) ? static_cast<std::uint32_t>(pid) : 0;
}

const bool kArmedReadsShareABuffer = false;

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
    if (cap == 0 || stream.armed || stream.armFailed) {
        return;
    }
    if (::ReadFile(stream.pipe, buffer, cap > kMaxIo ? kMaxIo : static_cast<DWORD>(cap), nullptr, &stream.armedOv) ||
        ::GetLastError() == ERROR_IO_PENDING) {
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
        DWORD timeout = listener.spare < kSpareInstances ? kInstanceRetryMs : INFINITE;
        if (!listener.watched.empty()) {
            const LONG left = static_cast<LONG>(listener.writableAt - ::GetTickCount());
            if (left <= 0) {
                Stream* stream = listener.watched.back();
                listener.watched.pop_back();
                return InboundEvent{InboundEvent::Kind::Writable, stream, 0};
            }
            timeout = static_cast<DWORD>(left) < timeout ? static_cast<DWORD>(left) : timeout;
        }
        if (until != Deadline::max()) {
            const DWORD left = millisecondsUntil(until);
            if (left == 0) {
                return InboundEvent{};
            }
            timeout = left < timeout ? left : timeout;
        }

        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* ov = nullptr;
        const BOOL ok = ::GetQueuedCompletionStatus(listener.port, &bytes, &key, &ov, timeout);
        const DWORD failure = ok ? ERROR_SUCCESS : ::GetLastError();
        if (ov == nullptr) {
            if (ok && key == kWakeKey) {
                listener.wakePosted.store(false, std::memory_order_release);
                return InboundEvent{};
            }
            if (!ok && failure == WAIT_TIMEOUT) {
                continue;
            }
            ::Sleep(10);  // the port itself failed: do not spin, let the caller look at its state
            return InboundEvent{};
        }
        auto found = listener.streams.find(key);
        if (found == listener.streams.end()) {
            continue;  // left over from a stream closed since
        }
        Stream& stream = *found->second;
        if (ov == &stream.connectOv && stream.connecting) {
            stream.connecting = false;
            if (!ok && failure != ERROR_PIPE_CONNECTED) {
                listener.dispose(stream);
                continue;
            }
            if (listener.admit(stream)) {
                return InboundEvent{InboundEvent::Kind::Accepted, &stream, 0};
            }
            continue;
        }
        if (ov == &stream.armedOv && stream.armed) {
            stream.armed = false;
            if (!ok || bytes == 0) {
                return InboundEvent{InboundEvent::Kind::Closed, &stream, 0};
            }
            return InboundEvent{InboundEvent::Kind::Data, &stream, bytes};
        }
        if (ov == &stream.writeOv && stream.writing) {
            stream.writing = false;
            if (!ok) {
                return InboundEvent{InboundEvent::Kind::Closed, &stream, 0};
            }
            return InboundEvent{InboundEvent::Kind::Written, &stream, bytes};
        }
        // A write whose completion reached the port after all: nothing to do.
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
