// The platform seam of the IPC library: local endpoints named by module ID,
// connections to peers of the same user, and the wait of the delivery thread.
// transport/*_posix.cpp (Unix domain stream sockets) and transport/*_win32.cpp
// (named pipes with overlapped I/O) implement it; nothing above it is
// platform-specific.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace VeltrosaIPC {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

struct ConstBuffer {
    const void* data;
    std::size_t size;
};

enum class IoStatus {
    Ok,       // done
    Timeout,  // the deadline passed first; a partial write leaves the stream unusable
    Closed,   // the peer closed the stream
    Failed,   // any other error; the stream is unusable
};

// One connection to a peer that was checked to run as our user (or root).
struct Stream;
struct StreamCloser {
    void operator()(Stream* stream) const noexcept;
};
using StreamPtr = std::unique_ptr<Stream, StreamCloser>;

enum class ConnectError {
    None,
    NoEndpoint,  // nobody listens on that module ID
    Untrusted,   // the listener runs as another user
    Timeout,     // the deadline passed (e.g. a full backlog)
    Failed,
};

struct Listener;

// Connects to the endpoint of moduleId before the deadline. A stream that is
// to be given to WatchWritable is made for that listener (`watcher`); it may
// outlive the listener.
StreamPtr ConnectEndpoint(int moduleId, Deadline deadline, ConnectError& error, Listener* watcher = nullptr) noexcept;

// A deadline that has always passed: an operation given it tries once and does
// not wait. Deadline::max(), at the other end, waits without a limit.
constexpr Deadline kNoWait = Deadline::min();

// The most parts one WriteSome takes.
constexpr std::size_t kMaxWriteParts = 8;

// Writes the parts in order, as one gathered write where the OS allows, until
// all went out (Ok) or the deadline passed (Timeout); `written` tells how many
// bytes went out, also when the deadline passed first or the stream failed.
// With kNoWait it writes what the stream takes now. More than kMaxWriteParts
// parts: Failed, with nothing written.
//
// Bytes counted as written are the stream's: they reach the peer in order,
// ahead of any later write, unless the stream fails. A write that stops on a
// full stream may leave some of them on their way: in the socket's buffer, or,
// written on the thread that watches the stream (WatchWritable: the delivery
// thread), a last part that a pipe carries on with by itself, its end telling
// that the stream is writable again. A later write waits for those first, within its own
// deadline, and a write of no parts waits for them alone: one before closing
// keeps a close from dropping them.
IoStatus WriteSome(Stream& stream, const ConstBuffer* parts, std::size_t count, std::size_t& written,
                   Deadline deadline) noexcept;

// Reads at most cap bytes, waiting until the deadline for the first of them.
// With a deadline passed (kNoWait) it reads what the stream holds now, Timeout
// when that is nothing. A cap of 0 is Failed at once, the stream untouched.
IoStatus ReadSome(Stream& stream, void* buffer, std::size_t cap, std::size_t& got, Deadline deadline) noexcept;

// A listening endpoint and the streams it accepted, driven by one delivery
// thread. Destroying it closes every stream still in it as CloseInbound does:
// the buffers armed on them may go once it is destroyed.
struct ListenerCloser {
    void operator()(Listener* listener) const noexcept;
};
using ListenerPtr = std::unique_ptr<Listener, ListenerCloser>;

enum class ListenError {
    None,
    InUse,         // another live process listens on this module ID
    BadDirectory,  // the per-user endpoint directory is missing, foreign or too open
    Failed,
};

// What a failed listen concerned and why, for the message of the exception
// that reports it.
struct ListenDetail {
    int systemError = 0;  // errno (POSIX) that goes with text; 0 when none does
    std::string text;     // the endpoint or directory and what is wrong with it
};

// Listens on the endpoint of moduleId, replacing one left by a dead process.
// On failure, detail (when given) says where and why.
ListenerPtr ListenEndpoint(int moduleId, ListenError& error, ListenDetail* detail = nullptr) noexcept;

