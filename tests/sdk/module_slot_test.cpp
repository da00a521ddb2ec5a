// ModuleSlot: the claim, pass-over and release of this process's module slot
// under poolMutex, with their lines, against the shared word.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "log_capture.h"
#include "log_channel.h"
#include "module_slot.h"
#include "pool_neighbours.h"
#include "scoped_runtime_dir.h"

using namespace SdkTest;
using BrevaneSDK::ModuleSlot;

namespace {

constexpr const char* kBitLine = "GetModuleID, modulePool bit = %d";
constexpr const char* kWordLine = "GetModuleID, brevaneSdkModulePool = %d";
constexpr const char* kReleaseLine = "Release mmoduleid, brevaneSdkModulePool = %d";

int LowBits(std::uint64_t word)
{
    return static_cast<int>(static_cast<std::uint32_t>(word));
}

class ModuleSlotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetLogHook(nullptr);
        log_.SetCallback(CaptureLog);
        ClearCapturedLines();
    }
    void TearDown() override
    {
        SetLogHook(nullptr);
        slot_.Detach();  // before the directory goes
    }

    TestSupport::ScopedRuntimeDir runtimeDir_;
    PoolTest::PoolNeighbours neighbours_;
    BrevaneSDK::LogChannel log_;
    ModuleSlot slot_{log_};
};

TEST_F(ModuleSlotTest, ClaimReturnsTheLowestFreeSlotAndItsModuleIdWithoutALine)
{
    struct Row {
        std::uint64_t held;
        int poolBit;
        std::int32_t moduleId;
        std::uint64_t wordAfter;
    };
    const Row rows[] = {
        {0x0, 0, 0x960000, 0x1},                        // the first process
        {0x7, 3, 0x990000, 0xF},                        // slots 0 to 2 taken
        {0x5, 1, 0x970000, 0x7},                        // the lowest clear bit, not 3
        {0xFFFFFFFFull, 32, 0xB60000, 0x1FFFFFFFFull},  // the line shows -1
        {~0ull >> 1, 63, 0xD50000, ~0ull},              // the last free one
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.poolBit);
        neighbours_.Store(row.held);
        ClearCapturedLines();
        const ModuleSlot::Claimed claimed = slot_.Claim();
        ASSERT_TRUE(claimed);
        EXPECT_EQ(claimed.poolBit, row.poolBit);
        EXPECT_EQ(claimed.moduleId, row.moduleId);
        EXPECT_EQ(neighbours_.Load(), row.wordAfter);
        EXPECT_TRUE(CapturedLines().empty());

        slot_.Announce(claimed);
        slot_.Release(claimed);
        EXPECT_EQ(CapturedLines(),
                  (std::vector<LogLine>{Line(3, kBitLine, row.poolBit), Line(3, kWordLine, LowBits(row.wordAfter)),
                                        Line(3, kReleaseLine, LowBits(row.held))}));
        EXPECT_EQ(neighbours_.Load(), row.held);
    }
}

TEST_F(ModuleSlotTest, AllSlotsTakenGivesNoSlotAndNoLine)
{
    neighbours_.Store(~0ull);
    const ModuleSlot::Claimed claimed = slot_.Claim();
    EXPECT_FALSE(claimed);
    EXPECT_EQ(claimed.moduleId, -1);
    EXPECT_EQ(neighbours_.Load(), ~0ull);
    EXPECT_TRUE(CapturedLines().empty());
}

TEST_F(ModuleSlotTest, PassedOverSlotIsGivenBackWithoutALine)
{
    neighbours_.Store(0x1);
    const ModuleSlot::Claimed passed = slot_.Claim();
    ASSERT_EQ(passed.poolBit, 1);
    slot_.PassOver(passed);
    EXPECT_EQ(neighbours_.Load(), 0x1u);
    EXPECT_TRUE(CapturedLines().empty());

    // Passed over, the next claim goes above it; once that is back, it is free again.
    const ModuleSlot::Claimed above = slot_.Claim(BrevaneSDK::SlotBit(passed.poolBit));
    EXPECT_EQ(above.poolBit, 2);
    slot_.Release(above);
    const ModuleSlot::Claimed again = slot_.Claim();
    EXPECT_EQ(again.poolBit, 1);
    slot_.Release(again);
    EXPECT_EQ(CapturedLines(), (std::vector<LogLine>{Line(3, kReleaseLine, 0x1), Line(3, kReleaseLine, 0x1)}));
}

// What the log callback tried from inside the first claim line.
ModuleSlot* reentered = nullptr;
ModuleSlot::Claimed held;
struct FromTheLine {
    bool heldByCaller = false;
    bool claimed = true;
    int lines = 0;
} fromTheLine;

void ClaimAndReleaseFromTheLine(const LogLine& line)
{
    if (line.format != kBitLine) {
        return;
    }
    ++fromTheLine.lines;
    fromTheLine.heldByCaller = reentered->HeldByCaller();
    fromTheLine.claimed = static_cast<bool>(reentered->Claim());
    reentered->Release(held);  // refused: the slot stays held
}

TEST_F(ModuleSlotTest, ClaimAndReleaseFromALogLineAreRefusedInsteadOfDeadlocking)
{
    neighbours_.Store(0x1);
    held = slot_.Claim();
    ASSERT_EQ(held.poolBit, 1);
    reentered = &slot_;
    fromTheLine = FromTheLine{};
    SetLogHook(ClaimAndReleaseFromTheLine);
    slot_.Announce(held);
    SetLogHook(nullptr);

    EXPECT_EQ(fromTheLine.lines, 1);
    EXPECT_TRUE(fromTheLine.heldByCaller);
    EXPECT_FALSE(fromTheLine.claimed);
    EXPECT_FALSE(slot_.HeldByCaller());
    EXPECT_EQ(neighbours_.Load(), 0x3u);  // neither a second slot nor the release
    EXPECT_EQ(CapturedLines(), (std::vector<LogLine>{Line(3, kBitLine, 1), Line(3, kWordLine, 3)}));
    slot_.Release(held);
    EXPECT_EQ(neighbours_.Load(), 0x1u);
}

}  // namespace
