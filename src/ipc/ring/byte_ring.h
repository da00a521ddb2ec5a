// A single-producer single-consumer ring of variable-length records in a
// region of memory shared with one peer process, which may write anything
// into any byte of it at any moment.
//
// Region layout (every offset fixed, little-endian, the same on both platforms):
//
//   offset size
//        0  128 header         magic, version, capacity: set by the creator
//                              before the peer sees the region, read once
//                              by each side when it attaches
//      128  128 head           bytes ever written: the producer's
//      256  128 tail           bytes ever read: the consumer's
//      384  128 flags          consumerSleeps (384), producerWaits (388):
//                              set by the side that sleeps, taken by the
//                              side that rings; consumerGone (392): set
//                              once by the consumer that reads no more
//      512    - data           capacity bytes, a power of two
//
// Each word its own 128 bytes (the adjacent-line prefetcher fetches pairs of
// lines): a position is stored for every record, and a flag that shared its
// line would cost the other side, which loads the flag after every record,
// a cache miss each time.
//
// Positions are 64-bit byte counts that only grow; a position's offset in the
// data is the count modulo the capacity. Every record starts on an 8-byte
// boundary with an 8-byte header:
//
//        0    4 length   body bytes that follow the header
//        4    1 kind     RecordKind
//        5    3 zero
//        8      body, then zero to seven bytes up to the next boundary
//
// A record never crosses the end of the data: when the next one does not fit
// before it, a Padding record fills exactly the rest. A body larger than the
// producer's largest record goes in fragments, First, Middle..., Last.
//
// Trust: each side keeps its own position (and everything it concluded from
// the peer's) in its own memory, and publishes it in its line only for the
// peer to read. What the peer published, and each record header, is read once
// into a local and checked before it is used; a body is copied out before
// anyone looks at it. A failed check leaves the ring Broken for good: the
// peer is faulty or hostile, and the connection must go (never resynchronise).
//
// Each side sleeps on a doorbell of its own, which the other side rings only
// when told to. Neither side fences what it publishes, so a side that
// announced its sleep trusts it only kRecheckAfter later (the argument is in
// byte_ring.cpp):
//   producer  r = put(...); if r.wakeConsumer, ring the consumer's doorbell;
//             on Full: if PrepareToWait(), wait on ours, at most
//             kRecheckAfter if the flag is new, else with a limit; put again;
//             StopWaiting() once done.
//   consumer  r = read(out); if r.wakeProducer, ring the producer's doorbell;
//             on Empty: if PrepareToSleep(), wait on ours at most
//             kRecheckAfter; then, unless woken, if Pending() read again,
//             else wait (with a limit); StopSleeping(); read again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace VeltrosaIPC {
namespace Ring {

// The region is shared between processes: its atomics must be lock-free, so
// that they hold no process-local lock and work across address spaces.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "64-bit atomics must be lock-free");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "32-bit atomics must be lock-free");

constexpr std::uint32_t kRingMagic = 0x474E5256;  // "VRNG" in the region's first bytes
constexpr std::uint32_t kRingVersion = 1;
constexpr std::size_t kRingHeadOffset = 128;
constexpr std::size_t kRingTailOffset = 256;
constexpr std::size_t kRingFlagsOffset = 384;
constexpr std::size_t kRingDataOffset = 512;
constexpr std::size_t kRecordAlign = 8;
constexpr std::size_t kRecordHeaderSize = 8;
constexpr std::size_t kMinCapacity = 4096;
constexpr std::size_t kMaxCapacity = std::size_t{1} << 30;
constexpr std::size_t kDefaultFragment = 64 * 1024;  // record and header, when the body is split
// How long a side that announced its sleep waits before it looks again: far
// longer than a store of the other side takes to become visible, and the
// granularity of the waits (poll and the Windows waits count milliseconds).
constexpr std::chrono::milliseconds kRecheckAfter{1};

enum class RecordKind : std::uint8_t {
    Whole = 1,    // a body in one record
    First = 2,    // the first fragment of a body
    Middle = 3,   // a fragment between First and Last
    Last = 4,     // the last fragment: the body is complete
    Padding = 5,  // fills the data up to its end; no body
};

// The bytes a region of this capacity takes.
constexpr std::size_t RegionSize(std::size_t capacity) noexcept
{
    return kRingDataOffset + capacity;
}

// The bytes a record with a body of `length` takes, header and alignment included.
constexpr std::uint64_t RecordSize(std::uint64_t length) noexcept
{
    return (kRecordHeaderSize + length + kRecordAlign - 1) & ~std::uint64_t{kRecordAlign - 1};
}

// A power of two within [kMinCapacity, kMaxCapacity].
constexpr bool ValidCapacity(std::uint64_t capacity) noexcept
{
    return capacity >= kMinCapacity && capacity <= kMaxCapacity && (capacity & (capacity - 1)) == 0;
}

struct RingControl;  // the first kRingDataOffset bytes of the region

// The region as one side sees it: where it is and the capacity it was checked
// to have. Copies of it name the same region; it owns nothing.
class RingView {
public:
    RingView() noexcept = default;

