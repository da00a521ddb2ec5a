// Claim and release on the pool word, within one process and under contention.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "module_pool.h"

using namespace BrevaneSDK;

TEST(ModulePool, ClaimTakesTheLowestClearBit)
{
    struct Row {
        std::uint64_t before;
        int slot;
        std::uint64_t after;
    };
    const Row rows[] = {{0x0, 0, 0x1},
                        {0x7, 3, 0xF},
                        {0x5, 1, 0x7},
                        {0xFFFFFFFFull, 32, 0x1FFFFFFFFull},
                        {~0ull >> 1, 63, ~0ull},
                        {0x8000000000000000ull, 0, 0x8000000000000001ull}};
    for (const Row& row : rows) {
        std::atomic<std::uint64_t> word{row.before};
        EXPECT_EQ(ClaimLowestFreeSlot(word), row.slot) << std::hex << row.before;
        EXPECT_EQ(word.load(), row.after) << std::hex << row.before;
    }
}

TEST(ModulePool, FullWordIsLeftUnchanged)
{
    std::atomic<std::uint64_t> word{~0ull};
    EXPECT_EQ(ClaimLowestFreeSlot(word), kPoolSlots);
    EXPECT_EQ(word.load(), ~0ull);
}

TEST(ModulePool, ReleaseClearsOnlyItsBit)
{
    std::atomic<std::uint64_t> word{0x2F};
    EXPECT_EQ(ReleaseSlot(word, 5), 0xFu);
    EXPECT_EQ(word.load(), 0xFu);
    EXPECT_EQ(ReleaseSlot(word, 5), 0xFu);  // already clear: nothing else changes
    std::atomic<std::uint64_t> top{~0ull};
    EXPECT_EQ(ReleaseSlot(top, 63), ~0ull >> 1);
}

TEST(ModulePool, RacingClaimsNeverShareASlot)
{
    std::atomic<std::uint64_t> word{0};
    std::vector<int> slots(kPoolSlots + 16, -1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        threads.emplace_back([&, i] { slots[i] = ClaimLowestFreeSlot(word); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::multiset<int> taken(slots.begin(), slots.end());
    EXPECT_EQ(taken.count(kPoolSlots), 16u);
    for (int slot = 0; slot < kPoolSlots; ++slot) {
        EXPECT_EQ(taken.count(slot), 1u) << slot;
    }
    EXPECT_EQ(word.load(), ~0ull);
}

TEST(ModulePool, ClaimAndReleaseInterleavedKeepTheWordConsistent)
{
    std::atomic<std::uint64_t> word{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                const int slot = ClaimLowestFreeSlot(word);
                ASSERT_LT(slot, kPoolSlots);
                ASSERT_NE(word.load() & (1ull << slot), 0u);
                ReleaseSlot(word, slot);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(word.load(), 0u);
}
