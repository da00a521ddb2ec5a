// What the files of the Windows transport share: the objects behind the
// seam's Stream and Listener, and the helpers of more than one job.
//
// Named pipes with overlapped I/O. Pipe names are open to every user of the
// machine: anyone may make a pipe of any name first, or list the names in use.
// So the endpoint of module M is the file endpoint-<M as 8 hex digits> in the
// per-user runtime directory (runtime_dir.h), which only our user can write
// to, as on POSIX. A listener holds that file open, shared for reading only,
// so a second listener on the same module ID finds it taken; it names a pipe
// of its own, \\.\pipe\veltrosa-<32 random hex digits>, made anew for every
// listener, which the file holds. A killed listener's handles close with it,
// and the next listener replaces what its file says.
//
// Pipes are byte streams (the frames above need nothing more) with a security
// descriptor that admits only our user, PIPE_REJECT_REMOTE_CLIENTS, and
// FILE_FLAG_FIRST_PIPE_INSTANCE on the first instance. Both ends check that
// the other end's process runs as our user, and the client opens with
// SECURITY_IDENTIFICATION so that a server can never act as us.
//
// The delivery thread waits on one I/O completion port for every pipe
// instance it listens on, every armed read and write and its wake-up, with no
// limit on the number of peers. An armed read waits for bytes with a read of
// no bytes, as libuv does, and reads them once they are there: so, as on
// POSIX, the buffer it reads into is touched only inside WaitInbound. Each instance is keyed by a number of its own, never
// reused, so a completion left over from a closed instance is simply ignored.
//
// Pipes say nothing of room for more bytes: only a pending write ends once
// the peer has taken them. So on the thread that watches it (the delivery
// thread) an outbound stream writes what may not wait as copies of its own
// (the tail, at most kTailSize at a time), one after the other while each
// ends at once; the first that stays pending, or the rest of a write its
// deadline cut off, goes on by itself, and its end is the stream's
// writability. Such a write is never cancelled, so it cannot be cut while the
// peer reads it. Other threads leave none: the system would end it with them
// (the delivery thread lasts as long as its client, whose last flush takes
// over a tail it left). An outbound stream made for a listener is tied to
// that listener's port, so that the tail's completion reaches its delivery
// thread as well as the stream's next write.
//
// An outbound stream watched for reads has a read of no bytes pending besides
// those of requests, whose completion reaches the port as the tail's does. Its
// OVERLAPPED is the listener's (a ReadWatch), not the stream's: the completion
// of a cancelled one may still be queued when the stream goes, and it is told
// from the others by its address and key until it has been dequeued. Only the
// delivery thread issues these reads, as the system ends a thread's reads when
// it exits.
//
// A ring's doorbell is watched by a wait registered with the thread pool, whose
// callback posts to the port under the stream's key, with the watch's
// generation as its byte count: a completion posted for a watch that has ended
// since finds another generation, or no stream, and is dropped.
//
// Callers serialise each direction of a stream: at most one WriteSome and one
// ReadSome run on a stream at a time (the client core does so).
#pragma once

#include "transport.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace VeltrosaIPC {
namespace Detail {

constexpr DWORD kPipeBufferSize = 64 * 1024;
constexpr int kSpareInstances = 4;       // instances waiting for a peer, like a small backlog
constexpr DWORD kMaxIo = 1u << 30;       // bytes per ReadFile/WriteFile
constexpr DWORD kInstanceRetryMs = 100;  // after a failed CreateNamedPipe
constexpr ULONG_PTR kWakeKey = 0;
constexpr std::size_t kTailSize = kPipeBufferSize;  // the pipe's buffer once more

void CloseHandle(HANDLE& handle) noexcept;

// Milliseconds for a wait until the deadline, rounded up; INFINITE (no limit)
// for Deadline::max().
DWORD MillisecondsUntil(Deadline deadline) noexcept;

// The seam's words for a GetLastError of a read or a write, and of opening
// an endpoint.
IoStatus StatusOfError(DWORD error) noexcept;
ConnectError ConnectErrorOf(DWORD error) noexcept;

// A manual-reset event for the completion of one kind of operation.
HANDLE NewEvent() noexcept;

// The event with its low bit set: the completion then sets the event but does
// not go to the handle's completion port.
HANDLE WithoutPort(HANDLE event) noexcept;

// Cancels a pending operation and returns once it has ended: until then the
// system may still write into its buffer (a read) or read from it (a write),
// and it owns the OVERLAPPED.
void CancelAndAwait(HANDLE pipe, OVERLAPPED& ov, HANDLE event) noexcept;

struct UserIdentity {
    std::vector<BYTE> sid;
    std::wstring sidText;
};

bool CurrentUser(UserIdentity& identity) noexcept;

// True when the process runs as the given user.
bool ProcessRunsAs(ULONG pid, const UserIdentity& user) noexcept;

std::string ToUtf8(const std::wstring& text);

// The read of no bytes that watches an outbound stream for reads. Owned by
// the listener, and free for another watch only once no completion of its
// own is on its way to the port.
struct ReadWatch {
    OVERLAPPED ov{};
    HANDLE done = nullptr;     // manual-reset, set as the read ends
    Stream* stream = nullptr;  // the stream it watches; none once unwatched
    ULONG_PTR key = 0;         // that stream's key, kept after it is unwatched
    bool queued = false;       // its completion is still to be dequeued

