// The producer's copy into the region: byte for byte what memcpy would give,
// wherever it starts and ends, and nothing around it touched; and large
// bodies, in the producer's own fragments, through a ring of the size the
// clients use.
#include "ring/ring_copy.h"
#include "ring_test_support.h"

#include <gtest/gtest.h>

using namespace VeltrosaIPC::Ring;
using namespace RingTest;

namespace {

TEST(RingCopy, StreamedCopyIsExactWhereverItStartsAndEnds)
{
    constexpr std::size_t kGuard = 128;
    const struct {
        std::size_t size;
        std::size_t to;    // offset of the destination from a line boundary
        std::size_t from;  // offset of the source
    } cases[] = {
        {64, 0, 0},      {65, 1, 3},       {127, 63, 0}, {kStreamingCopyFrom, 8, 8}, {kStreamingCopyFrom + 1, 56, 16},
        {65480, 56, 16}, {100003, 24, 40},
    };
    for (const auto& c : cases) {
        const auto source = Pattern(c.size + c.from, 7);
        LocalRegion region(1 << 20);  // aligned to a page, zeroed
        unsigned char* const to = region.Base() + kGuard + c.to;
        StreamIntoRegion(to, source.data() + c.from, c.size);
        EXPECT_EQ(std::memcmp(to, source.data() + c.from, c.size), 0) << c.size << " at " << c.to;
        for (std::size_t i = 0; i < kGuard + c.to; ++i) {
            ASSERT_EQ(region.Base()[i], 0) << c.size << " at " << c.to << ": wrote before the start";
        }
        for (std::size_t i = 0; i < kGuard; ++i) {
            ASSERT_EQ(to[c.size + i], 0) << c.size << " at " << c.to << ": wrote past the end";
        }
    }
}

TEST(RingCopy, LargeBodiesPassThroughARingOfTheClientsSize)
{
    constexpr std::size_t kCapacity = 1 << 20;
    constexpr std::size_t kLargest = (1 << 20) + 4096;
    LocalRegion region(kCapacity);
    RingView view;
    ASSERT_TRUE(RingView::Format(region.Base(), region.size(), kCapacity, view));
    RingProducer producer(view, kLargest);
    RingConsumer consumer(view, kLargest);
    // A frame's header and its body as two pieces, as the clients put them,
    // so that the streamed copy starts off a line boundary.
    unsigned char header[48] = {1, 2, 3};
    for (const std::size_t size : {std::size_t{65536}, std::size_t{1} << 20, std::size_t{200001}, std::size_t{20000}}) {
        const auto body = Pattern(size, static_cast<unsigned>(size));
        const RingProducer::Piece pieces[] = {{header, sizeof header}, {body.data(), body.size()}};
        std::size_t done = 0;
        std::vector<unsigned char> out;
        for (unsigned rounds = 0;; ++rounds) {
            ASSERT_LT(rounds, 100u) << size;
            const auto put = producer.Put(pieces, 2, done);
            ASSERT_NE(put.status, RingProducer::Status::Broken) << size;
            const auto got = consumer.Read(out);
            ASSERT_NE(got.status, RingConsumer::Status::Broken) << size;
            if (got.status == RingConsumer::Status::Body) {
                ASSERT_EQ(put.status, RingProducer::Status::Done) << size;
                break;
            }
        }
        ASSERT_EQ(out.size(), sizeof header + size);
        EXPECT_EQ(std::memcmp(out.data(), header, sizeof header), 0) << size;
        EXPECT_EQ(std::memcmp(out.data() + sizeof header, body.data(), size), 0) << size;
    }
}

}  // namespace