    // Lays a fresh ring over base (size bytes, zeroed or not, suitably aligned
    // for 64-bit atomics) with the given capacity, before any peer can see it.
    // False when capacity is not valid or size is not RegionSize(capacity).
    static bool Format(void* base, std::size_t size, std::size_t capacity, RingView& view) noexcept;

    // Checks the header of a region the peer made, read once: magic, version
    // and a capacity that fills exactly size bytes. False when it does not.
    static bool Attach(void* base, std::size_t size, RingView& view) noexcept;

    bool Valid() const noexcept { return control_ != nullptr; }
    std::size_t Capacity() const noexcept { return capacity_; }

    RingControl* Control() const noexcept { return control_; }
    unsigned char* data() const noexcept { return data_; }

private:
    RingControl* control_ = nullptr;
    unsigned char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// The consumer's word that it reads the ring no more (its connection went):
// the producer's next put finds the ring Broken, where it would otherwise put
// records that nobody reads until it sees the hang-up of the connection.
void MarkConsumerGone(const RingView& view) noexcept;

// The writing side. One thread at a time.
class RingProducer {
public:
    enum class Status {
        Done,      // the whole body is in the ring
        Full,      // not all of it fits now: call again with the same body and `done`
        TooLarge,  // the body is larger than the agreed limit; nothing was written
        Broken,    // the consumer published an impossible position or went; drop the connection
    };
    struct Result {
        Status status;
        bool wakeConsumer;  // the consumer said it sleeps: ring its doorbell
    };

    // maxRecordBody: the largest body of one record; larger bodies go in
    // fragments of this size. 0: a quarter of the capacity or kDefaultFragment,
    // whichever is less, less the header.
    // maxBody: the largest body the consumer takes (the agreed limit).
    RingProducer(RingView view, std::size_t maxBody, std::size_t maxRecordBody = 0) noexcept;

    // Writes body[done, size) as far as it goes and publishes it. A body that
    // takes one record goes in whole or not at all; a larger one goes in as
    // many fragments as fit, `done` telling how far it got. Until it is Done
    // the next call must pass the same body and `done`.
    Result Put(const void* body, std::size_t size, std::size_t& done) noexcept;
    // The same for a body given in pieces (a frame's header and its data),
    // copied into the ring without being put together first.
    struct Piece {
        const void* data;
        std::size_t size;
    };
    static constexpr std::size_t kMaxPieces = 4;
    Result Put(const Piece* pieces, std::size_t count, std::size_t& done) noexcept;

    // Before waiting for space after Full: announces the wait, then looks
    // again. True: sleep (the consumer will ring); false: space came, call put.
    bool PrepareToWait() noexcept;
    // After the wait, woken or not.
    void StopWaiting() noexcept;

