// Listening on a module's endpoint: the endpoint file, the pipe it names, and
// the instances offered to peers, each admitted once its peer is known to run
// as our user.
#include "internal_win32.h"

#include <ntsecapi.h>  // RtlGenRandom; needs windows.h first
#include <sddl.h>

#include "endpoint_names_win32.h"
#include "runtime_dir.h"

namespace VeltrosaIPC {

using namespace Detail;

namespace {

// A name nobody can guess, nor derive from another one in use.
bool NewPipeTag(char (&tag)[kPipeTagChars]) noexcept
{
    // Each random byte gives two digits, high half first: 0x3F becomes '3' and 'f'. No terminator
    // is written, so the tag must be handled by its length.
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

// Fills detail with the pipe concerned and the system's error code.
void DescribeFailure(ListenDetail* detail, const std::wstring& name, const char* what) noexcept
{
    // Read before anything else here, as the conversion and the allocations below may replace the
    // thread's last error.
    const DWORD code = ::GetLastError();
    if (detail == nullptr) {
        return;
    }
    try {
        detail->text = ToUtf8(name) + ": " + what + " (Windows error " + std::to_string(code) + ")";
    } catch (...) {
        detail->text.clear();
    }
}

}  // namespace

Listener::~Listener()
{
    for (auto& entry : streams) {
        Quiesce(*entry.second);
    }
    streams.clear();
    // Outbound streams may outlive us: a read still watching one ends before
    // its OVERLAPPED goes.
    for (const auto& watch : readWatches) {
        if (watch->stream != nullptr) {
            EndReadWatch(*watch->stream);
        }
    }
    readWatches.clear();
    // No read is pending on a watch by now, so nothing writes to the OVERLAPPEDs just freed, and
    // completions still queued go with the port. The endpoint file is let go after the streams and
    // the port, so that a second listener cannot take the module while this one still has them.
    CloseHandle(port);
    CloseHandle(endpoint);
    if (descriptor != nullptr) {
        ::LocalFree(descriptor);
    }
}

// Each flag is cleared once its operation has ended, so a second call finds nothing to cancel. The
// three operations wait on events of their own, which is why the end of one cannot be taken for
// that of another.
void Listener::Quiesce(Stream& stream) noexcept
{
    EndBellWait(stream);
    if (stream.connecting) {
        CancelAndAwait(stream.pipe, stream.connectOv, stream.connectOv.hEvent);
        stream.connecting = false;
    }
    if (stream.armed) {
        CancelAndAwait(stream.pipe, stream.armedOv, stream.armedOv.hEvent);
        stream.armed = false;
    }
    if (stream.writing) {
        CancelAndAwait(stream.pipe, stream.writeOv, stream.writeOv.hEvent);
        stream.writing = false;
    }
}

// Takes the stream out of the counters while its flags still tell where it was counted:
// connectedNow and armFailed together count once, writeFailed once more, and a stream not yet
// accepted is a spare. The erase destroys the stream, so the caller's reference is dead
// afterwards.
void Listener::Dispose(Stream& stream) noexcept
{
    if (stream.connectedNow || stream.armFailed) {
        --flagged;
    }
    if (stream.writeFailed) {
        --flagged;
    }
    if (!stream.accepted) {
        --spare;
    }
    Quiesce(stream);
    streams.erase(stream.key);
}

// Makes one pipe instance, ties it to the port and starts waiting for a peer. True means that a
// connect is pending, has completed, or was beaten by a peer; on false the instance is gone again.
// Only the first instance passes true, which makes creation fail if the name already exists.
bool Listener::OfferInstance(bool first) noexcept
{
    try {
        std::unique_ptr<Stream> stream(new Stream);
        const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        const DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
        stream->pipe = ::CreateNamedPipeW(name.c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES, kPipeBufferSize,
                                          kPipeBufferSize, 0, &attributes);
        if (stream->pipe == INVALID_HANDLE_VALUE) {
            return false;
        }
        stream->readEvent = NewEvent();
        stream->writeEvent = NewEvent();
        stream->connectOv.hEvent = NewEvent();
        stream->armedOv.hEvent = NewEvent();
        stream->writeOv.hEvent = NewEvent();
        if (stream->readEvent == nullptr || stream->writeEvent == nullptr || stream->connectOv.hEvent == nullptr ||
            stream->armedOv.hEvent == nullptr || stream->writeOv.hEvent == nullptr) {
            return false;
        }
        stream->key = nextKey++;
        // Must come before ConnectNamedPipe, or the connect's completion would not reach the port.
        if (::CreateIoCompletionPort(stream->pipe, port, stream->key, 0) == nullptr) {
            return false;
        }
        Stream& offered = *stream;
        // In the map before the connect starts: emplace may throw, and a stream freed with a
        // connect pending would leave the system writing into a dead OVERLAPPED. The reference is
        // taken beforehand because the pointer is moved away here.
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
            // No completion will come to report this peer, so the flagged count is what tells that
            // a stream needs a look without the port.
            offered.connectedNow = true;
            ++flagged;
        } else {
            Dispose(offered);
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

void Listener::Refill() noexcept
{
    // The signed difference stays right when the tick count wraps. After a failure at 0xFFFFFFF0
    // the retry time is 0x54; at 0xFFFFFFF0 the difference is -100, so we wait, and at 0x54 it is
    // 0, so we try again.
    if (retryInstancesAt != 0 && static_cast<LONG>(::GetTickCount() - retryInstancesAt) < 0) {
        return;
    }
    retryInstancesAt = 0;
    while (spare < kSpareInstances) {
        if (!OfferInstance(false)) {
            retryInstancesAt = ::GetTickCount() + kInstanceRetryMs;
            // 0 means that no attempt failed, so a sum that wraps to exactly 0 is moved on by one
            // millisecond.
            if (retryInstancesAt == 0) {
                retryInstancesAt = 1;
            }
            return;
        }
    }
}

// On false the stream has been disposed of and must not be touched again. On true it stops
// counting as a spare, so the next Refill can offer an instance in its place.
bool Listener::Admit(Stream& stream) noexcept
{
    ULONG clientPid = 0;
    if (!::GetNamedPipeClientProcessId(stream.pipe, &clientPid) || !ProcessRunsAs(clientPid, user)) {
        Dispose(stream);
        return false;
    }
    stream.accepted = true;
    --spare;
    return true;
}

void ListenerCloser::operator()(Listener* listener) const noexcept
{
    delete listener;
}

// Holds the endpoint file first, then makes the port, the first pipe instance, and last the file's
// contents. Until the end a local pointer owns the Listener, so each failure closes what was
// opened.
ListenerPtr ListenEndpoint(int moduleId, ListenError& error, ListenDetail* detail) noexcept
{
    error = ListenError::Failed;
    try {
        std::unique_ptr<Listener> listener(new Listener);
        if (!CurrentUser(listener->user)) {
            DescribeFailure(detail, L"the process token", "cannot read this process's user");
            return nullptr;
        }
        const std::wstring directory = UserRuntimeDirectory();
        if (directory.empty()) {
            error = ListenError::BadDirectory;
            DescribeFailure(detail, L"the per-user runtime directory",
                            "cannot be created, or is a link, or another user may change it");
            return nullptr;
        }
        const std::wstring endpointFile = EndpointPath(directory, moduleId);

        // Only our user, and nobody else, may open the pipe and the file.
        const std::wstring sddl = L"D:P(A;;GA;;;" + listener->user.sidText + L")";
        // The string is a protected access list (D:P), which inherits no entries from the
        // directory, with a single entry that allows (A) all access (GA) to our user's SID. The
        // system allocates the descriptor, and the destructor frees it with LocalFree.
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                    &listener->descriptor, nullptr)) {
            DescribeFailure(detail, endpointFile, "cannot make the security descriptor");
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
            DescribeFailure(detail, endpointFile,
                            error == ListenError::InUse ? "held by another live listener" : "cannot be created");
            return nullptr;
        }

        char tag[kPipeTagChars];
        if (!NewPipeTag(tag)) {
            DescribeFailure(detail, endpointFile, "cannot draw a random pipe name");
            return nullptr;
        }
        listener->name = PipeNameOf(tag);
        // Needed before the first OfferInstance, which ties its pipe to this port.
        listener->port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
        if (listener->port == nullptr) {
            DescribeFailure(detail, listener->name, "cannot make an I/O completion port");
            return nullptr;
        }
        if (!listener->OfferInstance(true)) {
            DescribeFailure(detail, listener->name, "cannot create the pipe");
            return nullptr;
        }
        // Named only once the pipe exists; a client that reads the file sooner
        // finds no endpoint, as it would before we started.
        DWORD wrote = 0;
        // The write starts at the beginning of the file and SetEndOfFile cuts it right after the
        // tag, so nothing longer from an earlier listener remains behind it.
        if (!::WriteFile(listener->endpoint, tag, sizeof tag, &wrote, nullptr) || wrote != sizeof tag ||
            !::SetEndOfFile(listener->endpoint)) {
            DescribeFailure(detail, endpointFile, "cannot name the pipe in the endpoint file");
            return nullptr;
        }
        // One spare exists already, so this offers up to three more. A failure here does not fail
        // the listener: Refill notes when to try again, and the first instance can still take a
        // peer.
        listener->Refill();
        error = ListenError::None;
        return ListenerPtr(listener.release());
    } catch (...) {
        return nullptr;
    }
}

}  // namespace VeltrosaIPC
