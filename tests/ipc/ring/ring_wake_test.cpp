// The wake-up protocol between two threads: each side sleeps only after it
// said so and looked again, waits at most kRecheckAfter on a flag it set anew
// and looks again after that, the other rings only when it was told, and no
// wait on a flag that stood ever ends by its (generous) limit instead of a
// ring: a lost wake-up would leave a side asleep on a record or on free space.
#include "ring_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace VeltrosaIPC::Ring;
using namespace RingTest;

namespace {

// A doorbell in this process: a ring is kept until the wait takes it.
class TestBell {
public:
    void Ring()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            rung_ = true;
        }
        cv_.notify_one();
    }
    // False when the limit passed without a ring.
    bool Wait(std::chrono::microseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool rung = cv_.wait_for(lock, limit, [this] { return rung_; });
        rung_ = false;
        return rung;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool rung_ = false;
};

constexpr std::size_t kCapacity = 16384;
constexpr std::size_t kSizes[] = {0, 16, 100, 4000, 20000, 16, 16, 1};

std::size_t SizeOf(unsigned i)
{
    return kSizes[i % (sizeof kSizes / sizeof kSizes[0])];
}

TEST(RingWake, NoWakeUpIsLostBetweenTwoThreads)
{
    LocalRegion region(kCapacity);
    RingView view;
    ASSERT_TRUE(RingView::Format(region.Base(), region.size(), kCapacity, view));
    TestBell dataBell;   // the consumer sleeps on it
    TestBell spaceBell;  // the producer sleeps on it
    constexpr unsigned kCount = 20000;
    unsigned producerTimeouts = 0;
    unsigned producerSleeps = 0;
    unsigned producerRechecks = 0;

    std::thread producerThread([&] {
        RingProducer producer(view, 1 << 20);
        for (unsigned i = 0; i < kCount; ++i) {
            const auto body = Pattern(SizeOf(i), i);
            std::size_t done = 0;
            bool freshFlag = true;
            for (;;) {
                const auto put = producer.Put(body.data(), body.size(), done);
                if (put.wakeConsumer) {
                    dataBell.Ring();
                }
                if (put.status != RingProducer::Status::Full) {
                    ASSERT_EQ(put.status, RingProducer::Status::Done);
                    break;
                }
                if (!producer.PrepareToWait()) {
                    freshFlag = true;
                    continue;
                }
                ++producerSleeps;
                if (freshFlag) {
                    freshFlag = spaceBell.Wait(kRecheckAfter);  // ran out: the flag stands, put again
                    producerRechecks += freshFlag ? 0 : 1;
                    continue;
                }
                producerTimeouts += spaceBell.Wait() ? 0 : 1;
                freshFlag = true;
            }
            producer.StopWaiting();
            if (i % 64 == 0) {
                std::this_thread::yield();  // lets the consumer run dry and sleep now and then
            }
        }
    });

    RingConsumer consumer(view, 1 << 20);
    std::vector<unsigned char> out;
    unsigned consumerTimeouts = 0;
    unsigned consumerSleeps = 0;
    unsigned got = 0;
    while (got < kCount) {
        const auto read = consumer.Read(out);
        if (read.wakeProducer) {
            spaceBell.Ring();
        }
        if (read.status == RingConsumer::Status::Body) {
            ASSERT_EQ(out, Pattern(SizeOf(got), got)) << "body " << got;
            ++got;
            continue;
        }
        ASSERT_EQ(read.status, RingConsumer::Status::Empty);
        if (consumer.PrepareToSleep()) {
            ++consumerSleeps;
            if (!dataBell.Wait(kRecheckAfter) && !consumer.Pending()) {
                consumerTimeouts += dataBell.Wait() ? 0 : 1;
            }
            consumer.StopSleeping();
        }
    }
    producerThread.join();
    EXPECT_EQ(consumerTimeouts, 0u) << "the consumer slept on a record";
    EXPECT_EQ(producerTimeouts, 0u) << "the producer slept on free space";
    EXPECT_GT(consumerSleeps, 0u) << "the consumer never slept: the protocol was not exercised";
    EXPECT_GT(producerSleeps, 0u) << "the producer never waited for space";
}

}  // namespace
