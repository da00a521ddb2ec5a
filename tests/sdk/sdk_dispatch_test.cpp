// Inbound dispatch: texts to the host, and the service-connect notice.
#include <chrono>
#include <thread>

#include "sdk_fixture.h"

using namespace SdkTest;

namespace {

const std::vector<LogLine>& InfoLines()
{
    // Built on the first call and kept, so the returned reference stays valid. Dropped texts are
    // expected to log this same pair, which is why only ReceivedTexts tells the two outcomes
    // apart.
    static const std::vector<LogLine> lines{Line(1, "OnRecvBrevaneServerInfo start"),
                                            Line(1, "OnRecvBrevaneServerInfo end")};
    return lines;
}

}  // namespace

TEST_F(SdkTest, TextCountingItsZeroByteReachesTheHostWhole)
{
    InitAndRegister();
    ASSERT_TRUE(Deliver(0x960001, "abc", 4));
    ASSERT_EQ(ReceivedTexts().size(), 1u);
    // The sender counted the zero byte, so it is part of the text and the host gets four bytes,
    // not three.
    EXPECT_EQ(ReceivedTexts()[0].text, std::string("abc\0", 4));
    EXPECT_TRUE(ReceivedTexts()[0].terminated);
    EXPECT_EQ(CapturedLines(), InfoLines());
}

TEST_F(SdkTest, TextWithoutTerminatorGetsOneInTheHostBuffer)
{
    InitAndRegister();
    // The X lies just past the three counted bytes: it would show up in the text if the handler
    // read on to find a terminator instead of going by the length.
    const char bytes[] = {'a', 'b', 'c', 'X'};
    ASSERT_TRUE(Deliver(0x960001, bytes, 3));
    ASSERT_EQ(ReceivedTexts().size(), 1u);
    EXPECT_EQ(ReceivedTexts()[0].text, "abc");
    EXPECT_TRUE(ReceivedTexts()[0].terminated);
}

TEST_F(SdkTest, EmptyTextGivesValidPointerToZeroByte)
{
    InitAndRegister();
    const char bytes[] = {'Q'};
    // Both forms of an empty item count as a text: a null pointer is acceptable as long as the
    // length is 0. The Q in the second must not reach the host.
    ASSERT_TRUE(Deliver(0x960001, nullptr, 0));
    ASSERT_TRUE(Deliver(0x960001, bytes, 0));
    const auto received = ReceivedTexts();
    ASSERT_EQ(received.size(), 2u);
    for (const Received& one : received) {
        EXPECT_FALSE(one.nullPointer);
        EXPECT_EQ(one.text, "");
        EXPECT_TRUE(one.terminated);
    }
}

TEST_F(SdkTest, TextReachesTheHostWhereTheLibraryHandedItOver)
{
    InitAndRegister();
    ASSERT_TRUE(Deliver(0x960001, "abc", 3));
    const auto received = ReceivedTexts();
    ASSERT_EQ(received.size(), 1u);
    std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
    EXPECT_EQ(received[0].pointer, FakeIPC::Recorded().lastHandedData);  // no copy in between
}

TEST_F(SdkTest, TextWithInnerZerosCountsEveryByte)
{
    InitAndRegister();
    const std::string text("a\0b\0\0c", 6);
    ASSERT_TRUE(Deliver(0x960001, text.data(), 6));
    ASSERT_EQ(ReceivedTexts().size(), 1u);
    EXPECT_EQ(ReceivedTexts()[0].text, text);
}

struct BadItem {
    const char* name;
    const char* data;
    std::int32_t dataLen;
};

class BadInfoItemTest : public SdkTest, public ::testing::WithParamInterface<BadItem> {};

TEST_P(BadInfoItemTest, IsDroppedWithBothLines)
{
    InitAndRegister();
    // Delivery itself succeeds; it is the handler that drops the item, between its start and end
    // lines.
    ASSERT_TRUE(Deliver(0x960001, GetParam().data, GetParam().dataLen));
    EXPECT_TRUE(ReceivedTexts().empty());
    EXPECT_EQ(CapturedLines(), InfoLines());
}