    bool Broken() const noexcept { return broken_; }
    // The largest body that goes in one record, unfragmented.
    std::size_t LargestWhole() const noexcept { return maxRecordBody_; }
    // Bytes ever written, and the ring's capacity.
    std::uint64_t Written() const noexcept { return head_; }
    std::size_t Capacity() const noexcept { return view_.Capacity(); }

private:
    bool RefreshTail() noexcept;
    bool Fits(std::uint64_t bytes) noexcept;
    void WriteRecord(RecordKind kind, const Piece* pieces, std::size_t count, std::size_t from,
                     std::size_t length) noexcept;
    bool PublishHead() noexcept;
    void FetchAhead() noexcept;

    RingView view_;
    std::size_t maxBody_;
    std::size_t maxRecordBody_;
    std::uint64_t head_ = 0;        // ours: bytes written
    std::uint64_t knownTail_ = 0;   // the consumer's position as last checked
    std::uint64_t fetchedTo_ = 0;   // the lines up to here were asked for (FetchAhead)
    bool published_ = true;         // head_ is in the region
    bool fragmenting_ = false;      // a body is half written
    std::size_t fragmentDone_ = 0;  // how much of it
    bool broken_ = false;
};

// The reading side. One thread at a time.
class RingConsumer {
public:
    enum class Status {
        Body,    // out holds one whole body
        Empty,   // nothing (more) now: PrepareToSleep, then wait on the doorbell
        Broken,  // the producer wrote something impossible; drop the connection
    };
    struct Result {
        Status status;
        bool wakeProducer;  // the producer waits for space: ring its doorbell
    };

    // The size a body in fragments announces in its first fragment (the
    // caller knows what the bodies hold), given the bytes copied out of it;
    // 0 when it announces none.
    using AnnouncedSize = std::size_t (*)(const unsigned char* first, std::size_t length) noexcept;

    // maxBody: the largest body taken whole or reassembled; a larger one is Broken.
    // announced: tells how much room to make for a body at its first fragment.
    RingConsumer(RingView view, std::size_t maxBody, AnnouncedSize announced = nullptr) noexcept;

    // Takes the next whole body into out (resized to it, its bytes copied out
    // of the region). A body in fragments is put together in out as they
    // come, so the same out must be passed until it is whole; out grows once,
    // to the size the first fragment announces, when it has no room for it.
    // out's capacity never grows past maxBody + 1: the one byte more is room
    // for the caller to end a body with without growing it. Throws
    // std::bad_alloc when a record cannot be copied out: it stays in the ring
    // for the next read.
    Result Read(std::vector<unsigned char>& out);

    // Before sleeping on the doorbell after Empty: announces the sleep, then
    // looks again. True: sleep (kRecheckAfter, then Pending); false: a
    // record came, call read.
    bool PrepareToSleep() noexcept;
    // A fresh look while asleep: true when a record came (or the ring broke):
    // call read.
    bool Pending() noexcept;
    // After the wait, woken or not.
    void StopSleeping() noexcept;

    bool Broken() const noexcept { return broken_; }

private:
    bool RefreshHead() noexcept;
    bool PublishTail() noexcept;
    Result Fail() noexcept;
    void MakeRoom(std::vector<unsigned char>& out, std::size_t wanted) const;

    RingView view_;
    std::size_t maxBody_;
    AnnouncedSize announced_;
    std::uint64_t tail_ = 0;           // ours: bytes read
    std::uint64_t knownHead_ = 0;      // the producer's position as last checked
    std::uint64_t publishedTail_ = 0;  // what the region holds of tail_
    bool pendingWake_ = false;         // taken from the flag by a read that threw
    bool sleeping_ = false;            // our flag may be set: PrepareToSleep said sleep
    bool assembling_ = false;          // a First came, its Last not yet
    bool broken_ = false;
};

}  // namespace Ring
}  // namespace VeltrosaIPC
