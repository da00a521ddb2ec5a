// The shared-memory ring against a peer that writes anything anywhere in the
// region. The input is a program of steps: honest puts and reads, and the
// peer's writes of arbitrary bytes into any part of the region (header,
// positions, records). The region is a heap block of exactly its size, so
// that any access past it is a sanitizer report.
//
// Properties: nothing crashes or reads or writes outside the region; every
// body either side hands out is well-formed (within the agreed limit); while
// the peer has written nothing, every body comes out whole and in order and
// neither side reports the ring broken; once a side reports it broken, it
// stays broken. Then the same writes are replayed by a second thread while the
// ring is used, so that they also land in the middle of a read: the same
// properties, less the order (the writes are the peer's).
#include "fuzz_support.h"
#include "ring/byte_ring.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <new>
#include <thread>
#include <vector>

using namespace VeltrosaIPC::Ring;
using FuzzSupport::Require;

namespace {

constexpr std::size_t kCapacity = 4096;
constexpr std::size_t kSize = RegionSize(kCapacity);
constexpr std::size_t kMaxBody = 3 * kCapacity;
constexpr std::align_val_t kAlign{4096};

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool More() const { return at < size; }
    std::uint8_t Byte() { return at < size ? data[at++] : 0; }
    std::uint64_t Bytes(unsigned n)
    {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < n; ++i) {
            value |= std::uint64_t{Byte()} << (8 * i);
        }
        return value;
    }
};

// One write of the peer: `length` bytes at `offset` of the region.
struct PeerWrite {
    std::size_t offset;
    std::vector<unsigned char> bytes;
};

struct Region {
    Region() : base(static_cast<unsigned char*>(::operator new(kSize, kAlign))) { std::memset(base, 0, kSize); }
    ~Region() { ::operator delete(base, kAlign); }
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
    unsigned char* base;
};

std::vector<unsigned char> BodyOf(std::size_t size, unsigned seed)
{
    std::vector<unsigned char> body(size);
    for (std::size_t i = 0; i < size; ++i) {
        body[i] = static_cast<unsigned char>(seed + i * 13);
    }
    return body;
}

void Apply(unsigned char* base, const PeerWrite& write)
{
    if (!write.bytes.empty()) {
        std::memcpy(base + write.offset, write.bytes.data(), write.bytes.size());
    }
}

// A write of the peer from the input: raw bytes anywhere, or a position
// near its current value (where a hostile value is most likely to pass the
// first checks).
PeerWrite ReadPeerWrite(Input& in, std::uint8_t op, const unsigned char* base)
{
    PeerWrite write;
    if (op == 6 || op == 7) {
        // Eight bytes where the consumer reads next (its published tail) or
        // where the producer writes next (its head): a record header that
        // the next read meets.
        std::uint64_t position = 0;
        std::memcpy(&position, base + (op == 6 ? kRingTailOffset : kRingHeadOffset), sizeof position);
        write.offset = kRingDataOffset + static_cast<std::size_t>(position % kCapacity);
        write.offset = write.offset - write.offset % 8;
        for (int i = 0; i < 8; ++i) {
            write.bytes.push_back(in.Byte());
        }
        return write;
    }
    if (op == 2) {
        write.offset = static_cast<std::size_t>(in.Bytes(2) % kSize);
        const std::size_t length = in.Byte() % 17;
        write.offset = write.offset + length > kSize ? kSize - length : write.offset;
        for (std::size_t i = 0; i < length; ++i) {
            write.bytes.push_back(in.Byte());
        }
        return write;
    }
    write.offset = op == 3 ? kRingHeadOffset : kRingTailOffset;
    std::uint64_t value = 0;
    std::memcpy(&value, base + write.offset, sizeof value);
    const std::uint8_t how = in.Byte();
    value = (how & 1) != 0 ? in.Bytes(8) : value + static_cast<std::int8_t>(in.Byte());
    write.bytes.resize(sizeof value);
    std::memcpy(write.bytes.data(), &value, sizeof value);
    return write;
}

