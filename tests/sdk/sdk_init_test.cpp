// Init, the claim of a module slot, UnInit and the SDK object's teardown.
#include <thread>

#include "sdk_fixture.h"

using namespace SdkTest;

namespace {

// Checks how Init claims one bit of the 64-bit pool word, builds and starts an IPC client for the
// matching module id, and how UnInit undoes both. Slot n maps to module id 0x960000 + n * 0x10000.
// Tests preset Word() to stand for slots that other processes hold, then compare the log lines,
// what the fake client recorded and the word left behind. A failed or repeated call must leave
// other holders' bits as they were.
constexpr const char* kBitLine = "GetModuleID, modulePool bit = %d";
constexpr const char* kWordLine = "GetModuleID, brevaneSdkModulePool = %d";
constexpr const char* kReleaseLine = "Release mmoduleid, brevaneSdkModulePool = %d";

std::vector<int> BoundIdsOfLiveClient()
{
    IPCMessageClient* client = FakeIPC::LiveClient();
    return client != nullptr ? VeltrosaIPC::ClientCore::BoundIds(*client) : std::vector<int>{};
}

}  // namespace

TEST_F(SdkTest, FirstInitClaimsSlotZeroAndBindsBothHandlers)
{
    EXPECT_EQ(sdk_->Init(), BREVANE_OK);
    EXPECT_EQ(CapturedLines(), (std::vector<LogLine>{Line(3, kBitLine, 0), Line(3, kWordLine, 1)}));
    EXPECT_EQ(FakeIPC::Recorded().constructedFor, std::vector<int>{0x960000});
    EXPECT_EQ(BoundIdsOfLiveClient(), (std::vector<int>{0x960001, 0x960002}));
    // Started once, with both handlers already bound.
    EXPECT_EQ(FakeIPC::Recorded().boundAtStart, (std::vector<std::vector<int>>{{0x960001, 0x960002}}));
    EXPECT_EQ(Word().Load(), 1u);
}

// secondLine is the word after the claim as %d prints it: the low 32 bits taken as signed, so
// 0x1FFFFFFFF shows as -1.
struct PoolRow {
    std::uint64_t before;
    int slot;
    int moduleId;
    std::uint64_t after;
    int secondLine;
};

class PoolTableTest : public SdkTest, public ::testing::WithParamInterface<PoolRow> {};

TEST_P(PoolTableTest, ClaimsLowestClearBit)
{
    const PoolRow row = GetParam();
    Word().Store(row.before);
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);
    EXPECT_EQ(CapturedLines(), (std::vector<LogLine>{Line(3, kBitLine, row.slot), Line(3, kWordLine, row.secondLine)}));
    EXPECT_EQ(FakeIPC::Recorded().constructedFor, std::vector<int>{row.moduleId});
    EXPECT_EQ(BoundIdsOfLiveClient(), (std::vector<int>{row.moduleId + 1, row.moduleId + 2}));
    EXPECT_EQ(Word().Load(), row.after);
}

// The rows for slots 32 and 63 need a 64-bit shift and scan; slot 32 is 0x20, and 0x96 + 0x20
// gives 0xB60000.
INSTANTIATE_TEST_SUITE_P(Rows, PoolTableTest,
                         ::testing::Values(PoolRow{0x0, 0, 0x960000, 0x1, 1}, PoolRow{0x7, 3, 0x990000, 0xF, 15},
                                           PoolRow{0x5, 1, 0x970000, 0x7, 7},
                                           PoolRow{0xFFFFFFFFull, 32, 0xB60000, 0x1FFFFFFFFull, -1},
                                           PoolRow{~0ull >> 1, 63, 0xD50000, ~0ull, -1}));

