// The byte ring on its own, both sides in this process: its edges (wrap,
// padding, a full ring, fragments, a record filling the ring, an empty body)
// and, in ring_hostile_test.cpp, what a peer may write into it.
#include "ring_test_support.h"

#include <gtest/gtest.h>

#include <random>

using namespace VeltrosaIPC::Ring;
using namespace RingTest;

namespace {

constexpr std::size_t kCapacity = 4096;
// At 1 MiB this is 256 times the default ring, so the body limit stays out of the way unless a
// test passes a smaller one.
constexpr std::size_t kMaxBody = 1 << 20;

// Both ends of one ring over memory it owns. The tests drive the producer and the consumer in turn
// on one thread, so each step has a fixed result and the head and tail can be checked between
// calls.
struct Ring {
    // A maxRecordBody of 0 leaves the fragment size to the producer. maxBody goes to both ends,
    // which must work with the same limit.
    explicit Ring(std::size_t maxRecordBody = 0, std::size_t capacity = kCapacity, std::size_t maxBody = kMaxBody)
        : region(capacity)
    {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(RingView::Format(region.Base(), region.size(), capacity, view));
        producer = RingProducer(view, maxBody, maxRecordBody);
        consumer = RingConsumer(view, maxBody);
    }
    // Progress starts at 0 on each call and is dropped on return. This suits bodies that go in
    // with one call; a test that streams a body in parts calls producer.Put itself and keeps its
    // own count.
    RingProducer::Status Put(const std::vector<unsigned char>& body)
    {
        std::size_t done = 0;
        return producer.Put(body.data(), body.size(), done).status;
    }
    // Reads one body; fails the test unless there is one.
    std::vector<unsigned char> Take()
    {
        std::vector<unsigned char> out;
        const auto status = consumer.Read(out).status;
        EXPECT_EQ(status, RingConsumer::Status::Body);
        return out;
    }
    // The offset is a place in the data area, not a running head position, so it must stay below
    // the capacity. In a record header the length takes bytes 0 to 3 and the kind is byte 4.
    RecordKind KindAt(std::size_t offset) const { return static_cast<RecordKind>(view.data()[offset + 4]); }
    std::uint32_t LengthAt(std::size_t offset) const
    {
        std::uint32_t length = 0;
        std::memcpy(&length, view.data() + offset, sizeof length);
        return length;
    }