// The name of moduleId's endpoint as the OS knows it: the socket's path
// (POSIX) or the path of the file that names the listener's pipe (Windows,
// UTF-8); empty without a usable runtime directory. For messages and
// diagnosis.
std::string EndpointName(int moduleId) noexcept;

// The ID of the process at the other end of a stream made by ConnectEndpoint;
// 0 when the OS does not say.
std::uint32_t PeerProcessId(Stream& stream) noexcept;

struct InboundEvent {
    enum class Kind {
        Accepted,     // a new trusted peer: `stream` is now owned by the listener
        Data,         // the read armed on `stream` got `bytes` bytes
        Closed,       // `stream` was closed by the peer or failed; drop it
        Woken,        // WakeListener was called, or WaitInbound's deadline passed
        Written,      // the write armed on `stream` took `bytes` bytes
        WriteFailed,  // the write armed on `stream` cannot go on (the peer stopped reading); what the
                      // peer sent before is still read, up to its Closed
        Writable,     // a stream given to WatchWritable can take bytes again, or failed
        Readable,     // a stream given to WatchReadable has bytes to read, or its peer hung up
        Rung,         // the doorbell given to WatchDoorbell for `stream` was rung
    };
    Kind kind = Kind::Woken;
    Stream* stream = nullptr;
    std::size_t bytes = 0;
};

// Arms one read of at most cap bytes (none for 0) into buffer on an accepted
// stream. The read is done inside WaitInbound, right before it returns the
// read's Data event (or Closed): the buffer must stay valid until then, or
// until CloseInbound returned, and holds the event's bytes until the next
// WaitInbound. So every stream may be armed on one shared buffer. Delivery
// thread only.
void ArmRead(Listener& listener, Stream& stream, void* buffer, std::size_t cap) noexcept;

// Starts one write of at most size bytes (none for 0) on an accepted stream
// without waiting for it. Its completion comes back from WaitInbound as Written (`bytes` may be
// fewer than size: arm the rest again), WriteFailed or Closed. The bytes must stay valid and
// unchanged until then, or until CloseInbound returned; at most one write is
// armed per stream. Delivery thread only.
void ArmWrite(Listener& listener, Stream& stream, const void* data, std::size_t size) noexcept;

// The most objects one HandObjects or TakeObjects call takes.
constexpr std::size_t kMaxHandedObjects = 3;

// A ring's region and doorbells go from the accepting side to the connector
// beside the connection's bytes. An object is a descriptor (POSIX) or a HANDLE
// (Windows) as std::intptr_t; a token names it to the peer in a frame.
//
// On an accepted stream: hands these objects to the peer for the next bytes
// that ArmWrite sends (the rest of the write armed now, if one is). POSIX:
// they ride on those bytes as one SCM_RIGHTS message, so they reach the peer
// with bytes no later than those of the next write, and each token is 0.
// Windows: each is duplicated into the peer's process (the pipe's client,
// never inheritable) and its token is its value there. The objects must stay
// open until that write's event came back, or until CloseInbound. False,
// with nothing handed, for more than kMaxHandedObjects or none, or when the
// peer's process cannot be reached. Delivery thread only.
bool HandObjects(Listener& listener, Stream& stream, const std::intptr_t* objects, std::size_t count,
                 std::uint64_t* tokens) noexcept;

// On a stream made by ConnectEndpoint, before asking the peer for objects:
// from now on its reads keep what the peer hands over with its bytes (POSIX:
// a read that does not expect them lets the system close them). Any thread.
void ExpectObjects(Stream& stream) noexcept;

// On a stream made by ConnectEndpoint: takes over the objects the peer named
// by `tokens`, in its order. POSIX: the descriptors that came with the bytes
// read since ExpectObjects (exactly count of them; every read keeps at most
// kMaxHandedObjects, beyond which it fails and the stream is unusable);
// Windows, the handles the peer duplicated into this process. On true the caller
// owns every objects[i] (Ring's SharedRegion and Doorbell take them over); on
// false nothing is taken and whatever was kept is closed. The reader of the
// stream only.
bool TakeObjects(Stream& stream, const std::uint64_t* tokens, std::size_t count, std::intptr_t* objects) noexcept;

