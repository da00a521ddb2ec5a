// Register and the connect handshake: results, lines and the request sent.
#include <unistd.h>

#include "process_info.h"
#include "sdk_fixture.h"

using namespace SdkTest;

namespace {

// Runs Register against a scripted fake IPC layer and checks three things: the returned code, the
// exact sequence of captured log lines, and the request the fake recorded. Most tests call Init,
// clear the lines it logged, choose the peer's answer through Script, and then register. That
// answer decides which branch of the handshake runs and so which lines follow kSent. The format
// strings are compared literally, together with the leading number and the argument, so rewording
// a line in the SDK breaks these tests.
constexpr const char* kStart = "ConnectToBrevaneServer Start, IPC module ID = %d";
constexpr const char* kSent = "SendIPCMessage MSG_BREVANE_CONNECT_SERVER_MSG";
constexpr const char* kNoClient = "SendIPCMessage MSG_BREVANE_CONNECT_SERVER_MSG failed";
constexpr const char* kNoService = "Service not Started.";
constexpr const char* kEnd = "ConnectToBrevaneServer end.";
constexpr const char* kPool = "brevaneSdkModulePool = %lld";

void Script(FakeIPC::Replier replier)
{
    std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
    FakeIPC::Recorded().replier = std::move(replier);
}

std::string Pid()
{
    return std::to_string(::getpid());
}

}  // namespace

TEST_F(SdkTest, RegisterAnsweredOneSendsTheConnectRequest)
{
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);
    ClearCapturedLines();
    Script(FakeIPC::AnswerBytes("\x01"));
    const std::uint32_t before = BrevaneSDK::TickCountMs();
    EXPECT_EQ(sdk_->Register("abc", HostReceive), BREVANE_OK);
    const std::uint32_t after = BrevaneSDK::TickCountMs();
    EXPECT_EQ(CapturedLines(), (std::vector<LogLine>{LineLL(1, kPool, 1), Line(1, kStart, 0x960000), Line(1, kSent),
                                                     Line(3, "connectRet: %d", 1), Line(1, kEnd)}));
    const auto requests = FakeIPC::Requests();
    ASSERT_EQ(requests.size(), 1u);
    const TagIPCMessageItem& item = requests[0].item;
    const std::string body = "abc " + Pid() + " 1.0.0.6\n";
    EXPECT_EQ(item.dstModuleId, 0x860000);
    EXPECT_EQ(item.srcModuleId, 0x960000);
    EXPECT_EQ(item.msgId, 0x860001);
    EXPECT_EQ(item.syncMsgId, 0x860001);
    EXPECT_EQ(item.reserved, -1);
    EXPECT_GE(item.tickCount, before);
    EXPECT_LE(item.tickCount, after);
    EXPECT_EQ(item.dataLen, static_cast<int>(body.size() + 1));
    EXPECT_EQ(requests[0].body, body + std::string(1, '\0'));
    EXPECT_EQ(item.itemFlag, 1);
    EXPECT_EQ(requests[0].waitLimit, 1000u);
    EXPECT_TRUE(FakeIPC::Posts().empty());
}

// connectRet is compared only when connectRetLine is true. bytes is a std::string so that an
// answer can hold a zero byte or be empty.
struct AnswerRow {
    const char* name;
    std::string bytes;
    int result;
    bool connectRetLine;
    int connectRet;
};

class AnswerTest : public SdkTest, public ::testing::WithParamInterface<AnswerRow> {};

TEST_P(AnswerTest, AnswerGivesResultAndLines)
{
    const AnswerRow row = GetParam();
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);
    ClearCapturedLines();
    Script(FakeIPC::AnswerBytes(row.bytes));
    EXPECT_EQ(sdk_->Register("abc", HostReceive), row.result);
    std::vector<LogLine> expected{LineLL(1, kPool, 1), Line(1, kStart, 0x960000), Line(1, kSent)};
    if (row.connectRetLine) {
        expected.push_back(Line(3, "connectRet: %d", row.connectRet));
    }
    expected.push_back(Line(1, kEnd));
    EXPECT_EQ(CapturedLines(), expected);
}

// The explicit lengths matter: without one, "\x00" would give an empty string and repeat the
// EmptyNonNull case. 0xFF must show as 255, not -1, so the answer byte is read as unsigned, and a
// nonzero value other than 1 is accepted too.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(AnswerRow{"One", std::string("\x01", 1), BREVANE_OK, true, 1},
                      AnswerRow{"FF", std::string("\xFF", 1), BREVANE_OK, true, 255},
                      AnswerRow{"Zero", std::string("\x00", 1), BREVANE_ERR_REFUSED, true, 0},
                      AnswerRow{"TwoBytes", std::string("\x01\x01", 2), BREVANE_ERR_REFUSED, false, 0},
                      AnswerRow{"EmptyNonNull", std::string(), BREVANE_ERR_REFUSED, false, 0}),
    [](const ::testing::TestParamInfo<AnswerRow>& row) { return std::string(row.param.name); });

