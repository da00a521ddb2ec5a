// The ring's two sides. Why no wake-up is lost, though neither side fences
// a record it publishes:
//
// The consumer sleeps only after storing consumerSleeps = 1 and then loading
// head and finding nothing new; the producer rings only after storing head
// and then loading (and clearing) consumerSleeps and finding 1. That is the
// store-buffering pattern: with both pairs ordered store-before-load, one of
// the two loads sees the other's store. The consumer's pair is (a seq_cst
// store, then a seq_cst load: one locked instruction per sleep on x86-64).
// The producer's is not: a fence there, once per record, waited each time
// for the record's lines to come back from the consumer, which had just read
// the line before, and made a 16-byte post two to three times slower.
// Without it the producer's load of the flag may pass its store of head, so
// both may miss each other: the producer sees 0 and does not ring while its
// head store is still on its way, and the consumer loads the old head and
// sleeps. That store is on its way for nanoseconds, not longer (a store
// leaves the core's buffer in bounded time; an interrupt or a preemption
// drains it), and certainly not for kRecheckAfter. So a side that announced
// its sleep does not sleep without limit at once: it waits at most
// kRecheckAfter, then looks again; only what it finds then decides. A store
// that missed the first look is seen by the second; a store after it sees the
// flag that has stood since (the producer's load is ordered after everything
// the consumer made visible before its second look). The cost is one more
// wake-up at the end of each burst, not one per record.
//
// The doorbell keeps a ring until it is drained, and the consumer drains it
// before it reads the ring again, so a ring that arrives between the wake-up
// and the next sleep is not lost either: at worst it wakes the consumer once
// for nothing. Whoever takes the flag from 1 to 0 (the producer's exchange,
// or the consumer itself on waking) makes a later ring wait for a new 1, so
// that a burst of records costs one ring per sleep, not one per record.
//
// The producer waiting for space is the same pattern the other way round:
// producerWaits against tail, the consumer's store of tail not fenced.
//
// The data needs only release and acquire: a record's bytes are written
// before head is stored (release) and read after head is loaded (acquire),
// and overwritten only after the consumer's tail (stored with release after
// it copied them out) says so.
#include "byte_ring.h"

#include "ring_copy.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#  error "the ring's record headers are read as little-endian words"
#endif