    ReadWatch() = default;
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;
    ~ReadWatch() { CloseHandle(done); }
};

// Ends the read of a watch that is still pending and waits until it has;
// its completion, if it goes to the port, is dropped there.
void EndReadWatch(Stream& stream) noexcept;

// What the doorbell's callback posts: fixed while the wait is registered.
struct BellPost {
    HANDLE port = nullptr;
    ULONG_PTR key = 0;
    DWORD generation = 0;
};

// Unregisters the doorbell's wait, if any, once its callback cannot run any
// more, and makes whatever it posted stale.
void EndBellWait(Stream& stream) noexcept;

}  // namespace Detail

struct Stream {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE readEvent = nullptr;   // ReadSome
    HANDLE writeEvent = nullptr;  // WriteSome

    // Outbound streams only: the tail, written from the stream's own bytes.
    // tailEvent is set while no tail is on its way; `port` (our own handle to
    // the port of the listener the stream was made for, or none) gets the
    // tail's completion under `key`.
    std::unique_ptr<unsigned char[]> tail;
    OVERLAPPED tailOv{};
    HANDLE tailEvent = nullptr;
    HANDLE port = nullptr;
    DWORD tailSize = 0;
    bool tailPending = false;       // its result not yet taken by a write
    std::atomic<DWORD> watcher{0};  // the thread of its last WatchWritable, the one that leaves tails

    // The port's key for the stream's completions (of either side).
    ULONG_PTR key = 0;
    bool skipsPortOnSuccess = false;  // FILE_SKIP_COMPLETION_PORT_ON_SUCCESS is set

    // Outbound, watched for reads (WatchReadable): its pending read.
    Detail::ReadWatch* readWatch = nullptr;

    // Listener side only.
    OVERLAPPED connectOv{};
    OVERLAPPED armedOv{};
    OVERLAPPED writeOv{};
    bool connecting = false;    // ConnectNamedPipe pending
    bool connectedNow = false;  // a peer came before ConnectNamedPipe: no completion will be queued
    // The armed read: a read of no bytes waits for bytes to come, and its
    // completion (through the port) has WaitInbound read them into the buffer.
    void* readBuffer = nullptr;
    std::size_t readCap = 0;
    bool armed = false;        // the read of no bytes is pending
    bool armFailed = false;    // the read could not start: report Closed
    bool writeFailed = false;  // the write could not start: report WriteFailed
    bool writing = false;      // armed write pending; its completion goes to the port
    bool accepted = false;
    // The wait on the ring's doorbell (WatchDoorbell), or none.
    HANDLE bellWait = nullptr;
    std::intptr_t bellObject = 0;
    Detail::BellPost bell;

    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();
};

struct Listener {
    Detail::UserIdentity user;
    std::wstring name;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{};
    HANDLE port = nullptr;
    HANDLE endpoint = nullptr;                                       // the endpoint file, held while we listen
    std::atomic<ULONG_PTR> nextKey{Detail::kWakeKey + 1};            // also drawn by ConnectEndpoint, on any thread
    std::unordered_map<ULONG_PTR, std::unique_ptr<Stream>> streams;  // spare instances and accepted peers
    int spare = 0;               // instances with a connect pending or just connected
    int flagged = 0;             // streams with connectedNow, armFailed or writeFailed set
    DWORD retryInstancesAt = 0;  // GetTickCount after a failed CreateNamedPipe; 0 when none failed
    std::atomic<bool> wakePosted{false};
    std::vector<Stream*> watched;                                 // outbound streams whose tail is on its way
    std::vector<Stream*> writableNow;                             // outbound streams watched with no tail on its way
    std::vector<std::unique_ptr<Detail::ReadWatch>> readWatches;  // in use, on their way, or free
    std::vector<Stream*> readableNow;  // outbound streams watched for reads that had bytes or failed at once

    Listener() = default;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    // Ends the operations the port would complete on stream, and waits until
    // each has: only then may what they point into go (the OVERLAPPEDs here,
    // the caller's buffers of ArmRead and ArmWrite). The pipe is tied to the
    // port, so its operations end without the thread that started them, which
    // may be gone: this is safe under the loader lock and at process exit.
    static void Quiesce(Stream& stream) noexcept;

    void Dispose(Stream& stream) noexcept;

    // Offers one more instance for a peer to connect to.
    bool OfferInstance(bool first) noexcept;
    void Refill() noexcept;

    // A peer connected to stream: keep it if it runs as our user.
    bool Admit(Stream& stream) noexcept;

    // An event of a stream whose state says what happened without the port.
    bool TakeFlagged(InboundEvent& event) noexcept;
};

}  // namespace VeltrosaIPC