INSTANTIATE_TEST_SUITE_P(Items, BadInfoItemTest,
                         ::testing::Values(BadItem{"NegativeLength", "abc", -1},
                                           BadItem{"MostNegativeLength", "abc", INT32_MIN},
                                           BadItem{"NullDataWithLength", nullptr, 5}),
                         [](const ::testing::TestParamInfo<BadItem>& row) { return std::string(row.param.name); });

TEST_F(SdkTest, TextBeforeAnyRegisterIsDropped)
{
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);
    ClearCapturedLines();
    ASSERT_TRUE(Deliver(0x960001, "abc", 4));
    EXPECT_TRUE(ReceivedTexts().empty());
    EXPECT_EQ(CapturedLines(), InfoLines());
}

TEST_F(SdkTest, SecondRegisterRedirectsLaterTexts)
{
    InitAndRegister();
    ASSERT_TRUE(Deliver(0x960001, "one", 3));
    ASSERT_EQ(sdk_->Register("abc", HostReceiveOther), BREVANE_OK);
    ASSERT_TRUE(Deliver(0x960001, "two", 3));
    const auto received = ReceivedTexts();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].callback, 1);
    EXPECT_EQ(received[1].callback, 2);
    EXPECT_EQ(received[1].text, "two");
}

TEST_F(SdkTest, ConnectNoticeBeforeRegisterSendsNothing)
{
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);
    ClearCapturedLines();
    ASSERT_TRUE(Deliver(0x960002, "ignored", 7));
    EXPECT_EQ(CapturedLines(), std::vector<LogLine>{Line(1, "OnRecvServerConnect start")});
    EXPECT_TRUE(FakeIPC::Requests().empty());
}

TEST_F(SdkTest, ConnectNoticeRepeatsTheHandshakeWithTheStoredIdentity)
{
    InitAndRegister();
    {
        std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
        FakeIPC::Recorded().replier = FakeIPC::AnswerBytes(std::string(1, '\0'));  // its result reaches nobody
    }
    ASSERT_TRUE(Deliver(0x960002, nullptr, -7));
    EXPECT_EQ(CapturedLines(), (std::vector<LogLine>{Line(1, "OnRecvServerConnect start"),
                                                     Line(1, "ConnectToBrevaneServer Start, IPC module ID = %d", 0x960000),
                                                     Line(1, "SendIPCMessage MSG_BREVANE_CONNECT_SERVER_MSG"),
                                                     Line(3, "connectRet: %d", 0), Line(1, "ConnectToBrevaneServer end.")}));
    const auto requests = FakeIPC::Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].item.msgId, 0x860001);
    EXPECT_EQ(requests[0].body.substr(0, 4), "abc ");
}

TEST_F(SdkTest, UnRegisterFromInsideTheMessageCallback)
{
    InitAndRegister();
    SetReceiveHook([] { activeSdk->UnRegister(); });
    ASSERT_TRUE(Deliver(0x960001, "bye", 3));
    EXPECT_EQ(CapturedLines(),
              (std::vector<LogLine>{Line(1, "OnRecvBrevaneServerInfo start"), Line(3, "Post DISCONNECT IPC."),
                                    Line(1, "UnInit."), Line(3, "Release mmoduleid, brevaneSdkModulePool = %d", 0),
                                    Line(1, "OnRecvBrevaneServerInfo end")}));
    EXPECT_EQ(FakeIPC::Recorded().destroyed, 1);
    EXPECT_EQ(FakeIPC::Posts().size(), 1u);
    EXPECT_FALSE(Deliver(0x960001, "late", 4));  // no client, nothing bound
}

TEST_F(SdkTest, TeardownWaitsForAHandlerThatDestroyedItsOwnClient)
{
    InitAndRegister();
    static std::atomic<bool> unregistered;
    unregistered = false;
    SetReceiveHook([] {
        activeSdk->UnRegister();  // the client lets this thread finish on its own
        unregistered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    std::thread delivery([this] { (void)Deliver(0x960001, "bye", 3); });
    while (!unregistered) {
        std::this_thread::yield();
    }
    activeSdk = nullptr;
    sdk_.reset();  // the handler still has its end line to write through the object
    const std::vector<LogLine> lines = CapturedLines();
    delivery.join();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), Line(1, "OnRecvBrevaneServerInfo end"));
}
