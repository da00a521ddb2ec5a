// Host callbacks that re-enter the SDK, a forked child, and overlapping calls.
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <thread>

#include "child_exit.h"
#include "sdk_fixture.h"

using namespace SdkTest;

namespace {

std::atomic<int> innerResult{1};

void InitFromClaimLine(const LogLine& line)
{
    if (line.format == "GetModuleID, modulePool bit = %d" || line.format == "Release mmoduleid, brevaneSdkModulePool = %d") {
        innerResult = activeSdk->Init();
    }
}

void UnRegisterFromUnInitLine(const LogLine& line)
{
    if (line.format == "UnInit.") {
        activeSdk->UnRegister();
    }
}

std::atomic<int> reentries{0};

void UnRegisterFromTheDisconnectLine(const LogLine& line)
{
    // Bounded, so that a fault shows as extra posts rather than endless recursion.
    if (line.format == "Post DISCONNECT IPC." && ++reentries <= 3) {
        activeSdk->UnRegister();
    }
}

void UnRegisterFromTheNoticeLine(const LogLine& line)
{
    if (line.format == "OnRecvServerConnect start") {
        activeSdk->UnRegister();
    }
}

void RegisterFromClaimLine(const LogLine& line)
{
    if (line.format == "GetModuleID, brevaneSdkModulePool = %d") {
        innerResult = activeSdk->Register("inner", HostReceive);
    }
}

}  // namespace

TEST_F(SdkTest, InitFromLogLineUnderTheClaimIsRefused)
{
    innerResult = 1;
    SetLogHook(&InitFromClaimLine);
    EXPECT_EQ(sdk_->Init(), BREVANE_OK);
    EXPECT_EQ(innerResult.load(), BREVANE_ERR_NO_MODULE);
    EXPECT_EQ(FakeIPC::Recorded().constructedFor.size(), 1u);
    EXPECT_EQ(Word().Load(), 1u);
}

TEST_F(SdkTest, InitFromLogLineUnderTheReleaseIsRefused)
{
    ASSERT_EQ(sdk_->Init(), BREVANE_OK);
    innerResult = 1;
    SetLogHook(&InitFromClaimLine);
    sdk_->UnInit();
    SetLogHook(nullptr);
    EXPECT_EQ(innerResult.load(), BREVANE_ERR_NO_MODULE);
    EXPECT_EQ(Word().Load(), 0u);
    EXPECT_EQ(FakeIPC::LiveClient(), nullptr);
}

TEST_F(SdkTest, UnRegisterFromTheUnInitLineDoesNotPostTwice)
{
    InitAndRegister();
    SetLogHook(&UnRegisterFromUnInitLine);
    sdk_->UnRegister();
    SetLogHook(nullptr);
    EXPECT_EQ(FakeIPC::Posts().size(), 1u);
    EXPECT_EQ(FakeIPC::Recorded().destroyed, 1);
    EXPECT_EQ(Word().Load(), 0u);
}

TEST_F(SdkTest, UnRegisterFromTheDisconnectLineDoesNotPostAgain)
{
    InitAndRegister();
    reentries = 0;
    SetLogHook(&UnRegisterFromTheDisconnectLine);
    sdk_->UnRegister();
    SetLogHook(nullptr);
    EXPECT_EQ(FakeIPC::Posts().size(), 1u);
    EXPECT_EQ(CapturedLines(),
              (std::vector<LogLine>{Line(3, "Post DISCONNECT IPC."), Line(1, "UnInit."),
                                    Line(3, "Release mmoduleid, brevaneSdkModulePool = %d", 0)}));
    EXPECT_EQ(FakeIPC::Recorded().destroyed, 1);
    EXPECT_EQ(Word().Load(), 0u);
}

TEST_F(SdkTest, UnRegisterFromALogLineOfTheDeliveryThread)
{
    InitAndRegister();
    SetLogHook(&UnRegisterFromTheNoticeLine);
    ASSERT_TRUE(Deliver(0x960002, nullptr, 0));
    SetLogHook(nullptr);
    // The handshake that the notice starts finds the client gone. The lines
    // of the UnRegister made inside the log callback do not reach it again.
    EXPECT_EQ(CapturedLines(),
              (std::vector<LogLine>{Line(1, "OnRecvServerConnect start"),
                                    Line(1, "ConnectToBrevaneServer Start, IPC module ID = %d", 0x960000),
                                    Line(4, "SendIPCMessage MSG_BREVANE_CONNECT_SERVER_MSG failed")}));
    ASSERT_EQ(FakeIPC::Posts().size(), 1u);
    EXPECT_EQ(FakeIPC::Posts()[0].item.msgId, 0x860002);
    EXPECT_TRUE(FakeIPC::Requests().empty());
    EXPECT_EQ(FakeIPC::Recorded().destroyed, 1);
    EXPECT_EQ(Word().Load(), 0u);
}

