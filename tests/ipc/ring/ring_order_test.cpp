// The consumer's order between ring and socket: whatever the interleaving of
// the producer's writes and the consumer's reads, the frames are delivered in
// the order the producer wrote them, holding one record at most.
#include "ring/ring_order.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <random>
#include <vector>

namespace VeltrosaIPC {
namespace Ring {
namespace {

struct Stamped {
    int frame;            // its place in the producer's order
    std::uint64_t count;  // records: socket frames written before it
};

// One run: the producer writes frames 0..n-1, each to the ring or the
// socket, while the consumer reads, both in the order the random source
// picks; what the consumer delivered, in order.
std::vector<int> Interleave(std::mt19937& random, int frames, int ringPercent, int consumerPercent)
{
    std::deque<Stamped> ring;
    std::deque<int> socket;
    std::uint64_t socketWritten = 0;
    int produced = 0;
    RingOrder order;
    std::optional<Stamped> held;
    std::vector<int> delivered;

    auto deliverDue = [&] {
        if (held && order.HeldDue()) {
            delivered.push_back(held->frame);
            held.reset();
            order.Released();
        }
        while (!held && !ring.empty()) {
            const Stamped record = ring.front();
            ring.pop_front();
            switch (order.OnRecord(record.count)) {
            case RingOrder::Verdict::Deliver:
                delivered.push_back(record.frame);
                break;
            case RingOrder::Verdict::Hold:
                held = record;
                break;
            case RingOrder::Verdict::Broken:
                ADD_FAILURE() << "an honest producer's stamps went back";
                return;
            }
        }
    };

    std::uniform_int_distribution<int> percent(0, 99);
    while (produced < frames || !socket.empty() || !ring.empty() || held) {
        const bool consumerActs = produced == frames || percent(random) < consumerPercent;
        if (!consumerActs) {
            if (percent(random) < ringPercent) {
                ring.push_back({produced, socketWritten});
            } else {
                socket.push_back(produced);
                ++socketWritten;
            }
            ++produced;
            continue;
        }
        if (!socket.empty() && percent(random) < 50) {
            const int frame = socket.front();
            socket.pop_front();
            deliverDue();
            delivered.push_back(frame);
            order.SocketFrameDelivered();
            deliverDue();
        } else {
            const std::size_t before = delivered.size();
            deliverDue();  // a doorbell
            if (produced == frames && socket.empty() && delivered.size() == before && held) {
                ADD_FAILURE() << "a record is held with nothing left to catch up with";
                break;
            }
        }
    }
    return delivered;
}

TEST(RingOrder, EveryInterleavingDeliversTheProducersOrder)
{
    const struct {
        int ringPercent;
        int consumerPercent;
    } mixes[] = {{95, 50}, {50, 50}, {5, 50}, {50, 10}, {50, 90}, {100, 50}, {0, 50}};
    std::mt19937 random(20270104);
    for (const auto& mix : mixes) {
        for (int round = 0; round < 200; ++round) {
            const std::vector<int> delivered = Interleave(random, 60, mix.ringPercent, mix.consumerPercent);
            std::vector<int> expected(60);
            for (int i = 0; i < 60; ++i) {
                expected[static_cast<std::size_t>(i)] = i;
            }
            ASSERT_EQ(delivered, expected)
                << "ring " << mix.ringPercent << "%, consumer " << mix.consumerPercent << "%, round " << round;
        }
    }
}

TEST(RingOrder, ARecordWaitsForTheSocketFramesWrittenBeforeIt)
{
    RingOrder order;
    EXPECT_EQ(order.OnRecord(0), RingOrder::Verdict::Deliver) << "nothing went on the socket before it";
    EXPECT_EQ(order.OnRecord(2), RingOrder::Verdict::Hold);
    EXPECT_TRUE(order.Holding());
    EXPECT_FALSE(order.HeldDue());
    order.SocketFrameDelivered();
    EXPECT_FALSE(order.HeldDue()) << "one of the two socket frames before it is still out";
    order.SocketFrameDelivered();
    EXPECT_TRUE(order.HeldDue());
    order.Released();
    EXPECT_FALSE(order.Holding());
    EXPECT_EQ(order.OnRecord(2), RingOrder::Verdict::Deliver);
}

TEST(RingOrder, StampsThatGoBackBreakTheRing)
{
    RingOrder order;
    order.SocketFrameDelivered();
    order.SocketFrameDelivered();
    ASSERT_EQ(order.OnRecord(2), RingOrder::Verdict::Deliver);
    EXPECT_EQ(order.OnRecord(1), RingOrder::Verdict::Broken);
}

}  // namespace
}  // namespace Ring
}  // namespace VeltrosaIPC