TEST_F(SdkTest, FullPoolRefusesInitSilently)
{
    Word().Store(~0ull);
    EXPECT_EQ(sdk_->Init(), BREVANE_ERR_NO_MODULE);
    EXPECT_TRUE(CapturedLines().empty());
    EXPECT_TRUE(FakeIPC::Recorded().constructedFor.empty());
    EXPECT_EQ(Word().Load(), ~0ull);
    EXPECT_EQ(sdk_->Register("abc", HostReceive), BREVANE_ERR_NO_MODULE);
    ClearCapturedLines();
    sdk_->UnInit();
    EXPECT_EQ(CapturedLines(), std::vector<LogLine>{Line(1, "UnInit.")});
    EXPECT_EQ(Word().Load(), ~0ull);
}

TEST_F(SdkTest, FullPoolShowsMinusOneInTheHandshake)
{
    Word().Store(~0ull);
    ASSERT_EQ(sdk_->Init(), BREVANE_ERR_NO_MODULE);
    ClearCapturedLines();
    EXPECT_EQ(sdk_->ConnectToBrevaneServer(), BREVANE_ERR_NO_MODULE);
    EXPECT_EQ(CapturedLines()[0], Line(1, "ConnectToBrevaneServer Start, IPC module ID = %d", -1));
}

TEST_F(SdkTest, SecondInitKeepsClientAndSlot)
{
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);
    ClearCapturedLines();
    EXPECT_EQ(sdk_->Init(), BREVANE_OK);
    EXPECT_TRUE(CapturedLines().empty());
    EXPECT_EQ(FakeIPC::Recorded().constructedFor.size(), 1u);
    EXPECT_EQ(FakeIPC::Recorded().destroyed, 0);
    EXPECT_EQ(Word().Load(), 1u);
}

TEST_F(SdkTest, ClientThatCannotBeCreatedGivesTheSlotBack)
{
    Word().Store(0x1);
    FakeIPC::Recorded().constructorThrows = true;
    EXPECT_EQ(sdk_->Init(), BREVANE_ERR_NO_MODULE);
    EXPECT_EQ(CapturedLines(),
              (std::vector<LogLine>{Line(3, kBitLine, 1), Line(3, kWordLine, 3), Line(3, kReleaseLine, 1)}));
    EXPECT_EQ(Word().Load(), 1u);
    // Nothing is left to release.
    ClearCapturedLines();
    sdk_->UnInit();
    EXPECT_EQ(CapturedLines(), std::vector<LogLine>{Line(1, "UnInit.")});
}

TEST_F(SdkTest, ClientThatCannotBeStartedIsDestroyedAndGivesTheSlotBack)
{
    Word().Store(0x1);
    FakeIPC::Recorded().startThrows = true;
    EXPECT_EQ(sdk_->Init(), BREVANE_ERR_NO_MODULE);
    EXPECT_EQ(CapturedLines(),
              (std::vector<LogLine>{Line(3, kBitLine, 1), Line(3, kWordLine, 3), Line(3, kReleaseLine, 1)}));
    EXPECT_EQ(Word().Load(), 1u);
    EXPECT_EQ(FakeIPC::Recorded().destroyed, 1);
    EXPECT_EQ(FakeIPC::LiveClient(), nullptr);
    EXPECT_EQ(sdk_->Register("abc", HostReceive), BREVANE_ERR_NO_MODULE);
    // A later Init tries again, on the same slot.
    FakeIPC::Recorded().startThrows = false;
    ClearCapturedLines();
    EXPECT_EQ(sdk_->Init(), BREVANE_OK);
    EXPECT_EQ(CapturedLines(), (std::vector<LogLine>{Line(3, kBitLine, 1), Line(3, kWordLine, 3)}));
}

TEST_F(SdkTest, UnInitDestroysClientThenReleasesSlot)
{
    Word().Store(0x1F);
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);  // slot 5
    Word().FetchAnd(~(1ull << 4));        // another process lets go of slot 4: 0x2F
    ClearCapturedLines();
    sdk_->UnInit();
    EXPECT_EQ(CapturedLines(), (std::vector<LogLine>{Line(1, "UnInit."), Line(3, kReleaseLine, 15)}));
    EXPECT_EQ(Word().Load(), 0xFu);
    EXPECT_EQ(FakeIPC::Recorded().destroyed, 1);
    EXPECT_EQ(FakeIPC::LiveClient(), nullptr);
}

