// LeaseCount: no lease once closed, and the closer learns when the last one
// taken before is back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lease_count.h"

using BrevaneSDK::LeaseCount;

TEST(LeaseCount, LeasesOnlyWhileOpenAndTheLastOneAfterCloseIsReported)
{
    LeaseCount leases;
    EXPECT_FALSE(leases.Take());  // never opened
    leases.Open(1);
    EXPECT_FALSE(leases.Give());  // open, even at 0: nobody waits
    EXPECT_TRUE(leases.Take());
    EXPECT_TRUE(leases.Take());
    EXPECT_EQ(leases.Taken(), 2u);
    leases.Close();
    EXPECT_FALSE(leases.Take());
    EXPECT_FALSE(leases.Give());  // one still out
    EXPECT_EQ(leases.Taken(), 1u);
    EXPECT_TRUE(leases.Give());  // the last one after Close
    EXPECT_EQ(leases.Taken(), 0u);

    leases.Open(0);
    EXPECT_TRUE(leases.Take());
    leases.ForgetLeases();  // still open, the count gone
    EXPECT_EQ(leases.Taken(), 0u);
    EXPECT_TRUE(leases.Take());
}

// Threads lease as fast as they can while the count is closed: once the closer
// has seen 0, no thread is inside and none gets in again.
TEST(LeaseCount, NoLesseeIsInsideOnceTheClosedCountIsBackAtZero)
{
    for (int round = 0; round < 20; ++round) {
        LeaseCount leases;
        leases.Open(0);
        std::atomic<int> inside{0};
        std::atomic<int> afterDrain{0};
        std::atomic<bool> drained{false};
        std::atomic<bool> stop{false};
        std::vector<std::thread> lessees;
        for (int t = 0; t < 4; ++t) {
            lessees.emplace_back([&] {
                while (!stop.load()) {
                    if (leases.Take()) {
                        inside.fetch_add(1);
                        if (drained.load()) {
                            afterDrain.fetch_add(1);
                        }
                        inside.fetch_sub(1);
                        (void)leases.Give();
                    }
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        leases.Close();
        while (leases.Taken() != 0) {
            std::this_thread::yield();
        }
        drained.store(true);
        EXPECT_EQ(inside.load(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop.store(true);
        for (std::thread& lessee : lessees) {
            lessee.join();
        }
        EXPECT_EQ(afterDrain.load(), 0);
    }
}