namespace VeltrosaIPC {
namespace Ring {

// The region's first kRingDataOffset bytes, as byte_ring.h lays them out.
struct alignas(128) HeaderLine {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint64_t capacity;
};
struct alignas(128) PositionLine {
    std::atomic<std::uint64_t> position;
};
struct alignas(128) FlagsLine {
    std::atomic<std::uint32_t> consumerSleeps;
    std::atomic<std::uint32_t> producerWaits;
    std::atomic<std::uint32_t> consumerGone;
};
struct RingControl {
    HeaderLine header;
    PositionLine head;
    PositionLine tail;
    FlagsLine flags;
};
static_assert(sizeof(RingControl) == kRingDataOffset, "the control lines precede the data");
static_assert(sizeof(HeaderLine) == kRingHeadOffset && 2 * sizeof(PositionLine) == kRingFlagsOffset - kRingHeadOffset,
              "the layout of byte_ring.h");

namespace {

constexpr std::size_t kRegionAlign = alignof(RingControl);
// How far ahead of head the producer fetches the lines it writes next, and
// how many it asks for after one record at most (a larger record goes on
// with lines not asked for; the streams of memcpy fetch those).
constexpr std::uint64_t kPrefetchAhead = 512;
constexpr std::uint64_t kLine = 64;
constexpr unsigned kFetchesPerRecord = 4;

bool Aligned(const void* base) noexcept
{
    return reinterpret_cast<std::uintptr_t>(base) % kRegionAlign == 0;
}

// One record header, read once from the region (a volatile load: exactly one
// read, never repeated by the compiler after the checks).
struct RecordHeader {
    std::uint32_t length;
    std::uint8_t kind;
    std::uint32_t zero;  // bytes 5..7
};

RecordHeader ReadHeader(const unsigned char* at) noexcept
{
    const std::uint64_t word = *reinterpret_cast<const volatile std::uint64_t*>(at);
    return RecordHeader{static_cast<std::uint32_t>(word), static_cast<std::uint8_t>(word >> 32),
                        static_cast<std::uint32_t>(word >> 40)};
}

void WriteHeader(unsigned char* at, RecordKind kind, std::size_t length) noexcept
{
    const std::uint64_t word = static_cast<std::uint64_t>(length) | (static_cast<std::uint64_t>(kind) << 32);
    std::memcpy(at, &word, sizeof word);
}

// Takes a wake-up request: true when the flag was set, and clears it. The
// load is a plain one: it costs nothing while the other side is awake.
bool TakeFlag(std::atomic<std::uint32_t>& flag) noexcept
{
    return flag.load(std::memory_order_relaxed) != 0 && flag.exchange(0, std::memory_order_seq_cst) != 0;
}

}  // namespace

bool RingView::Format(void* base, std::size_t size, std::size_t capacity, RingView& view) noexcept
{
    if (base == nullptr || !Aligned(base) || !ValidCapacity(capacity) || size != RegionSize(capacity)) {
        return false;
    }
    auto* control = ::new (base) RingControl{};
    control->header.magic = kRingMagic;
    control->header.version = kRingVersion;
    control->header.capacity = capacity;
    view.control_ = control;
    view.data_ = static_cast<unsigned char*>(base) + kRingDataOffset;
    view.capacity_ = capacity;
    return true;
}

bool RingView::Attach(void* base, std::size_t size, RingView& view) noexcept
{
    if (base == nullptr || !Aligned(base) || size < kRingDataOffset) {
        return false;
    }
    HeaderLine header;
    std::memcpy(&header, base, sizeof header);  // once; the peer may change it later, we never look again
    if (header.magic != kRingMagic || header.version != kRingVersion || !ValidCapacity(header.capacity) ||
        RegionSize(static_cast<std::size_t>(header.capacity)) != size) {
        return false;
    }
    view.control_ = static_cast<RingControl*>(base);
    view.data_ = static_cast<unsigned char*>(base) + kRingDataOffset;
    view.capacity_ = static_cast<std::size_t>(header.capacity);
    return true;
}

void MarkConsumerGone(const RingView& view) noexcept
{
    if (view.Valid()) {
        view.Control()->flags.consumerGone.store(1, std::memory_order_release);
    }
}

// ---------------------------------------------------------------- producer

RingProducer::RingProducer(RingView view, std::size_t maxBody, std::size_t maxRecordBody) noexcept
    : view_(view), maxBody_(maxBody), maxRecordBody_(0), broken_(!view.Valid())
{
    if (view.Valid()) {
        const std::size_t largest = view.Capacity() - kRecordHeaderSize;
        // Fragments of at most 64 KiB: the consumer copies one out while the
        // producer writes the next (ring_bench: a 1 MiB body through a 1 MiB
        // ring went a third faster than in fragments of a quarter of it).
        const std::size_t fragment = std::min<std::size_t>(view.Capacity() / 4, kDefaultFragment);
        maxRecordBody_ = maxRecordBody == 0 ? fragment - kRecordHeaderSize : maxRecordBody;
        maxRecordBody_ = std::min(maxRecordBody_, largest);
    }
}

// Loads the consumer's published position once and checks it: it never goes
// back, never passes what we wrote and stays on a record boundary.
bool RingProducer::RefreshTail() noexcept
{
    const std::uint64_t tail = view_.Control()->tail.position.load(std::memory_order_seq_cst);
    if (tail < knownTail_ || tail > head_ || tail % kRecordAlign != 0) {
        broken_ = true;
        return false;
    }
    knownTail_ = tail;
    return true;
}

// True when `bytes` more fit at head_, looking at the consumer's position
// again only when the one we know says they do not.
bool RingProducer::Fits(std::uint64_t bytes) noexcept
{
    if (view_.Capacity() - (head_ - knownTail_) >= bytes) {
        return true;
    }
    return RefreshTail() && view_.Capacity() - (head_ - knownTail_) >= bytes;
}

// A record of body bytes [from, from + length) of the pieces.
void RingProducer::WriteRecord(RecordKind kind, const Piece* pieces, std::size_t count, std::size_t from,
                               std::size_t length) noexcept
{
    unsigned char* at = view_.data() + (head_ & (view_.Capacity() - 1));
    WriteHeader(at, kind, length);
    unsigned char* to = at + kRecordHeaderSize;
    std::size_t left = length;
    for (std::size_t i = 0; i < count && left != 0; ++i) {
        if (from >= pieces[i].size) {
            from -= pieces[i].size;
            continue;
        }
        const std::size_t n = std::min(pieces[i].size - from, left);
        CopyIntoRegion(to, static_cast<const unsigned char*>(pieces[i].data) + from, n);
        to += n;
        left -= n;
        from = 0;
    }
    head_ += RecordSize(length);
    published_ = false;
    // Not after a large record: the next is likely another that bypasses the
    // caches.
    if (length < kStreamingCopyFrom) {
        FetchAhead();
    }
}

// The lines the next records go to were last read by the consumer: each is
// asked for once, kPrefetchAhead before head reaches it, so that it is ours
// by the time it is written (ring_copy.h says why that matters).
void RingProducer::FetchAhead() noexcept
{
    const std::uint64_t until = head_ + kPrefetchAhead;
    std::uint64_t line = std::max(fetchedTo_, head_ & ~std::uint64_t{kLine - 1});
    for (unsigned n = 0; line < until && n < kFetchesPerRecord; ++n, line += kLine) {
        PrefetchForWriting(view_.data() + (line & (view_.Capacity() - 1)));
    }
    fetchedTo_ = line;
}

// Gives what was written to the consumer; true when it sleeps.
bool RingProducer::PublishHead() noexcept
{
    if (published_) {
        return false;
    }
    auto& control = *view_.Control();
    control.head.position.store(head_, std::memory_order_release);  // no fence: see the top of this file
    published_ = true;
    return TakeFlag(control.flags.consumerSleeps);
}

RingProducer::Result RingProducer::Put(const void* body, std::size_t size, std::size_t& done) noexcept
{
    const Piece piece{body, size};
    return Put(&piece, 1, done);
}

RingProducer::Result RingProducer::Put(const Piece* pieces, std::size_t count, std::size_t& done) noexcept
{
    // A plain load of the line the flag load below reads anyway.
    if (!broken_ && view_.Control()->flags.consumerGone.load(std::memory_order_relaxed) != 0) {
        broken_ = true;
    }
    if (broken_) {
        return Result{Status::Broken, false};
    }
    std::size_t size = 0;
    for (std::size_t i = 0; i < count; ++i) {
        size += pieces[i].size;
    }
    if (count > kMaxPieces || (!fragmenting_ && size > maxBody_)) {
        return Result{Status::TooLarge, false};
    }
    const bool whole = !fragmenting_ && size <= maxRecordBody_;
    bool wake = false;
    for (;;) {
        const std::size_t length = whole ? size : std::min(size - fragmentDone_, maxRecordBody_);
        const std::uint64_t need = RecordSize(length);
        const std::uint64_t contiguous = view_.Capacity() - (head_ & (view_.Capacity() - 1));
        if (need > contiguous) {
            // Pad to the end first; the record then starts the data again.
            if (!Fits(contiguous)) {
                break;
            }
            unsigned char* at = view_.data() + (head_ & (view_.Capacity() - 1));
            WriteHeader(at, RecordKind::Padding, static_cast<std::size_t>(contiguous) - kRecordHeaderSize);
            head_ += contiguous;
            published_ = false;
        }
        if (!Fits(need)) {
            break;
        }
        if (whole) {
            WriteRecord(RecordKind::Whole, pieces, count, 0, size);
            done = size;
            wake = PublishHead() || wake;
            return Result{Status::Done, wake};
        }
        const bool first = fragmentDone_ == 0;
        const bool last = fragmentDone_ + length == size;
        WriteRecord(first  ? RecordKind::First
                    : last ? RecordKind::Last
                           : RecordKind::Middle,
                    pieces, count, fragmentDone_, length);
        fragmenting_ = !last;
        fragmentDone_ = last ? 0 : fragmentDone_ + length;
        // Each fragment goes to the consumer at once, so that it copies one
        // out while we write the next.
        wake = PublishHead() || wake;
        if (last) {
            done = size;
            return Result{Status::Done, wake};
        }
    }
    done = fragmentDone_;
    wake = PublishHead() || wake;
    return Result{broken_ ? Status::Broken : Status::Full, wake};
}

bool RingProducer::PrepareToWait() noexcept
{
    if (broken_) {
        return false;
    }
    auto& control = *view_.Control();
    control.flags.producerWaits.store(1, std::memory_order_seq_cst);
    const std::uint64_t before = knownTail_;
    if (!RefreshTail() || knownTail_ != before) {
        control.flags.producerWaits.store(0, std::memory_order_relaxed);
        return false;  // space came (or the ring broke): put again
    }
    return true;
}

void RingProducer::StopWaiting() noexcept
{
    view_.Control()->flags.producerWaits.store(0, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- consumer

RingConsumer::RingConsumer(RingView view, std::size_t maxBody, AnnouncedSize announced) noexcept
    : view_(view), maxBody_(maxBody), announced_(announced)
{
    broken_ = !view.Valid();
}

// Loads the producer's published position once and checks it: it never goes
// back, stays within one capacity of what we read and on a record boundary.
bool RingConsumer::RefreshHead() noexcept
{
    const std::uint64_t head = view_.Control()->head.position.load(std::memory_order_seq_cst);
    if (head < knownHead_ || head - tail_ > view_.Capacity() || head % kRecordAlign != 0) {
        broken_ = true;
        return false;
    }
    knownHead_ = head;
    return true;
}

// Gives the bytes read back to the producer; true when it waits for them.
bool RingConsumer::PublishTail() noexcept
{
    if (publishedTail_ == tail_) {
        return false;
    }
    auto& control = *view_.Control();
    control.tail.position.store(tail_, std::memory_order_release);  // no fence: see the top of this file
    publishedTail_ = tail_;
    return TakeFlag(control.flags.producerWaits);
}

RingConsumer::Result RingConsumer::Fail() noexcept
{
    broken_ = true;
    return Result{Status::Broken, false};
}

// Room in out for `wanted` bytes and the caller's one, within the largest
// body: a body grown by doubling would copy what it holds again and again,
// and could hold twice the largest body.
void RingConsumer::MakeRoom(std::vector<unsigned char>& out, std::size_t wanted) const
{
    const std::size_t room = std::min(wanted, maxBody_) + 1;
    if (out.capacity() < room) {
        out.reserve(room);
    }
}

RingConsumer::Result RingConsumer::Read(std::vector<unsigned char>& out)
{
    if (broken_) {
        return Result{Status::Broken, false};
    }
    const std::size_t capacity = view_.Capacity();
    // A wake-up taken from the flag must reach the caller, whatever this call
    // returns, or the next call when copying a body out fails.
    bool wake = std::exchange(pendingWake_, false);
    try {
        for (;;) {
            if (tail_ == knownHead_) {
                wake = PublishTail() || wake;
                if (!RefreshHead()) {
                    return Fail();
                }
                if (tail_ == knownHead_) {
                    return Result{Status::Empty, wake};
                }
            }
            const std::size_t offset = static_cast<std::size_t>(tail_ & (capacity - 1));
            const std::uint64_t contiguous = capacity - offset;
            const std::uint64_t available = knownHead_ - tail_;  // a multiple of 8, at least 8
            const unsigned char* at = view_.data() + offset;
            const RecordHeader header = ReadHeader(at);
            const std::uint64_t size = RecordSize(header.length);
            if (header.zero != 0) {
                return Fail();
            }
            if (header.kind == static_cast<std::uint8_t>(RecordKind::Padding)) {
                // Only where a record did not fit, and exactly up to the end.
                if (offset == 0 || header.length != contiguous - kRecordHeaderSize || available < contiguous) {
                    return Fail();
                }
                tail_ += contiguous;
                continue;
            }
            if (size > contiguous || size > available) {
                return Fail();
            }
            const unsigned char* body = at + kRecordHeaderSize;
            switch (static_cast<RecordKind>(header.kind)) {
            case RecordKind::Whole:
                if (assembling_ || header.length > maxBody_) {
                    return Fail();
                }
                MakeRoom(out, header.length);
                out.assign(body, body + header.length);
                tail_ += size;
                wake = PublishTail() || wake;
                return Result{Status::Body, wake};
            case RecordKind::First:
                if (assembling_ || header.length == 0 || header.length > maxBody_) {
                    return Fail();
                }
                // Assembled in out itself: one copy out of the region. The
                // size the body announces is taken from our copy, never from
                // the region again, and bounded by the largest body; what
                // comes is checked fragment by fragment all the same.
                MakeRoom(out, header.length);
                out.assign(body, body + header.length);
                if (announced_ != nullptr) {
                    MakeRoom(out, std::max<std::size_t>(announced_(out.data(), out.size()), header.length));
                }
                assembling_ = true;
                tail_ += size;
                wake = PublishTail() || wake;  // the producer may write the next fragment meanwhile
                break;
            case RecordKind::Middle:
            case RecordKind::Last:
                if (!assembling_ || header.length == 0 || header.length > maxBody_ - out.size()) {
                    return Fail();
                }
                if (out.capacity() < out.size() + header.length + 1) {
                    // More than announced: the rest of the largest body at once.
                    MakeRoom(out, maxBody_);
                }
                out.insert(out.end(), body, body + header.length);
                tail_ += size;
                if (header.kind == static_cast<std::uint8_t>(RecordKind::Last)) {
                    assembling_ = false;
                    wake = PublishTail() || wake;
                    return Result{Status::Body, wake};
                }
                wake = PublishTail() || wake;
                break;
            default:
                return Fail();
            }
        }
    } catch (const std::bad_alloc&) {
        pendingWake_ = wake;
        throw;
    }
}

bool RingConsumer::PrepareToSleep() noexcept
{
    if (broken_) {
        return false;
    }
    auto& control = *view_.Control();
    control.flags.consumerSleeps.store(1, std::memory_order_seq_cst);
    if (!RefreshHead() || tail_ != knownHead_) {
        control.flags.consumerSleeps.store(0, std::memory_order_relaxed);
        return false;  // a record came (or the ring broke): read again
    }
    sleeping_ = true;
    return true;
}

bool RingConsumer::Pending() noexcept
{
    return broken_ || !RefreshHead() || tail_ != knownHead_;
}

void RingConsumer::StopSleeping() noexcept
{
    // Only after a sleep: the producer loads the flag after every record,
    // and a store to its line each time we read would cost it a miss.
    if (sleeping_) {
        sleeping_ = false;
        view_.Control()->flags.consumerSleeps.store(0, std::memory_order_relaxed);
    }
}

}  // namespace Ring
}  // namespace VeltrosaIPC
