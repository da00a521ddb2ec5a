// A body that cannot be copied out for want of memory: the read throws
// std::bad_alloc, takes nothing that is not kept, and the wake-up it had
// already taken for the producer reaches the caller with the next read
// instead of being lost. This program's operator new fails on demand
// (tests/support/replaced_new.cpp).
#include "replaced_new.h"
#include "ring_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

using namespace VeltrosaIPC::Ring;
using namespace RingTest;

namespace {

std::atomic<std::size_t> failFrom{0};  // blocks of this size or more fail; 0: none

}  // namespace

void* ReplacedNewAllocate(std::size_t size) noexcept
{
    const std::size_t limit = failFrom.load();
    if (limit != 0 && size >= limit) {
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

void ReplacedNewRelease(void* block) noexcept
{
    std::free(block);
}

namespace {

TEST(RingAllocation, FailedCopyKeepsTheProducersWakeUp)
{
    constexpr std::size_t kCapacity = 4096;
    LocalRegion region(kCapacity);
    RingView view;
    ASSERT_TRUE(RingView::Format(region.Base(), region.size(), kCapacity, view));
    RingProducer producer(view, 1 << 20, 1000);
    RingConsumer consumer(view, 1 << 20);
    const auto body = Pattern(1500, 1);  // First of 1000, Last of 500
    std::size_t done = 0;
    ASSERT_EQ(producer.Put(body.data(), body.size(), done).status, RingProducer::Status::Done);

    // The producer says it waits for space; the First's tail takes that, then
    // growing the body to 1500 bytes fails.
    const std::uint32_t waits = 1;
    std::memcpy(reinterpret_cast<unsigned char*>(view.Control()) + kRingFlagsOffset + 4, &waits, sizeof waits);
    std::vector<unsigned char> out;
    failFrom = 1500;
    EXPECT_THROW(consumer.Read(out), std::bad_alloc);
    failFrom = 0;
    std::uint32_t left = 1;
    std::memcpy(&left, reinterpret_cast<unsigned char*>(view.Control()) + kRingFlagsOffset + 4, sizeof left);
    EXPECT_EQ(left, 0u) << "the failed read had taken the wake-up";

    const auto got = consumer.Read(out);
    EXPECT_EQ(got.status, RingConsumer::Status::Body);
    EXPECT_TRUE(got.wakeProducer) << "the wake-up reaches the caller";
    EXPECT_EQ(out, body);
    EXPECT_FALSE(consumer.Read(out).wakeProducer) << "once";
}

}  // namespace
