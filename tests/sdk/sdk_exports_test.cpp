// The six exports as a host calls them: argument checks before the SDK object,
// the version text, and the log callback's registration.
#include <climits>
#include <cstdarg>
#include <cstring>

#include "sdk_fixture.h"

using namespace SdkTest;

namespace {

std::atomic<int> otherCalls{0};

extern "C" void OtherLog(int, const char*, const char*, ...)
{
    ++otherCalls;
}

// What the post line of Brevane_SendMsg handed over for its %s.
const char* postedPointer = nullptr;
// Copied while the callback runs, since the pointer need not outlive the call. postedPointer is
// only compared afterwards, never read through.
std::string postedText;

extern "C" void PostLineLog(int, const char*, const char* format, ...)
{
    // Other log lines carry other arguments or none, and reading a const char* from those would be
    // undefined behaviour, so the format is matched before va_start.
    if (std::strcmp(format, "Post BrevaneMsg to Service: %s") == 0) {
        va_list args;
        va_start(args, format);
        postedPointer = va_arg(args, const char*);
        postedText = postedPointer;
        va_end(args);
    }
}

}  // namespace

TEST(Exports, VersionIsTheSamePointerEveryTime)
{
    const char* first = Brevane_Version();
    EXPECT_STREQ(first, "1.0.0.6");
    // EXPECT_EQ on two const char* compares addresses, so an equal text at another address would
    // fail here.
    EXPECT_EQ(Brevane_Version(), first);
}

TEST(Exports, LogRegisterWithNullIsRefusedAndKeepsTheCallback)
{
    otherCalls = 0;
    ASSERT_EQ(Brevane_Log_Register(OtherLog), BREVANE_OK);
    EXPECT_EQ(otherCalls.load(), 1);  // its "SetLogCallback Succeed."
    EXPECT_EQ(Brevane_Log_Register(nullptr), BREVANE_ERR_PARAM);
    EXPECT_EQ(otherCalls.load(), 1);
    Brevane_SendMsg("x", 1);  // still goes to OtherLog
    EXPECT_EQ(otherCalls.load(), 2);
}

TEST(Exports, NewLogCallbackReceivesAllLaterLines)
{
    otherCalls = 0;
    ASSERT_EQ(Brevane_Log_Register(OtherLog), BREVANE_OK);
    ClearCapturedLines();
    ASSERT_EQ(Brevane_Log_Register(CaptureLog), BREVANE_OK);
    // The new callback is already in place when the success line is written, so that line arrives
    // here, while otherCalls stays at the 1 from its own registration.
    EXPECT_EQ(CapturedLines(), std::vector<LogLine>{Line(3, "SetLogCallback Succeed.")});
    EXPECT_EQ(Brevane_SendMsg("ab", 2), BREVANE_ERR_IPC);
    EXPECT_EQ(otherCalls.load(), 1);
    EXPECT_EQ(CapturedLines().back(), LineText(1, "Post BrevaneMsg to Service: %s", "ab"));
}

TEST(Exports, SendLogsAZeroTerminatedCopyNotTheHostsBuffer)
{
    ASSERT_EQ(Brevane_Log_Register(PostLineLog), BREVANE_OK);
    postedPointer = nullptr;
    const char buffer[] = {'a', 'b', 'c', 'X', 'Y', 'Z'};  // no terminator after the 3 bytes
    (void)Brevane_SendMsg(buffer, 3);
    // Stops here if no post line came; otherwise postedText could still hold the text of an
    // earlier call.
    ASSERT_NE(postedPointer, nullptr);
    EXPECT_NE(postedPointer, buffer);
    // A log that ignored the count would run on into "XYZ" and past the end of the array.
    EXPECT_EQ(postedText, "abc");
}

struct RegisterArgs {
    // Becomes the suffix of the generated test name, so it must be unique within its list and hold
    // only letters, digits or underscores.
    const char* name;
    const char* text;
    int len;
    BrevaneMsgCallback callback;
};

class RegisterArgsTest : public ::testing::TestWithParam<RegisterArgs> {};