struct NoReplyRow {
    const char* name;
    FakeIPC::Replier (*replier)();
};

class NoReplyTest : public SdkTest, public ::testing::WithParamInterface<NoReplyRow> {};

TEST_P(NoReplyTest, GivesServiceNotStarted)
{
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);
    ClearCapturedLines();
    Script(GetParam().replier());
    EXPECT_EQ(sdk_->Register("abc", HostReceive), BREVANE_ERR_IPC);
    EXPECT_EQ(CapturedLines(), (std::vector<LogLine>{LineLL(1, kPool, 1), Line(1, kStart, 0x960000), Line(1, kSent),
                                                     Line(4, kNoService)}));
}

INSTANTIATE_TEST_SUITE_P(Replies, NoReplyTest,
                         ::testing::Values(NoReplyRow{"NoAnswer", &FakeIPC::NoAnswer},
                                           NoReplyRow{"TrueWithNullData", &FakeIPC::AnswerNullData}),
                         [](const ::testing::TestParamInfo<NoReplyRow>& row) { return std::string(row.param.name); });

TEST_F(SdkTest, RegisterBeforeInitStoresAndFailsWithNoModule)
{
    EXPECT_EQ(sdk_->Register("abc", HostReceive), BREVANE_ERR_NO_MODULE);
    EXPECT_EQ(CapturedLines(),
              (std::vector<LogLine>{LineLL(1, kPool, 0), Line(1, kStart, 0), Line(4, kNoClient)}));
    EXPECT_TRUE(FakeIPC::Requests().empty());
    // Stored all the same: a later Init plus a service notice uses them.
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);
    Script(FakeIPC::AnswerBytes("\x01"));
    ASSERT_TRUE(Deliver(0x960002, nullptr, 0));
    ASSERT_EQ(FakeIPC::Requests().size(), 1u);
    EXPECT_EQ(FakeIPC::Requests()[0].body.substr(0, 4), "abc ");
    ASSERT_TRUE(Deliver(0x960001, "t", 1));
    ASSERT_EQ(ReceivedTexts().size(), 1u);
}

TEST_F(SdkTest, SlotsHeldByOthersShowInTheRegisterLine)
{
    Word().Store(0x100000001ull);  // slots 0 and 32
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);
    EXPECT_EQ(CapturedLines(), (std::vector<LogLine>{Line(3, "GetModuleID, modulePool bit = %d", 1),
                                                     Line(3, "GetModuleID, brevaneSdkModulePool = %d", 3)}));
    ClearCapturedLines();
    Script(FakeIPC::AnswerBytes("\x01"));
    ASSERT_EQ(sdk_->Register("abc", HostReceive), BREVANE_OK);
    ASSERT_FALSE(CapturedLines().empty());
    EXPECT_EQ(CapturedLines()[0], LineLL(1, kPool, 4294967299LL));
    EXPECT_EQ(CapturedLines()[1], Line(1, kStart, 0x970000));
}

TEST_F(SdkTest, RegisterAfterUnRegisterShowsTheLastModuleId)
{
    InitAndRegister();
    sdk_->UnRegister();
    ClearCapturedLines();
    EXPECT_EQ(sdk_->Register("abc", HostReceive), BREVANE_ERR_NO_MODULE);
    EXPECT_EQ(CapturedLines(),
              (std::vector<LogLine>{LineLL(1, kPool, 0), Line(1, kStart, 0x960000), Line(4, kNoClient)}));
}

TEST_F(SdkTest, IdentityWithSpacesLineFeedsAndZerosIsSentUnchanged)
{
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);
    Script(FakeIPC::AnswerBytes("\x01"));
    const std::string name("a b\nc\0d", 7);
    ASSERT_EQ(sdk_->Register(name, HostReceive), BREVANE_OK);
    const auto requests = FakeIPC::Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, name + " " + Pid() + " 1.0.0.6\n" + std::string(1, '\0'));
}

TEST_F(SdkTest, SecondRegisterSendsTheNewIdentity)
{
    InitAndRegister();
    Script(FakeIPC::AnswerBytes("\x01"));
    ASSERT_EQ(sdk_->Register("xyz", HostReceiveOther), BREVANE_OK);
    const auto requests = FakeIPC::Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body.substr(0, 4), "xyz ");
}
