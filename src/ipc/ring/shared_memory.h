// The platform seam of the shared-memory ring: a region of memory shared with
// one peer process, and a doorbell that wakes the peer's waiting side, each
// made by one side and handed to the other. One file per job on each
// platform: region_*.cpp, doorbell_*.cpp, handoff_*.cpp.
//
//   POSIX    region: a memfd sealed against resizing (F_SEAL_SHRINK,
//            F_SEAL_GROW, F_SEAL_SEAL), mapped MADV_DONTFORK; doorbell: a
//            non-blocking eventfd counter; both handed over as descriptors
//            with SCM_RIGHTS on a connected Unix domain socket.
//   Windows  region: a pagefile-backed section committed when made
//            (SEC_COMMIT); doorbell: an auto-reset event; both duplicated
//            into the peer process, whose handle the caller holds, and named
//            to the peer by their value there (the token), in a frame.
//
// Nothing is inherited by a child: descriptors are close-on-exec and in the
// library's descriptor table (closed in a child forked without exec), the
// mapping is not copied into such a child, and no handle is inheritable.
//
// A region taken from the peer is checked before it is mapped, so that the
// peer cannot make any later access fault (SIGBUS on a file shrunk under
// the mapping, or an access violation on an uncommitted page).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#if !defined(_WIN32)
#  include "process_life.h"
#endif

namespace VeltrosaIPC {
namespace Ring {

using Deadline = std::chrono::steady_clock::time_point;

enum class SeamError {
    None,
    Refused,  // what the peer handed over is not what it must be; drop the connection
    Timeout,  // the deadline passed first
    Failed,   // the system said no (out of memory, descriptors, handles...)
};

// Where an object is handed to, or taken from.
struct PeerLink {
#if defined(_WIN32)
    void* process = nullptr;  // the peer process, opened with PROCESS_DUP_HANDLE
#else
    int socket = -1;  // a connected Unix domain socket to the peer, not read by anyone else meanwhile
#endif
};

// What the peer must be told out of band to take an object over: the value of
// its handle in the peer process (Windows); 0 on POSIX, where the descriptor
// travels on the socket itself.
using Token = std::uint64_t;

class SharedRegion {
public:
    SharedRegion() noexcept = default;
    ~SharedRegion();
    SharedRegion(SharedRegion&& other) noexcept;
    SharedRegion& operator=(SharedRegion&& other) noexcept;
    SharedRegion(const SharedRegion&) = delete;
    SharedRegion& operator=(const SharedRegion&) = delete;

    // Makes a zeroed region of size bytes, of fixed size, and maps it.
    static SharedRegion Create(std::size_t size, SeamError& error) noexcept;

    // Gives the peer its own reference to the region.
    bool HandTo(const PeerLink& peer, Token& token, Deadline deadline, SeamError& error) const noexcept;

    // Takes the region the peer handed over, checks that it is one of
    // exactly size bytes that cannot change size (POSIX: sealed; Windows:
    // committed), and only then maps it. Refused when it is not.
    static SharedRegion Adopt(const PeerLink& peer, Token token, std::size_t size, Deadline deadline,
                              SeamError& error) noexcept;
    // The same for a region the transport took over already (TakeObjects):
    // a descriptor in the library's table, or a handle; owned from now on,
    // closed when refused.
    static SharedRegion Adopt(std::intptr_t object, std::size_t size, SeamError& error) noexcept;

    // The memfd or the section's HANDLE, for a hand-over beside a stream's
    // bytes (HandObjects).
    std::intptr_t Object() const noexcept;
    // Closes that object once the peer holds its own: the mapping keeps the
    // memory, and a process with a ring per peer needs one descriptor fewer
    // for each (its descriptor table grows less often, and each growth can
    // stall a thread of a multithreaded process for tens of milliseconds).
    // The region can no longer be handed over.
    void CloseObject() noexcept;
    // Gives the pages of bytes [from, from + bytes) of the mapping their
    // memory now (POSIX: allocated and zeroed, the page table filled) instead
    // of at their first write, a fault every 4 KiB of records. The contents
    // stay as they are; the peer may write meanwhile.
    void Populate(std::size_t from, std::size_t bytes) noexcept;
    void* Base() const noexcept { return base_; }
    std::size_t size() const noexcept { return size_; }
    explicit operator bool() const noexcept { return base_ != nullptr; }

private:
    void Release() noexcept;

    void* base_ = nullptr;
    std::size_t size_ = 0;
#if defined(_WIN32)
    void* section_ = nullptr;
#else
    ProcessLife::Descriptor memfd_;
    unsigned generation_ = 0;  // the fork generation it was mapped in
#endif
};

class Doorbell {
public:
    Doorbell() noexcept = default;
    ~Doorbell();
    Doorbell(Doorbell&& other) noexcept;
    Doorbell& operator=(Doorbell&& other) noexcept;
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    static Doorbell Create(SeamError& error) noexcept;
    bool HandTo(const PeerLink& peer, Token& token, Deadline deadline, SeamError& error) const noexcept;
    // Takes the doorbell the peer handed over (made non-blocking on POSIX, so
    // that whatever the peer passed, ringing it never waits).
    static Doorbell Adopt(const PeerLink& peer, Token token, Deadline deadline, SeamError& error) noexcept;
    static Doorbell Adopt(std::intptr_t object, SeamError& error) noexcept;

    // Rings it: a wait now or later ends. Rings before the wait takes them
    // count as one. False only when the system refused.
    bool Ring() noexcept;

    enum class WaitEnd { Rung, Timeout, Failed };
    // Waits until it was rung or the deadline passed, and takes the rings.
    WaitEnd Wait(Deadline deadline) noexcept;

    // What a thread that waits on more than this doorbell waits on: the
    // eventfd, readable once rung (POSIX), or the event's HANDLE (Windows).
    std::intptr_t Waitable() const noexcept;
    // Takes the rings after Waitable() said there are some (POSIX: reads the
    // counter to zero; Windows: the wait that saw the event reset it). True
    // when there were some.
    bool Drain() noexcept;

    explicit operator bool() const noexcept;

private:
    void Release() noexcept;

#if defined(_WIN32)
    void* event_ = nullptr;
#else
    ProcessLife::Descriptor eventfd_;
#endif
};

namespace Detail {
// handoff_*.cpp: one OS object given to the peer, or taken from it.
#if defined(_WIN32)
bool HandOver(void* object, const PeerLink& peer, Token& token, SeamError& error) noexcept;
void* TakeOver(Token token, SeamError& error) noexcept;
#else
bool HandOver(int descriptor, const PeerLink& peer, Deadline deadline, SeamError& error) noexcept;
ProcessLife::Descriptor TakeOver(const PeerLink& peer, Deadline deadline, SeamError& error) noexcept;
#endif
}  // namespace Detail

}  // namespace Ring
}  // namespace VeltrosaIPC