TEST_P(RegisterArgsTest, AreRefusedWithoutALine)
{
    ASSERT_EQ(Brevane_Log_Register(CaptureLog), BREVANE_OK);
    ClearCapturedLines();
    const RegisterArgs args = GetParam();
    EXPECT_EQ(Brevane_Register(args.text, args.len, args.callback), BREVANE_ERR_PARAM);
    EXPECT_TRUE(CapturedLines().empty());
}

// Each row breaks one condition and keeps the other arguments valid, so a refusal points at that
// condition. The last two lengths are far beyond the four bytes of "abc", so the check must rest
// on len alone.
INSTANTIATE_TEST_SUITE_P(
    Args, RegisterArgsTest,
    ::testing::Values(RegisterArgs{"NullCallback", "abc", 3, nullptr}, RegisterArgs{"NullText", nullptr, 3, HostReceive},
                      RegisterArgs{"ZeroLength", "abc", 0, HostReceive},
                      RegisterArgs{"NegativeLength", "abc", -1, HostReceive},
                      RegisterArgs{"BodyTooLong", "abc", INT_MAX - 5, HostReceive},
                      // No item carries the body: refused before the name is read.
                      RegisterArgs{"BodyBeyondOneItem", "abc", 64 * 1024 * 1024 - 8, HostReceive}),
    [](const ::testing::TestParamInfo<RegisterArgs>& row) { return std::string(row.param.name); });

struct SendArgs {
    const char* name;
    const char* text;
    int len;
};

class SendArgsTest : public ::testing::TestWithParam<SendArgs> {};

TEST_P(SendArgsTest, AreRefusedWithoutALine)
{
    ASSERT_EQ(Brevane_Log_Register(CaptureLog), BREVANE_OK);
    ClearCapturedLines();
    EXPECT_EQ(Brevane_SendMsg(GetParam().text, GetParam().len), BREVANE_ERR_PARAM);
    EXPECT_TRUE(CapturedLines().empty());
}

// Null is refused only together with a nonzero count; null with 0 is accepted as an empty text.
// INT_MAX is the one positive length whose extra byte for the terminator does not fit an int:
// INT_MAX - 1 passes this check and fails later with BREVANE_ERR_IPC.
INSTANTIATE_TEST_SUITE_P(Args, SendArgsTest,
                         ::testing::Values(SendArgs{"NullWithCount", nullptr, 1}, SendArgs{"NegativeCount", "abc", -1},
                                           SendArgs{"MostNegativeCount", "abc", INT_MIN},
                                           SendArgs{"LengthPlusOneOverflows", "abc", INT_MAX}),
                         [](const ::testing::TestParamInfo<SendArgs>& row) { return std::string(row.param.name); });

// A valid text beyond what one item carries fails as its post would, before a
// byte of it is read ("abc" is far shorter than len: reading it would fault).
class TooLongTextTest : public ::testing::TestWithParam<SendArgs> {};

TEST_P(TooLongTextTest, FailsWithoutReadingIt)
{
    TestSupport::ScopedRuntimeDir runtimeDir;
    FakeIPC::Reset();
    Brevane_UnRegister();
    ASSERT_EQ(Brevane_Init(), BREVANE_OK);
    ASSERT_EQ(Brevane_Log_Register(CaptureLog), BREVANE_OK);
    ClearCapturedLines();
    EXPECT_EQ(Brevane_SendMsg(GetParam().text, GetParam().len), BREVANE_ERR_IPC);
    EXPECT_TRUE(CapturedLines().empty());
    EXPECT_TRUE(FakeIPC::Posts().empty());
    Brevane_UnRegister();
    FakeIPC::Reset();
    BrevaneSDK::PoolWord::OfProcess().Detach();
}

// The terminator counts towards the limit: 64 * 1024 * 1024 = 67108864 text bytes need 67108865,
// one more than an item carries.
INSTANTIATE_TEST_SUITE_P(Args, TooLongTextTest,
                         ::testing::Values(SendArgs{"IntMaxMinusOne", "abc", INT_MAX - 1},
                                           SendArgs{"OneItemPlusOne", "abc", 64 * 1024 * 1024}),
                         [](const ::testing::TestParamInfo<SendArgs>& row) { return std::string(row.param.name); });

