// Claim and release on the shared word, with neighbours (other attachments,
// as other processes) holding slots: the kernel's holds, not the word's bits,
// decide which slots are free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "module_pool.h"
#include "pool_neighbours.h"
#include "scoped_runtime_dir.h"

using namespace BrevaneSDK;

namespace {

class ModulePool : public ::testing::Test {
protected:
    TestSupport::ScopedRuntimeDir runtimeDir_;
    PoolTest::PoolNeighbours neighbours_;
    PoolWord mine_;
};

struct Row {
    const char* name;
    std::uint64_t word;       // as the word reads before the claim
    std::uint64_t held;       // the slots live neighbours hold
    std::uint64_t passOver;
    int slot;
    std::uint64_t after;
};

class ClaimRows : public ModulePool, public ::testing::WithParamInterface<Row> {};

}  // namespace

TEST_P(ClaimRows, TakeTheLowestSlotNoLiveProcessHolds)
{
    const Row& row = GetParam();
    neighbours_.Hold(row.held);
    neighbours_.Write(row.word);
    EXPECT_EQ(ClaimLowestFreeSlot(mine_, row.passOver), row.slot);
    EXPECT_EQ(neighbours_.Load(), row.after);
}

INSTANTIATE_TEST_SUITE_P(
    Words, ClaimRows,
    ::testing::Values(Row{"FirstProcess", 0x0, 0x0, 0, 0, 0x1}, Row{"ThreeTaken", 0x7, 0x7, 0, 3, 0xF},
                      Row{"LowestClearNotTheNext", 0x5, 0x5, 0, 1, 0x7},
                      Row{"LowHalfTaken", 0xFFFFFFFFull, 0xFFFFFFFFull, 0, 32, 0x1FFFFFFFFull},
                      Row{"AllButTheLast", ~0ull >> 1, ~0ull >> 1, 0, 63, ~0ull},
                      Row{"StaleBitsOfDeadHolders", 0x7, 0x0, 0, 0, 0x7},
                      Row{"StaleFullWord", ~0ull, 0x1, 0, 1, ~0ull},
                      Row{"BitsLostFromTheWordComeBack", 0x0, 0x3, 0, 2, 0x7},
                      Row{"PassedOverSlotsStayClear", 0x0, 0x0, 0x3, 2, 0x4},
                      Row{"PassOverAndHeldTogether", 0x10, 0x1, 0x2, 2, 0x15}),
    [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

TEST_F(ModulePool, NoSlotLeftLeavesTheWordUnchanged)
{
    neighbours_.Store(~0ull >> 1);
    EXPECT_EQ(ClaimLowestFreeSlot(mine_, SlotBit(63)), kPoolSlots);
    EXPECT_EQ(neighbours_.Load(), ~0ull >> 1);
    neighbours_.Store(~0ull);
    EXPECT_EQ(ClaimLowestFreeSlot(mine_), kPoolSlots);
    EXPECT_EQ(neighbours_.Load(), ~0ull);
}

TEST_F(ModulePool, ReleaseClearsOnlyItsBitAndFreesTheSlot)
{
    neighbours_.Store(0x1F);
    ASSERT_EQ(ClaimLowestFreeSlot(mine_), 5);
    neighbours_.FetchAnd(~SlotBit(4));  // 0x2F
    EXPECT_EQ(ReleaseSlot(mine_, 5), 0xFu);
    EXPECT_EQ(neighbours_.Load(), 0xFu);
    EXPECT_EQ(ReleaseSlot(mine_, 5), 0xFu);  // already clear: nothing else changes
    neighbours_.Hold(neighbours_.Held() | SlotBit(5));
    EXPECT_NE(neighbours_.Held() & SlotBit(5), 0u);  // free for others again
}

TEST_F(ModulePool, RandomWordsNeverHideAFreeSlotNorGiveOutAHeldOne)
{
    std::mt19937_64 random(20261223);
    for (int round = 0; round < 200; ++round) {
        const std::uint64_t word = random();
        const std::uint64_t held = random() & random() & random();  // some live neighbours
        neighbours_.Hold(held);
        neighbours_.Write(word);
        int lowestFree = 0;
        while (lowestFree < kPoolSlots && (held & SlotBit(lowestFree)) != 0) {
            ++lowestFree;
        }
        const int slot = ClaimLowestFreeSlot(mine_);
        ASSERT_EQ(slot, lowestFree) << std::hex << word << " " << held;
        if (slot < kPoolSlots) {
            EXPECT_NE(neighbours_.Load() & SlotBit(slot), 0u);
            ReleaseSlot(mine_, slot);
        }
    }
}

TEST_F(ModulePool, RacingClaimsNeverShareASlot)
{
    // Eight attachments, as eight processes, claim until nothing is left.
    constexpr int kClaimers = 8;
    std::vector<std::vector<int>> slots(kClaimers);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClaimers; ++i) {
        threads.emplace_back([&slots, &done, i] {
            PoolWord own;
            for (;;) {
                const int slot = ClaimLowestFreeSlot(own);
                if (slot == kPoolSlots) {
                    break;
                }
                slots[i].push_back(slot);
            }
            // Held until every claimer found the pool full: a slot let go
            // earlier could be claimed again by one that started late.
            done.fetch_add(1);
            while (done.load() < kClaimers) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            for (int slot : slots[i]) {
                ReleaseSlot(own, slot);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::multiset<int> taken;
    for (const auto& own : slots) {
        taken.insert(own.begin(), own.end());
    }
    for (int slot = 0; slot < kPoolSlots; ++slot) {
        EXPECT_EQ(taken.count(slot), 1u) << slot;
    }
    EXPECT_EQ(neighbours_.Load(), 0u);
}

TEST_F(ModulePool, ClaimAndReleaseInterleavedKeepTheWordConsistent)
{
    // Eight attachments contending without a pause: on a loaded machine one
    // waited up to 180 ms for the word's lock (ThreadSanitizer), past the
    // patience after which a claim or release goes on without it. This is
    // about the word under its lock, so they wait as long as it takes.
    const std::chrono::milliseconds asLongAsItTakes(60000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([asLongAsItTakes] {
            // Read through its own attachment: one is used by one thread at a
            // time (the process's under poolMutex), and eight threads making
            // the fixture's first read at once each attached it anew.
            PoolWord own;
            for (int i = 0; i < 2000; ++i) {
                const int slot = ClaimLowestFreeSlot(own, 0, asLongAsItTakes);
                ASSERT_LT(slot, kPoolSlots);
                ASSERT_NE(own.Read() & SlotBit(slot), 0u);
                ReleaseSlot(own, slot, asLongAsItTakes);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(neighbours_.Load(), 0u);
}
