// What the files of the POSIX transport share: the objects behind the seam's
// Stream and Listener, and the helpers of more than one job.
//
// Unix domain stream sockets in the per-user runtime directory. The endpoint
// of module M is <dir>/ipc-<M in lowercase hex>.sock. Its listener holds an
// exclusive flock on <dir>/ipc-<M>.lock for as long as it lives; the lock, not
// the socket file, says whether a live listener exists. So a socket file left
// by a killed process is simply replaced, and a second listener is refused.
// The lock file is never removed: removing it would let two processes lock two
// different files of the same name.
//
// Every descriptor here is a ProcessLife::Descriptor: a child forked without
// exec closes them at the fork.
#pragma once

#include "process_life.h"
#include "transport.h"

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/un.h>

namespace VeltrosaIPC {

struct Stream {
    ProcessLife::Descriptor fd;
    // Outbound streams block on reads, bounded by SO_RCVTIMEO (its value in
    // milliseconds, -1 until set); writes never block (MSG_DONTWAIT).
    bool blocking = false;
    long long receiveTimeoutMs = -1;
    // An armed read of an accepted stream, done by WaitInbound right before it
    // returns its event.
    void* readBuffer = nullptr;
    std::size_t readCap = 0;
    bool armed = false;
    bool queued = false;  // in the listener's ready list
    bool full = false;    // the last read filled its buffer: more is likely there
    // An armed write that the socket did not take at once.
    const void* writeData = nullptr;
    std::size_t writeSize = 0;
    bool writing = false;
    // Descriptors that ride on the next bytes sent (HandObjects).
    int attached[kMaxHandedObjects] = {};
    std::size_t attachedCount = 0;
    // Outbound: descriptors that came with the bytes read once they are
    // expected (ExpectObjects, TakeObjects).
    std::atomic<bool> expectsObjects{false};
    ProcessLife::Descriptor received[kMaxHandedObjects];
    std::size_t receivedCount = 0;
    // Outbound, watched for reads: what poll waits for (WatchReadable, WatchHangUp).
    short readWatch = 0;
    // Accepted: the ring doorbell polled for it (WatchDoorbell), or -1.
    int doorbell = -1;
};

struct Listener {
    // The lock is declared first, so that it is closed last.
    ProcessLife::Descriptor lockFd;
    ProcessLife::Descriptor listenFd;
    ProcessLife::Descriptor wakeFd;
    std::string socketPath;
    std::vector<StreamPtr> streams;
    std::deque<InboundEvent> pending;  // events complete already
    // Streams to read from now, one at a time, each right before its event is
    // handled: so the handlers of one stream never wait for the reads of all
    // the others. A stream whose read filled its buffer is tried again in the
    // next round without asking poll first.
    std::deque<Stream*> ready;
    std::vector<Stream*> again;
    // The wake-up, the listening socket (-1 while accepts pause), then the
    // streams of `polled`, then those of `watched`, then those of `readWatched`,
    // then the doorbells of `rung`.
    std::vector<pollfd> pollSet;
    std::vector<Stream*> polled;
    std::vector<Stream*> watched;      // outbound streams waiting to be writable
    std::vector<Stream*> readWatched;  // outbound streams waiting for bytes or a hang-up
    std::vector<Stream*> rung;         // accepted streams whose doorbell is watched
    // Out of descriptors: stop accepting for a moment instead of spinning on a
    // listening socket that stays readable.
    Clock::time_point acceptPausedUntil{};

    Listener() = default;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();  // listen_posix.cpp
};

namespace Detail {

// Milliseconds for poll until the deadline, rounded up; -1 (no limit) for
// Deadline::max().
int MillisecondsUntil(Deadline deadline) noexcept;

// The seam's words for an errno of a read or a write, and of a connect.
IoStatus StatusOfError(int code) noexcept;
ConnectError ConnectErrorOf(int code) noexcept;

enum class WaitResult { Ready, Timeout, Failed };

// Polls one descriptor for events until the deadline.
WaitResult WaitFor(int fd, short events, Deadline deadline) noexcept;

// <directory>/ipc-<module ID in hex>, to which the endpoint's files add
// .sock and .lock.
std::string EndpointBase(const std::string& directory, int moduleId);
bool MakeAddress(const std::string& path, sockaddr_un& address) noexcept;

// Same user, or root (as sd-bus allows).
bool IsTrustedPeer(int fd) noexcept;

// The accepts of one wake: trusted peers become Accepted events, others are
// closed at once.
void AcceptPending(Listener& listener) noexcept;

}  // namespace Detail
}  // namespace VeltrosaIPC
