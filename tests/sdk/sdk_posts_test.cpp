// Outbound posts: SendMsg and UnRegister.
#include <unistd.h>

#include "sdk_fixture.h"

using namespace SdkTest;

namespace {

constexpr const char* kPostLine = "Post BrevaneMsg to Service: %s";

// Checks the header fields that a text post and a disconnect post share; dataLen depends on the
// body, so callers check it themselves.
void ExpectPostFields(const TagIPCMessageItem& item, int msgId, int srcModuleId)
{
    EXPECT_EQ(item.dstModuleId, 0x860000);
    EXPECT_EQ(item.srcModuleId, srcModuleId);
    EXPECT_EQ(item.msgId, msgId);
    EXPECT_EQ(item.syncMsgId, -1);
    EXPECT_EQ(item.reserved, -1);
    EXPECT_EQ(item.tickCount, 0u);
    EXPECT_EQ(item.itemFlag, 1);
}

}  // namespace

struct SendRow {
    const char* name;
    std::string text;
    // Differs from text when the text holds a zero byte, because %s stops there while the post
    // carries every byte.
    std::string logged;
};

class SendTest : public SdkTest, public ::testing::WithParamInterface<SendRow> {};

TEST_P(SendTest, PostsTheTextWithItsZeroByte)
{
    const SendRow row = GetParam();
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);
    ClearCapturedLines();
    EXPECT_EQ(sdk_->SendMsg(row.text), BREVANE_OK);
    EXPECT_EQ(CapturedLines(), std::vector<LogLine>{LineText(1, kPostLine, row.logged)});
    const auto posts = FakeIPC::Posts();
    ASSERT_EQ(posts.size(), 1u);
    ExpectPostFields(posts[0].item, 0x860003, 0x960000);
    EXPECT_EQ(posts[0].item.dataLen, static_cast<int>(row.text.size() + 1));
    EXPECT_EQ(posts[0].body, row.text + std::string(1, '\0'));
}

// InnerZero passes its length of 5 explicitly, since a string built from the bare literal would
// end at the inner zero and never test it.
INSTANTIATE_TEST_SUITE_P(Texts, SendTest,
                         ::testing::Values(SendRow{"Abc", "abc", "abc"}, SendRow{"Empty", "", ""},
                                           SendRow{"InnerZero", std::string("ab\0cd", 5), "ab"}),
                         [](const ::testing::TestParamInfo<SendRow>& row) { return std::string(row.param.name); });

TEST_F(SdkTest, SendWithoutRegisterPostsAndGivesThePostsResult)
{
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);
    FakeIPC::Recorded().postResult = false;
    EXPECT_EQ(sdk_->SendMsg("abc"), BREVANE_ERR_IPC);
    EXPECT_EQ(FakeIPC::Posts().size(), 1u);
}

TEST_F(SdkTest, SendBeforeInitAndAfterUnRegisterLogsAndPostsNothing)
{
    EXPECT_EQ(sdk_->SendMsg("abc"), BREVANE_ERR_IPC);
    InitAndRegister();
    sdk_->UnRegister();
    FakeIPC::Recorded().posts.clear();
    ClearCapturedLines();
    EXPECT_EQ(sdk_->SendMsg("def"), BREVANE_ERR_IPC);
    EXPECT_EQ(CapturedLines(), std::vector<LogLine>{LineText(1, kPostLine, "def")});
    EXPECT_TRUE(FakeIPC::Posts().empty());
}

TEST_F(SdkTest, UnRegisterPostsDisconnectThenUnInits)
{
    InitAndRegister();
    sdk_->UnRegister();
    EXPECT_EQ(CapturedLines(),
              (std::vector<LogLine>{Line(3, "Post DISCONNECT IPC."), Line(1, "UnInit."),
                                    Line(3, "Release mmoduleid, brevaneSdkModulePool = %d", 0)}));
    const auto posts = FakeIPC::Posts();
    ASSERT_EQ(posts.size(), 1u);
    const std::string body = "abc " + std::to_string(::getpid()) + "\n";
    ExpectPostFields(posts[0].item, 0x860002, 0x960000);
    EXPECT_EQ(posts[0].item.dataLen, static_cast<int>(body.size() + 1));
    EXPECT_EQ(posts[0].body, body + std::string(1, '\0'));
    EXPECT_EQ(FakeIPC::Recorded().destroyed, 1);
    EXPECT_EQ(Word().Load(), 0u);
}

TEST_F(SdkTest, UnRegisterWithoutRegisterSendsEmptyIdentity)
{
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);
    sdk_->UnRegister();
    const auto posts = FakeIPC::Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, " " + std::to_string(::getpid()) + "\n" + std::string(1, '\0'));
}

TEST_F(SdkTest, UnRegisterWhosePostFailsStillUnInits)
{
    InitAndRegister();
    FakeIPC::Recorded().postResult = false;
    sdk_->UnRegister();
    EXPECT_EQ(CapturedLines(),
              (std::vector<LogLine>{Line(3, "Post DISCONNECT IPC."), Line(1, "UnInit."),
                                    Line(3, "Release mmoduleid, brevaneSdkModulePool = %d", 0)}));
    EXPECT_EQ(FakeIPC::Recorded().destroyed, 1);
}

TEST_F(SdkTest, UnRegisterBeforeInitOrTwiceDoesNothing)
{
    sdk_->UnRegister();
    EXPECT_TRUE(CapturedLines().empty());
    InitAndRegister();
    sdk_->UnRegister();
    ClearCapturedLines();
    FakeIPC::Recorded().posts.clear();
    sdk_->UnRegister();
    EXPECT_TRUE(CapturedLines().empty());
    EXPECT_TRUE(FakeIPC::Posts().empty());
}

TEST_F(SdkTest, InitAfterUnRegisterKeepsIdentityAndCallback)
{
    InitAndRegister();
    sdk_->UnRegister();
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);
    ASSERT_TRUE(Deliver(0x960001, "back", 4));
    ASSERT_EQ(ReceivedTexts().size(), 1u);
    EXPECT_EQ(ReceivedTexts()[0].callback, 1);
}