TEST(Exports, SendOfNullWithZeroCountIsAnEmptyText)
{
    ASSERT_EQ(Brevane_Log_Register(CaptureLog), BREVANE_OK);
    ClearCapturedLines();
    Brevane_UnRegister();
    EXPECT_EQ(Brevane_SendMsg(nullptr, 0), BREVANE_ERR_IPC);  // no client: logged, not posted
    EXPECT_EQ(CapturedLines(), std::vector<LogLine>{LineText(1, "Post BrevaneMsg to Service: %s", "")});
}

TEST(Exports, SendPostsTheHostsBytesWhereTheyLie)
{
    TestSupport::ScopedRuntimeDir runtimeDir;
    FakeIPC::Reset();
    Brevane_UnRegister();
    ASSERT_EQ(Brevane_Init(), BREVANE_OK);
    const char buffer[] = {'a', 'b', 'c', 'X'};  // no terminator after the 3 bytes
    EXPECT_EQ(Brevane_SendMsg(buffer, 3), BREVANE_OK);
    const auto posts = FakeIPC::Posts();
    Brevane_UnRegister();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].readFrom, buffer);
    EXPECT_EQ(posts[0].terminatedBy, FakeIPC::TerminatedBy::Library);
    EXPECT_EQ(posts[0].item.dataLen, 4);
    EXPECT_EQ(posts[0].body, std::string("abc\0", 4));
    FakeIPC::Reset();
    BrevaneSDK::PoolWord::OfProcess().Detach();
}

TEST(Exports, LargestTextOneItemCarriesIsPosted)
{
    TestSupport::ScopedRuntimeDir runtimeDir;
    FakeIPC::Reset();
    Brevane_UnRegister();
    ASSERT_EQ(Brevane_Init(), BREVANE_OK);
    const std::string text(64 * 1024 * 1024 - 1, 't');
    EXPECT_EQ(Brevane_SendMsg(text.data(), static_cast<int>(text.size())), BREVANE_OK);
    Brevane_UnRegister();
    const auto posts = FakeIPC::Posts();
    ASSERT_EQ(posts.size(), 2u);  // the text and the disconnect
    EXPECT_EQ(posts[0].item.dataLen, 64 * 1024 * 1024);
    EXPECT_EQ(posts[0].readFrom, text.data());
    FakeIPC::Reset();
    BrevaneSDK::PoolWord::OfProcess().Detach();
}

TEST(Exports, TypicalSequenceThroughTheExports)
{
    TestSupport::ScopedRuntimeDir runtimeDir;
    FakeIPC::Reset();
    ASSERT_EQ(Brevane_Log_Register(CaptureLog), BREVANE_OK);
    Brevane_UnRegister();
    ClearCapturedLines();
    {
        std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
        FakeIPC::Recorded().replier = FakeIPC::AnswerBytes("\x01");
    }
    ASSERT_EQ(Brevane_Init(), BREVANE_OK);
    ASSERT_EQ(Brevane_Register("host", 4, HostReceive), BREVANE_OK);
    ASSERT_EQ(Brevane_SendMsg("hi", 2), BREVANE_OK);
    Brevane_UnRegister();
    Brevane_UnRegister();
    const auto lines = CapturedLines();
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], Line(3, "GetModuleID, modulePool bit = %d", 0));
    EXPECT_EQ(lines[2], LineLL(1, "brevaneSdkModulePool = %lld", 1));
    EXPECT_EQ(lines[7], LineText(1, "Post BrevaneMsg to Service: %s", "hi"));
    EXPECT_EQ(lines[8], Line(3, "Post DISCONNECT IPC."));
    EXPECT_EQ(lines[10], Line(3, "Release mmoduleid, brevaneSdkModulePool = %d", 0));
    EXPECT_EQ(FakeIPC::Posts().size(), 2u);
    EXPECT_EQ(FakeIPC::Requests().size(), 1u);
    BrevaneSDK::PoolWord::OfProcess().Detach();
}
