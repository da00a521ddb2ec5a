// The ring's platform seam (ring/shared_memory.h), the same on every
// platform: a region and a doorbell handed over and taken back within this
// process (POSIX: over a socket pair; Windows: duplicated into this process
// itself), then used as two peers would.
#include "ring/byte_ring.h"
#include "ring/shared_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <sys/socket.h>
#  include <unistd.h>
#endif

using namespace VeltrosaIPC::Ring;

namespace {

// Less than the 100000-byte body sent below, so that body cannot fit into the ring in one piece.
constexpr std::size_t kCapacity = 64 * 1024;

Deadline Soon()
{
    return std::chrono::steady_clock::now() + std::chrono::seconds(10);
}

// Two ends of a link to "the peer", both in this process.
class Loop {
public:
    // On Windows both ends name this process by its pudo handle, which needs no closing; on POSIX
    // they are the two ends of a socket pair, which the destructor closes.
    Loop()
    {
#if defined(_WIN32)
        from.process = ::GetCurrentProcess();
        to.process = ::GetCurrentProcess();
#else
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        from.socket = ends[0];
        to.socket = ends[1];
#endif
    }
    ~Loop()
    {
#if !defined(_WIN32)
        ::close(from.socket);
        ::close(to.socket);
#endif
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    PeerLink from;  // HandTo goes here
    PeerLink to;    // adopt takes from here
};

// Two mappings of one region, each released by its own object.
struct RegionPair {
    SharedRegion mine;
    SharedRegion theirs;
};

// Hands over and adopts in one thread, which works because what was handed over waits in the
// socket or in the token. Fatal assertions need a void function, so this one only records
// failures, and callers check both halves before using them.
RegionPair HandedOver(Loop& loop, std::size_t size)
{
    RegionPair pair;
    SeamError error = SeamError::Failed;
    pair.mine = SharedRegion::Create(size, error);
    EXPECT_EQ(error, SeamError::None);
    Token token = 0;
    EXPECT_TRUE(pair.mine.HandTo(loop.from, token, Soon(), error));
    pair.theirs = SharedRegion::Adopt(loop.to, token, size, Soon(), error);
    EXPECT_EQ(error, SeamError::None);
    return pair;
}

TEST(SharedMemory, RegionIsZeroedAndOfItsSize)
{
    SeamError error = SeamError::Failed;
    SharedRegion region = SharedRegion::Create(RegionSize(kCapacity), error);
    ASSERT_TRUE(region);
    EXPECT_EQ(region.size(), RegionSize(kCapacity));
    const auto* bytes = static_cast<const unsigned char*>(region.Base());
    // The vector's elements start as zero, so it serves as the expected content.
    std::vector<unsigned char> zero(region.size());
    EXPECT_EQ(std::memcmp(bytes, zero.data(), zero.size()), 0);
}

// Besides comparing addresses, it lays out a ring through one mapping and reads it through the
// other, which works only if both show the same memory.
TEST(SharedMemory, HandedOverRegionIsTheSameMemory)
{
    Loop loop;
    RegionPair pair = HandedOver(loop, RegionSize(kCapacity));
    ASSERT_TRUE(pair.mine);
    ASSERT_TRUE(pair.theirs);
    EXPECT_NE(pair.mine.Base(), pair.theirs.Base()) << "a mapping of its own";
    EXPECT_EQ(pair.theirs.size(), RegionSize(kCapacity));

    // A ring laid out by one side is found by the other and carries bodies.
    RingView made;
    RingView found;
    ASSERT_TRUE(RingView::Format(pair.mine.Base(), pair.mine.size(), kCapacity, made));
    ASSERT_TRUE(RingView::Attach(pair.theirs.Base(), pair.theirs.size(), found));
    EXPECT_EQ(found.Capacity(), kCapacity);
    RingProducer producer(made, 1 << 20);
    RingConsumer consumer(found, 1 << 20);
    const std::vector<unsigned char> body(100000, 0x5A);  // larger than the ring: in fragments
    // Put keeps its progress through the body here between calls, so it must not be reset within
    // the loop.
    std::size_t done = 0;
    std::vector<unsigned char> out;
    // One thread plays both sides in turn: Put fills what is free, Read empties it, until the last
    // fragment completes the body. The wake flags are ignored as nobody sleeps. The limit of 100
    // rounds makes a ring without progress fail the comparison below instead of hanging.
    for (int round = 0; round < 100; ++round) {
        const auto put = producer.Put(body.data(), body.size(), done);
        if (consumer.Read(out).status == RingConsumer::Status::Body) {
            break;
        }
        ASSERT_NE(put.status, RingProducer::Status::Broken);
    }
    EXPECT_EQ(out, body);
}

// The region is real and properly handed over; only the size asked for differs, made for 131072
// bytes of ring instead of 65536.
TEST(SharedMemory, AdoptRefusesARegionOfAnotherSize)
{
    Loop loop;
    SeamError error = SeamError::Failed;
    SharedRegion mine = SharedRegion::Create(RegionSize(kCapacity), error);
    ASSERT_TRUE(mine);
    Token token = 0;
    ASSERT_TRUE(mine.HandTo(loop.from, token, Soon(), error));
    SharedRegion theirs = SharedRegion::Adopt(loop.to, token, RegionSize(2 * kCapacity), Soon(), error);
    EXPECT_FALSE(theirs);
    EXPECT_EQ(error, SeamError::Refused);
}

// Three rings before a wait satisfy exactly one wait; the next one runs into its limit. The bell
// therefore says that something happened, not how often, and a side that wakes has to look at the
// ring itself.
TEST(SharedMemory, DoorbellRingsAcrossTheHandoffAndKeepsOneRing)
{
    Loop loop;
    SeamError error = SeamError::Failed;
    Doorbell mine = Doorbell::Create(error);
    ASSERT_TRUE(mine);
    Token token = 0;
    ASSERT_TRUE(mine.HandTo(loop.from, token, Soon(), error));
    Doorbell theirs = Doorbell::Adopt(loop.to, token, Soon(), error);
    ASSERT_TRUE(theirs) << static_cast<int>(error);

    // A deadline of now turns the wait into a mere look.
    EXPECT_EQ(mine.Wait(std::chrono::steady_clock::now()), Doorbell::WaitEnd::Timeout) << "not rung yet";
    EXPECT_TRUE(theirs.Ring());
    EXPECT_TRUE(theirs.Ring());
    EXPECT_TRUE(theirs.Ring());
    EXPECT_EQ(mine.Wait(Soon()), Doorbell::WaitEnd::Rung);
    EXPECT_EQ(mine.Wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)), Doorbell::WaitEnd::Timeout)
        << "the rings before the wait counted as one";

    // Drain takes a pending ring without waiting and tells whether there was one: false after the
    // wait used it up, true after a new ring, then false again.
    EXPECT_FALSE(mine.Drain());
    EXPECT_TRUE(theirs.Ring());
    EXPECT_NE(mine.Waitable(), -1);
    EXPECT_TRUE(mine.Drain());
    EXPECT_FALSE(mine.Drain());
}

}  // namespace