TEST_F(SdkTest, RegisterFromLogLineUnderTheClaimRunsWithoutDeadlock)
{
    innerResult = 1;
    SetLogHook(&RegisterFromClaimLine);
    EXPECT_EQ(sdk_->Init(), BREVANE_OK);
    SetLogHook(nullptr);
    // The client does not exist yet while the claim runs.
    EXPECT_EQ(innerResult.load(), BREVANE_ERR_NO_MODULE);
}

#if !defined(_WIN32)  // Windows processes do not fork
TEST_F(SdkTest, ForkedChildDoesNotUseItsParentsClientOrSlot)
{
    InitAndRegister();
    const std::size_t postsBefore = FakeIPC::Posts().size();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        failures |= sdk_->Register("kid", HostReceive) == BREVANE_ERR_NO_MODULE ? 0 : 1;
        failures |= sdk_->SendMsg("x") == BREVANE_ERR_IPC ? 0 : 2;
        sdk_->UnRegister();
        failures |= FakeIPC::Posts().size() == postsBefore && FakeIPC::Requests().empty() ? 0 : 4;
        failures |= FakeIPC::Recorded().destroyed == 0 ? 0 : 8;
        // Its own Init claims a slot of its own from the shared word.
        failures |= sdk_->Init() == BREVANE_OK ? 0 : 16;
        failures |= FakeIPC::Recorded().constructedFor.back() == 0x970000 ? 0 : 32;
        failures |= Word().Load() == 3u ? 0 : 64;
        sdk_->UnRegister();
        failures |= Word().Load() == 1u ? 0 : 128;
        TestSupport::ExitChild(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's client and slot are untouched.
    EXPECT_EQ(Word().Load(), 1u);
    EXPECT_EQ(sdk_->SendMsg("still here"), BREVANE_OK);
}
#endif

#if !defined(_WIN32)
namespace {

std::atomic<pid_t> blockingProcess{0};
std::atomic<bool> insideClaimLine{false};
std::atomic<bool> leaveClaimLine{false};

// Holds the claim, and with it poolMutex, until told to go on; only in the
// process that set it up, so that a forked child's own claim goes through.
void BlockInTheClaimLine(const LogLine& line)
{
    if (line.format == "GetModuleID, modulePool bit = %d" && ::getpid() == blockingProcess.load()) {
        insideClaimLine = true;
        while (!leaveClaimLine) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// An Init on a thread of its own, returned once it is held in its claim line
// (until leaveClaimLine).
std::thread InitHeldInItsClaimLine(BrevaneSDK::VeltrosaSdkImpl& sdk)
{
    blockingProcess = ::getpid();
    insideClaimLine = false;
    leaveClaimLine = false;
    SetLogHook(&BlockInTheClaimLine);
    std::thread initialising([&sdk] { EXPECT_EQ(sdk.Init(), BREVANE_OK); });
    while (!insideClaimLine) {
        std::this_thread::yield();
    }
    return initialising;
}

}  // namespace

TEST_F(SdkTest, ChildForkedWhileAnotherThreadIsInsideInitCanInit)
{
    std::thread initialising = InitHeldInItsClaimLine(*sdk_);
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(5);  // a lock the parent's thread held at the fork would hold this Init for ever
        int failures = sdk_->Init() == BREVANE_OK ? 0 : 1;
        failures |= FakeIPC::Recorded().constructedFor.back() == 0x970000 ? 0 : 2;  // slot 0 is the parent's
        sdk_->UnRegister();
        failures |= Word().Load() == 1u ? 0 : 4;
        TestSupport::ExitChild(failures);
    }
    leaveClaimLine = true;
    initialising.join();
    SetLogHook(nullptr);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(FakeIPC::Recorded().constructedFor, std::vector<int>{0x960000});
}

// Register's read of the pool word for its line takes no lock: it does not wait
// for a claim on another thread, nor for the host callbacks that claim runs.
TEST_F(SdkTest, RegisterDoesNotWaitForAClaimOnAnotherThread)
{
    std::thread initialising = InitHeldInItsClaimLine(*sdk_);
    std::atomic<bool> registered{false};
    std::thread registering([this, &registered] {
        // No client is live yet: the handshake finds none.
        EXPECT_EQ(sdk_->Register("abc", HostReceive), BREVANE_ERR_NO_MODULE);
        registered = true;
    });
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!registered && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(registered.load()) << "Register waited for the claim";
    leaveClaimLine = true;
    initialising.join();
    registering.join();
    SetLogHook(nullptr);
}
#endif

#if !defined(_WIN32)
TEST_F(SdkTest, HandshakeOfAForkedChildCarriesItsOwnProcessId)
{
    InitAndRegister();  // the connect body is built here, with the parent's ID
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = sdk_->Init() == BREVANE_OK ? 0 : 1;
        {
            std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
            FakeIPC::Recorded().requests.clear();
        }
        failures |= Deliver(0x970002, nullptr, 0) ? 0 : 2;  // the service's notice: the handshake again
        const auto requests = FakeIPC::Requests();
        const std::string expected = "abc " + std::to_string(::getpid()) + " 1.0.0.6\n" + std::string(1, '\0');
        failures |= requests.size() == 1 && requests[0].body == expected ? 0 : 4;
        sdk_->UnRegister();
        const auto posts = FakeIPC::Posts();
        failures |= !posts.empty() && posts.back().body == "abc " + std::to_string(::getpid()) + "\n" + std::string(1, '\0')
                        ? 0
                        : 8;
        TestSupport::ExitChild(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

#if !defined(_WIN32)
TEST_F(SdkTest, ChildForkedDuringADeliveryDoesNotWaitForItAtTeardown)
{
    InitAndRegister();
    static std::atomic<bool> inside;
    static std::atomic<bool> leave;
    inside = false;
    leave = false;
    SetReceiveHook([] {
        inside = true;
        while (!leave) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread delivery([this] { (void)Deliver(0x960001, "x", 1); });
    while (!inside) {
        std::this_thread::yield();
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(5);  // waiting for a thread that only the parent has never ends
        {
            std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
            FakeIPC::Recorded().delivering = 0;  // nor does the fake wait for it
        }
        sdk_.reset();
        TestSupport::ExitChild(0);
    }
    leave = true;
    delivery.join();
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

TEST_F(SdkTest, UnRegisterPostsTheDisconnectOnlyAfterTheCallInFlight)
{
    InitAndRegister();
    static std::atomic<bool> inside;
    static std::atomic<bool> answer;
    inside = false;
    answer = false;
    {
        std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
        FakeIPC::Recorded().replier = [](const TagIPCMessageItem&, TagIPCMessageItem& reply) {
            inside = true;
            while (!answer) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            reply.data = new char[1]{1};
            reply.dataLen = 1;
            return true;
        };
    }
    std::thread handshake([this] { EXPECT_EQ(sdk_->ConnectToBrevaneServer(), BREVANE_OK); });
    while (!inside) {
        std::this_thread::yield();
    }
    std::atomic<bool> unregistered{false};
    std::thread leaving([this, &unregistered] {
        sdk_->UnRegister();
        unregistered = true;
    });
    auto takenOut = [] {
        std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
        return FakeIPC::Recorded().closedBy == 1;
    };
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!takenOut() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(takenOut());
    // Taken out already: a new call gets no client, however long the one in
    // flight takes, and the disconnect waits for that one.
    EXPECT_EQ(sdk_->SendMsg("late"), BREVANE_ERR_IPC);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(unregistered.load());
    EXPECT_TRUE(FakeIPC::Posts().empty());
    {
        std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
        EXPECT_EQ(FakeIPC::Recorded().destroyed, 0);
    }
    answer = true;
    handshake.join();
    leaving.join();
    ASSERT_EQ(FakeIPC::Posts().size(), 1u);
    EXPECT_EQ(FakeIPC::Posts()[0].item.msgId, 0x860002);
    EXPECT_EQ(FakeIPC::Recorded().destroyed, 1);
    EXPECT_EQ(Word().Load(), 0u);
}

TEST_F(SdkTest, OverlappingRegisterSendDeliveryAndUnRegister)
{
    {
        std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
        FakeIPC::Recorded().replier = FakeIPC::AnswerBytes("\x01");
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            (void)sdk_->Init();
            (void)sdk_->Register(i % 2 ? "odd" : "even", i % 2 ? HostReceive : HostReceiveOther);
            sdk_->UnRegister();
        }
        stop = true;
    });
    threads.emplace_back([&] {
        while (!stop) {
            const int result = sdk_->SendMsg("text");
            EXPECT_TRUE(result == BREVANE_OK || result == BREVANE_ERR_IPC);
        }
    });
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            while (!stop) {
                TagIPCMessageItem item;
                item.msgId = 0x960001 + t;
                item.data = const_cast<char*>("hello");
                item.dataLen = 5;
                (void)FakeIPC::DeliverToLive(item);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(Word().Load(), 0u);
    EXPECT_EQ(FakeIPC::LiveClient(), nullptr);
    for (const Received& one : ReceivedTexts()) {
        EXPECT_EQ(one.text, "hello");
    }
}