// For outbound hand-offs: makes WaitInbound report Writable once `stream`,
// made by ConnectEndpoint for this listener, can take bytes again; once per
// call. A full stream is reported once the peer has taken what the writes of
// the watching thread left on their way (the socket's POLLOUT; on a pipe, the
// completion of the part it carries on with, through the listener's port),
// one whose peer closed or that failed as soon as that is known (its next
// write says which), any other at once. So Writable may come early (the
// stream was filled by another thread, or before a first watch, or a write
// stopped on it again meanwhile): the watching thread's next write then finds
// it full without waiting, and a watch after that write waits for the peer. The stream must
// stay open until Writable came back or UnwatchWritable was called. Delivery
// thread only.
void WatchWritable(Listener& listener, Stream& stream) noexcept;
// Ends that watch, and drops a Writable event of it not yet returned; a read
// watch of the same stream (WatchReadable) and its event stay.
void UnwatchWritable(Listener& listener, Stream& stream) noexcept;

// For an outbound stream that only posts, whose peer may still speak (a ring
// offer) or hang up while no request reads: makes WaitInbound report Readable
// once `stream`, made by ConnectEndpoint for this listener, has bytes to read,
// or its peer closed, or it failed; once per call. A read that does not wait
// (ReadSome with kNoWait) then says which. False when it cannot be watched
// (no memory; Windows: a stream not made for a listener): nothing is watched,
// and the stream is read only by requests, as before. The stream must stay
// open until Readable came back or UnwatchReadable was called. Delivery
// thread only.
bool WatchReadable(Listener& listener, Stream& stream) noexcept;
// The same for a stream whose peer only answers requests, which read those
// answers themselves: Readable once the peer hung up or the stream failed
// (POSIX: POLLRDHUP), and not for each answer where the platform can tell
// the two apart (Windows cannot: there it is WatchReadable).
bool WatchHangUp(Listener& listener, Stream& stream) noexcept;
void UnwatchReadable(Listener& listener, Stream& stream) noexcept;

// For a ring's consumer: makes WaitInbound report Rung for an accepted
// `stream` once `doorbell` (Ring::Doorbell::Waitable(): an eventfd, or an
// event's HANDLE) is signalled; once per call. Rung does not take the rings:
// the caller drains the doorbell. The doorbell must stay open until Rung came
// back, UnwatchDoorbell or CloseInbound. False when it cannot be watched (no
// memory): the caller does without the ring. Delivery thread only.
bool WatchDoorbell(Listener& listener, Stream& stream, std::intptr_t doorbell) noexcept;
void UnwatchDoorbell(Listener& listener, Stream& stream) noexcept;

// Blocks until a peer connects, an armed read or write completes, a watched
// stream is writable, the listener is woken or `until` passes (then Woken).
// Delivery thread only.
InboundEvent WaitInbound(Listener& listener, Deadline until = Deadline::max()) noexcept;

// WaitInbound for at most `nap` (tens of microseconds), then Woken. POSIX
// keeps a nap to the microsecond, where WaitInbound counts milliseconds. The
// Windows waits count milliseconds (or the system's timer ticks): a nap there
// would last a thousand times longer, so it is a look without a wait.
InboundEvent NapInbound(Listener& listener, std::chrono::microseconds nap) noexcept;

// Makes the current or next WaitInbound return Woken. Any thread.
void WakeListener(Listener& listener) noexcept;

// Closes an accepted stream and forgets it. What is armed on it is cancelled
// first, and the call returns only once those operations have ended: from then
// on nothing touches the buffers given to ArmRead and ArmWrite for it. The
// caller frees or reuses them after this call, never before. Delivery thread
// only.
void CloseInbound(Listener& listener, Stream& stream) noexcept;

}  // namespace VeltrosaIPC