    // Declared before the view, so the memory exists before anything points into it and is
    // released last.
    LocalRegion region;
    RingView view;
    // Both ends start on an invalid view with a body limit of 0 and are replaced in the
    // constructor, once Format has filled in the view.
    RingProducer producer{RingView{}, 0};
    RingConsumer consumer{RingView{}, 0};
};

TEST(ByteRing, FormatRefusesWhatNoRingCanBe)
{
    LocalRegion region(kCapacity);
    RingView view;
    EXPECT_FALSE(RingView::Format(region.Base(), region.size(), 3000, view)) << "not a power of two";
    EXPECT_FALSE(RingView::Format(region.Base(), region.size() - 8, kCapacity, view)) << "size does not match";
    EXPECT_FALSE(RingView::Format(region.Base() + 8, region.size(), kCapacity, view)) << "misaligned";
    // 2048 is a power of two and the size passed matches it, so only the lower limit on the
    // capacity can refuse this one.
    EXPECT_FALSE(RingView::Format(region.Base(), RegionSize(2048), 2048, view)) << "below the least capacity";
    // The same view went through all four refusals, so a refused Format must not leave it looking
    // usable.
    EXPECT_FALSE(view.Valid());
    EXPECT_TRUE(RingView::Format(region.Base(), region.size(), kCapacity, view));
    EXPECT_EQ(view.Capacity(), kCapacity);
    RingView attached;
    // Attach is not told the capacity; it has to work it out from the formatted region and its
    // size.
    EXPECT_TRUE(RingView::Attach(region.Base(), region.size(), attached));
    EXPECT_EQ(attached.Capacity(), kCapacity);
}

TEST(ByteRing, EmptyRingReadsEmptyAndSaysSleep)
{
    Ring ring;
    std::vector<unsigned char> out{1, 2, 3};
    EXPECT_EQ(ring.consumer.Read(out).status, RingConsumer::Status::Empty);
    // True means that nothing arrived since the last look, so the consumer may block. StopSleeping
    // then takes the announcement back.
    EXPECT_TRUE(ring.consumer.PrepareToSleep());
    ring.consumer.StopSleeping();
}

TEST(ByteRing, ZeroLengthBodyIsOneHeader)
{
    Ring ring;
    ASSERT_EQ(ring.Put({}), RingProducer::Status::Done);
    EXPECT_EQ(HeadWord(ring.view), kRecordHeaderSize);
    // Old contents show that Read empties the vector for a body of no bytes. Only the status tells
    // such a body from an empty ring.
    std::vector<unsigned char> out{1, 2, 3};
    ASSERT_EQ(ring.consumer.Read(out).status, RingConsumer::Status::Body);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(ring.consumer.Read(out).status, RingConsumer::Status::Empty);
    // Checked after the second Read, so the test does not fix which of the two calls moves the
    // tail.
    EXPECT_EQ(TailWord(ring.view), kRecordHeaderSize) << "the tail is given back";
}

// A record is its header of 8 bytes plus the body rounded up to 8. The sizes 1, 7, 8, 9 and 100
// take 16, 16, 16, 24 and 112 bytes, so the head moves through 16, 32, 48, 72 and 184.
TEST(ByteRing, RecordsAreAlignedAndKeepTheirOrder)
{
    Ring ring;
    const std::size_t sizes[] = {1, 7, 8, 9, 100};
    std::uint64_t expectedHead = 0;
    for (unsigned i = 0; i < 5; ++i) {
        ASSERT_EQ(ring.Put(Pattern(sizes[i], i)), RingProducer::Status::Done);
        // The head position serves as a data offset here only because the total of 184 bytes stays
        // far below the capacity.
        EXPECT_EQ(ring.KindAt(expectedHead), RecordKind::Whole);
        EXPECT_EQ(ring.LengthAt(expectedHead), sizes[i]);
        expectedHead += RecordSize(sizes[i]);
        EXPECT_EQ(HeadWord(ring.view), expectedHead);
    }
    for (unsigned i = 0; i < 5; ++i) {
        EXPECT_EQ(ring.Take(), Pattern(sizes[i], i));
    }
}

TEST(ByteRing, WrapsWithPaddingUpToTheEnd)
{
    Ring ring;
    const std::size_t body = 1000;  // records of 1008 bytes: four fill 4032 of 4096
    // Each body is taken at once, so the ring is empty when the head reaches 4032 and only the
    // distance to the end matters for the next record.
    for (unsigned i = 0; i < 4; ++i) {
        ASSERT_EQ(ring.Put(Pattern(body, i)), RingProducer::Status::Done);
        EXPECT_EQ(ring.Take(), Pattern(body, i));
    }
    // 1008 bytes do not fit in the 64 left before the end, and a record is not split across it. A
    // padding record covers the 64 bytes: 8 of header and 56 of length.
    ASSERT_EQ(ring.Put(Pattern(body, 4)), RingProducer::Status::Done);
    EXPECT_EQ(ring.KindAt(4032), RecordKind::Padding);
    EXPECT_EQ(ring.LengthAt(4032), 64 - kRecordHeaderSize);
    EXPECT_EQ(ring.KindAt(0), RecordKind::Whole) << "the record starts the data again";
    // Head and tail keep counting past the capacity; the place in the data is the position modulo
    // 4096, here 1008.
    EXPECT_EQ(HeadWord(ring.view), 4096 + 1008);
    EXPECT_EQ(ring.Take(), Pattern(body, 4));
}

TEST(ByteRing, FullRingTakesNothingUntilTheConsumerGivesSpaceBack)
{
    Ring ring;
    const std::size_t body = 1000;
    for (unsigned i = 0; i < 4; ++i) {
        ASSERT_EQ(ring.Put(Pattern(body, i)), RingProducer::Status::Done);
    }
    // Starts at a wrong value, so that the 0 expected below must have been written by Put.
    std::size_t done = 99;
    const auto more = Pattern(body, 4);
    const auto full = ring.producer.Put(more.data(), more.size(), done);
    EXPECT_EQ(full.status, RingProducer::Status::Full);
    EXPECT_EQ(done, 0u) << "a body of one record goes in whole or not at all";
    EXPECT_EQ(HeadWord(ring.view), kCapacity) << "the padding went in, the record waits for space";
    // This also leaves the note that the producer waits, which the next Read picks up and reports
    // as wakeProducer.
    EXPECT_TRUE(ring.producer.PrepareToWait()) << "nothing was given back";

    std::vector<unsigned char> out;
    const auto got = ring.consumer.Read(out);
    EXPECT_EQ(got.status, RingConsumer::Status::Body);
    EXPECT_TRUE(got.wakeProducer) << "the producer said it waits";
    EXPECT_EQ(out, Pattern(body, 0));
    ring.producer.StopWaiting();
    EXPECT_FALSE(ring.producer.PrepareToWait()) << "the tail moved: put again";
    // Fits to the byte: the head goes from 4096 to 5104 while the tail stands at 1008, so 4096
    // bytes are in use again.
    ASSERT_EQ(ring.Put(more), RingProducer::Status::Done);
    for (unsigned i = 1; i < 5; ++i) {
        EXPECT_EQ(ring.Take(), Pattern(body, i));
    }
}

// A body of 4088 bytes and its header of 8 make one record of 4096, which can only start at offset
// 0 of an entirely free ring.
TEST(ByteRing, RecordExactlyFillingTheRing)
{
    Ring ring(kCapacity - kRecordHeaderSize);
    const auto big = Pattern(kCapacity - kRecordHeaderSize, 1);
    ASSERT_EQ(ring.Put(big), RingProducer::Status::Done);
    EXPECT_EQ(HeadWord(ring.view), kCapacity);
    EXPECT_EQ(ring.Put({}), RingProducer::Status::Full) << "not even a header fits";
    EXPECT_EQ(ring.Take(), big);

    // Off the start, it pads to the end and waits until the whole ring is free.
    ASSERT_EQ(ring.Put(Pattern(16, 2)), RingProducer::Status::Done);
    // The small record took 24 bytes, from 4096 to 4120. The 4072 left before the end are too few,
    // so padding moves the head to 8192, and the record must wait for the tail to get there as
    // well.
    EXPECT_EQ(ring.Put(big), RingProducer::Status::Full);
    EXPECT_EQ(HeadWord(ring.view), 2 * kCapacity) << "the padding went in";
    EXPECT_EQ(ring.Take(), Pattern(16, 2));
    std::vector<unsigned char> out;
    // This Read finds no body but steps over the padding. Without it the tail would stay short of
    // 8192 and the Put below would still find the ring full.
    EXPECT_EQ(ring.consumer.Read(out).status, RingConsumer::Status::Empty);
    ASSERT_EQ(ring.Put(big), RingProducer::Status::Done);
    EXPECT_EQ(ring.Take(), big);
}

TEST(ByteRing, BodyLargerThanARecordGoesInFragments)
{
    Ring ring(1000);  // fragments of 1000 bytes, records of 1008
    // Splits into 1000, 1000 and 500 bytes, with the records starting at 0, 1008 and 2016.
    const auto body = Pattern(2500, 3);
    ASSERT_EQ(ring.Put(body), RingProducer::Status::Done);
    EXPECT_EQ(ring.KindAt(0), RecordKind::First);
    EXPECT_EQ(ring.KindAt(1008), RecordKind::Middle);
    EXPECT_EQ(ring.KindAt(2016), RecordKind::Last);
    EXPECT_EQ(ring.LengthAt(2016), 500u);
    EXPECT_EQ(ring.Take(), body);
}

TEST(ByteRing, BodyLargerThanTheRingStreamsThroughIt)
{
    Ring ring;  // fragments of a quarter of the ring
    const auto body = Pattern(5 * kCapacity + 3, 4);
    std::size_t done = 0;
    std::vector<unsigned char> out;
    unsigned rounds = 0;
    for (;;) {
        // The body and done must stay the same from call to call: done holds how much is already
        // in, and the next Put goes on from there.
        const auto put = ring.producer.Put(body.data(), body.size(), done);
        ASSERT_NE(put.status, RingProducer::Status::Broken);
        const auto got = ring.consumer.Read(out);
        // Both are expected in the same round, since the Put that finishes the body leaves its
        // last fragment for the Read right after it.
        if (put.status == RingProducer::Status::Done && got.status == RingConsumer::Status::Body) {
            break;
        }
        ASSERT_EQ(got.status, RingConsumer::Status::Empty) << "a fragment is no body";
        ASSERT_LT(++rounds, 100u);
    }
    EXPECT_GT(rounds, 3u) << "it took several fills of the ring";
    EXPECT_EQ(out, body);
    EXPECT_EQ(ring.consumer.Read(out).status, RingConsumer::Status::Empty);
}

// A body that streams through the ring is put together in one block: made
// once, at its first fragment, as large as that fragment announces, and never
// larger than the largest body and one byte for the caller's terminator.
TEST(ByteRing, BodyInFragmentsGrowsItsBufferOnceWithinTheLargestBody)
{
    constexpr std::size_t kSize = 5 * kCapacity + 3;
    constexpr std::size_t kLargest = kSize + 100;
    // The bodies here announce their size in their first four bytes.
    const RingConsumer::AnnouncedSize firstWord = [](const unsigned char* first, std::size_t length) noexcept {
        std::uint32_t size = 0;
        if (length >= sizeof size) {
            std::memcpy(&size, first, sizeof size);
        }
        return std::size_t{size};
    };
    // With kSize at 20483 and kLargest at 20583, a true announcement gives a capacity of 20484 and
    // one of 1 GiB is cut to 20584. An announcement too small to hold the body, or none, only has
    // to keep within the upper limit.
    const struct {
        const char* what;
        RingConsumer::AnnouncedSize announced;
        std::uint32_t says;
        std::size_t capacity;  // 0: any up to kLargest + 1
    } cases[] = {
        {"its own size", firstWord, kSize, kSize + 1},
        {"more than the largest body", firstWord, 1u << 30, kLargest + 1},
        {"less than it is", firstWord, 10, 0},
        {"nothing", firstWord, 0, 0},
        {"no announcement read", nullptr, kSize, 0},
    };
    for (const auto& c : cases) {
        Ring ring(0, kCapacity, kLargest);
        // Replaces the consumer made by Ring, which reads no announcement, before anything has
        // been put in.
        ring.consumer = RingConsumer(ring.view, kLargest, c.announced);
        auto body = Pattern(kSize, 5);
        std::memcpy(body.data(), &c.says, sizeof c.says);
        std::size_t done = 0;
        std::vector<unsigned char> out;
        const unsigned char* block = nullptr;
        for (unsigned rounds = 0;; ++rounds) {
            ASSERT_LT(rounds, 100u) << c.what;
            const auto put = ring.producer.Put(body.data(), body.size(), done);
            ASSERT_NE(put.status, RingProducer::Status::Broken) << c.what;
            const auto got = ring.consumer.Read(out);
            ASSERT_NE(got.status, RingConsumer::Status::Broken) << c.what;
            if (got.status == RingConsumer::Status::Body) {
                break;
            }
            // The first Read has taken the first fragment, so out already holds the block that the
            // rest of the body must be added to.
            if (c.capacity != 0 && block == nullptr) {
                block = out.data();
            }
            EXPECT_TRUE(block == nullptr || out.data() == block) << c.what << ": moved while assembled";
        }
        EXPECT_EQ(out, body) << c.what;
        EXPECT_LE(out.capacity(), kLargest + 1) << c.what;
        if (c.capacity != 0) {
            EXPECT_EQ(out.capacity(), c.capacity) << c.what;
            EXPECT_EQ(out.data(), block) << c.what << ": moved while assembled";
        }
    }
}

TEST(ByteRing, BodyOverTheAgreedLimitIsRefused)
{
    Ring ring(0, kCapacity, 100);
    EXPECT_EQ(ring.Put(Pattern(101, 0)), RingProducer::Status::TooLarge);
    // The refusal comes before anything is written: no fragment is left behind for the consumer to
    // find.
    EXPECT_EQ(HeadWord(ring.view), 0u);
    EXPECT_EQ(ring.Put(Pattern(100, 0)), RingProducer::Status::Done);
}

// Bodies of random sizes, from empty to several rings, in and out in any
// interleaving: each comes out whole, once, in order.
TEST(ByteRing, RandomSizesComeOutWholeAndInOrder)
{
    // The default fragments, small ones that cut a body of 12288 bytes into 62, and records that
    // can fill the whole ring.
    for (const std::size_t maxRecordBody : {std::size_t{0}, std::size_t{200}, kCapacity - kRecordHeaderSize}) {
        Ring ring(maxRecordBody);
        // A fixed seed for each fragment size, so a failing run can be repeated.
        std::mt19937 random(static_cast<unsigned>(maxRecordBody) + 1);
        std::uniform_int_distribution<std::size_t> size(0, 3 * kCapacity);
        // Two of three turns go to the producer, so the ring is often full; after 300 bodies only
        // reads are left.
        std::uniform_int_distribution<int> coin(0, 2);
        unsigned written = 0;
        unsigned taken = 0;
        std::vector<unsigned char> pending = Pattern(size(random), written);
        std::size_t done = 0;
        std::vector<unsigned char> out;
        std::vector<std::vector<unsigned char>> sent;
        while (taken < 300) {
            if (coin(random) != 0 && written < 300) {
                const auto put = ring.producer.Put(pending.data(), pending.size(), done);
                ASSERT_NE(put.status, RingProducer::Status::Broken);
                if (put.status == RingProducer::Status::Done) {
                    sent.push_back(pending);
                    // A new body is made only after Done. While a Put is unfinished, pending must
                    // keep its bytes, because part of them may already be in the ring.
                    pending = Pattern(size(random), ++written);
                    done = 0;
                }
            } else {
                const auto got = ring.consumer.Read(out);
                ASSERT_NE(got.status, RingConsumer::Status::Broken);
                if (got.status == RingConsumer::Status::Body) {
                    // Guards the index below: a body may not come out before its Put reported
                    // Done.
                    ASSERT_LT(taken, sent.size());
                    ASSERT_EQ(out, sent[taken]) << "body " << taken;
                    ++taken;
                }
            }
        }
    }
}

}  // namespace
