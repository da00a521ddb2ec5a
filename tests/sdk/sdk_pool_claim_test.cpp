// Init's claim against the shared word: slots whose endpoint another process
// holds are passed over, stale bits are taken as free, and the claim's lines
// are those of the slot finally taken.
#include <random>

#include "sdk_fixture.h"

using namespace SdkTest;

namespace {

constexpr const char* kBitLine = "GetModuleID, modulePool bit = %d";
constexpr const char* kWordLine = "GetModuleID, brevaneSdkModulePool = %d";

void EndpointsInUse(std::vector<int> moduleIds)
{
    std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
    FakeIPC::Recorded().endpointsInUse = std::move(moduleIds);
}

}  // namespace

TEST_F(SdkTest, SlotsWhoseEndpointIsInUseArePassedOver)
{
    Word().Store(0x4);  // a live neighbour on slot 2
    EndpointsInUse({0x960000, 0x970000});
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);
    EXPECT_EQ(CapturedLines(), (std::vector<LogLine>{Line(3, kBitLine, 3), Line(3, kWordLine, 0xC)}));
    EXPECT_EQ(FakeIPC::Recorded().constructedFor, std::vector<int>{0x990000});
    EXPECT_EQ(Word().Load(), 0xCu);
    ClearCapturedLines();
    sdk_->UnInit();
    EXPECT_EQ(CapturedLines(), (std::vector<LogLine>{Line(1, "UnInit."), Line(3, "Release mmoduleid, brevaneSdkModulePool = %d", 4)}));
}

TEST_F(SdkTest, NoSlotWithAFreeEndpointGivesNoModuleSilently)
{
    std::vector<int> all;
    for (int slot = 0; slot < 64; ++slot) {
        all.push_back((slot + 150) << 16);
    }
    EndpointsInUse(all);
    EXPECT_EQ(sdk_->Init(), BREVANE_ERR_NO_MODULE);
    EXPECT_TRUE(CapturedLines().empty());
    EXPECT_EQ(Word().Load(), 0u);
    EXPECT_EQ(sdk_->Register("abc", HostReceive), BREVANE_ERR_NO_MODULE);
}

TEST_F(SdkTest, BitsOfDeadHoldersAreTakenAsFree)
{
    Word().Write(~0ull);  // every bit set, nobody alive behind them
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);
    EXPECT_EQ(CapturedLines(), (std::vector<LogLine>{Line(3, kBitLine, 0), Line(3, kWordLine, -1)}));
    EXPECT_EQ(FakeIPC::Recorded().constructedFor, std::vector<int>{0x960000});
}

TEST_F(SdkTest, RandomWordsAndNeighboursLeaveInitWorkingWhileASlotIsFree)
{
    std::mt19937_64 random(7);
    for (int round = 0; round < 100; ++round) {
        const std::uint64_t held = random() & random() & random();
        Word().Hold(held);
        Word().Write(random());
        int lowestFree = 0;
        while (lowestFree < 63 && (held & (1ull << lowestFree)) != 0) {
            ++lowestFree;
        }
        ClearCapturedLines();
        ASSERT_EQ(sdk_->Init(), BREVANE_OK) << round;
        ASSERT_EQ(CapturedLines().at(0), Line(3, kBitLine, lowestFree)) << round;
        sdk_->UnInit();
    }
}