class Sides {
public:
    explicit Sides(unsigned char* base)
    {
        Require(RingView::Format(base, kSize, kCapacity, view_), "format");
        producer_ = RingProducer(view_, kMaxBody, 0);
        consumer_ = RingConsumer(view_, kMaxBody);
    }

    // An honest put of a body of the given size (or the rest of the one half
    // written). Returns false once the producer reports the ring broken.
    void Put(std::size_t size, bool tainted)
    {
        if (!pending_) {
            body_ = BodyOf(size, next_);
            done_ = 0;
            pending_ = true;
        }
        const auto result = producer_.Put(body_.data(), body_.size(), done_);
        Require(result.status != RingProducer::Status::TooLarge, "a body within the limit refused");
        Require(done_ <= body_.size(), "more written than the body");
        if (result.status == RingProducer::Status::Broken) {
            Require(tainted, "the producer broke an honest ring");
            producerBroken_ = true;
            return;
        }
        Require(!producerBroken_, "the producer recovered from a broken ring");
        if (result.status == RingProducer::Status::Done) {
            Require(done_ == body_.size(), "done short of the body");
            if (!tainted) {
                sent_.push_back(body_);
            }
            pending_ = false;
            ++next_;
        }
    }

    void Read(bool tainted)
    {
        const auto result = consumer_.Read(out_);
        if (result.status == RingConsumer::Status::Broken) {
            Require(tainted, "the consumer broke an honest ring");
            consumerBroken_ = true;
            return;
        }
        Require(!consumerBroken_, "the consumer recovered from a broken ring");
        if (result.status == RingConsumer::Status::Body) {
            Require(out_.size() <= kMaxBody, "a body over the limit");
            if (!tainted) {
                Require(!sent_.empty(), "a body nobody sent");
                Require(out_ == sent_.front(), "a body not as sent, or out of order");
                sent_.pop_front();
            }
        }
    }

    void SleepAndWait()
    {
        if (consumer_.PrepareToSleep()) {
            (void)consumer_.Pending();
            consumer_.StopSleeping();
        }
        if (producer_.PrepareToWait()) {
            producer_.StopWaiting();
        }
    }

private:
    RingView view_;
    RingProducer producer_{RingView{}, 0};
    RingConsumer consumer_{RingView{}, 0};
    std::vector<unsigned char> body_;
    std::size_t done_ = 0;
    bool pending_ = false;
    unsigned next_ = 0;
    std::deque<std::vector<unsigned char>> sent_;
    std::vector<unsigned char> out_;
    bool producerBroken_ = false;
    bool consumerBroken_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in{data, size};
    std::vector<PeerWrite> writes;
    {
        Region region;
        Sides sides(region.base);
        bool tainted = false;
        while (in.More()) {
            const std::uint8_t op = in.Byte() % 8;
            switch (op) {
            case 0:
                sides.Put(static_cast<std::size_t>(in.Bytes(2) % (kMaxBody + 1)), tainted);
                break;
            case 1:
                sides.Read(tainted);
                break;
            case 2:
            case 3:
            case 4:
            case 6:
            case 7:
                writes.push_back(ReadPeerWrite(in, op, region.base));
                Apply(region.base, writes.back());
                tainted = true;
                break;
            case 5:
                sides.SleepAndWait();
                break;
            }
        }
    }
    if (writes.empty()) {
        return 0;
    }

    // The peer's writes again, from another thread, while both sides run.
    Region region;
    Sides sides(region.base);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        for (unsigned round = 0; round < 50 && !stop.load(std::memory_order_relaxed); ++round) {
            for (const PeerWrite& write : writes) {
                Apply(region.base, write);
            }
        }
    });
    for (unsigned step = 0; step < 200; ++step) {
        sides.Put(static_cast<std::size_t>((step * 977) % 6000), true);
        sides.Read(true);
        sides.Read(true);
    }
    stop.store(true, std::memory_order_relaxed);
    peer.join();
    return 0;
}