TEST_F(SdkTest, ReleaseLineShowsLowBitsOfStoredWord)
{
    Word().Store(~0ull >> 1);
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);  // slot 63
    ClearCapturedLines();
    sdk_->UnInit();
    EXPECT_EQ(CapturedLines(), (std::vector<LogLine>{Line(1, "UnInit."), Line(3, kReleaseLine, -1)}));
    EXPECT_EQ(Word().Load(), ~0ull >> 1);
}

TEST_F(SdkTest, InitAfterUnInitClaimsLowestFreeSlotAgain)
{
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);
    sdk_->UnInit();
    Word().FetchOr(0x1);  // another process took slot 0 meanwhile
    ClearCapturedLines();
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);
    EXPECT_EQ(CapturedLines(), (std::vector<LogLine>{Line(3, kBitLine, 1), Line(3, kWordLine, 3)}));
    EXPECT_EQ(FakeIPC::Recorded().constructedFor, (std::vector<int>{0x960000, 0x970000}));
}

TEST_F(SdkTest, TeardownOfTheObjectRunsUnInit)
{
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);
    ClearCapturedLines();
    sdk_.reset();
    EXPECT_EQ(CapturedLines(), (std::vector<LogLine>{Line(1, "UnInit."), Line(3, kReleaseLine, 0)}));
    EXPECT_EQ(FakeIPC::Recorded().destroyed, 1);
}

TEST_F(SdkTest, TeardownWithoutClientLogsOnlyUnInit)
{
    sdk_.reset();
    EXPECT_EQ(CapturedLines(), std::vector<LogLine>{Line(1, "UnInit.")});
}

TEST_F(SdkTest, UnInitWithoutClientChangesNothing)
{
    Word().Store(0x3);
    sdk_->UnInit();
    EXPECT_EQ(CapturedLines(), std::vector<LogLine>{Line(1, "UnInit.")});
    EXPECT_EQ(Word().Load(), 0x3u);
}

TEST_F(SdkTest, SetLogCallbackSendsItsLineToTheNewCallbackOnly)
{
    // The fixture registered CaptureLog; its line went to it directly.
    BrevaneSDK::VeltrosaSdkImpl fresh;
    // The check runs while fresh is still alive, because its teardown would add an "UnInit." line.
    fresh.SetLogCallback(CaptureLog);
    EXPECT_EQ(CapturedLines(), std::vector<LogLine>{Line(3, "SetLogCallback Succeed.")});
}

TEST_F(SdkTest, WithoutLogCallbackNothingIsLoggedAndResultsAreTheSame)
{
    sdk_.reset();
    ClearCapturedLines();
    BrevaneSDK::VeltrosaSdkImpl quiet;
    FakeIPC::Recorded().replier = FakeIPC::AnswerBytes("\x01");
    EXPECT_EQ(quiet.Init(), BREVANE_OK);
    EXPECT_EQ(quiet.Register("abc", HostReceive), BREVANE_OK);
    EXPECT_EQ(quiet.SendMsg("x"), BREVANE_OK);
    ASSERT_TRUE(Deliver(0x960001, "hi", 2));
    quiet.UnRegister();
    EXPECT_TRUE(CapturedLines().empty());
    ASSERT_EQ(ReceivedTexts().size(), 1u);
    EXPECT_EQ(ReceivedTexts()[0].text, "hi");
    EXPECT_EQ(FakeIPC::Posts().size(), 2u);
}

TEST_F(SdkTest, ConcurrentInitsClaimOneSlotAndOneClient)
{
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] { ok += sdk_->Init() == BREVANE_OK ? 1 : 0; });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(ok.load(), 8);
    EXPECT_EQ(FakeIPC::Recorded().constructedFor.size(), 1u);
    EXPECT_EQ(Word().Load(), 1u);
}
