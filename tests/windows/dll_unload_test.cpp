// VeltrosaSDK.dll in real Windows host processes: unload with a live client
// (FreeLibrary and process exit), crashes, and the pool word in the shared
// section "Share" across processes. Every process in the Wine prefix that loads
// the DLL shares that word, so these tests run one at a time.
#include "scoped_runtime_dir.h"
#include "sdk_host_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace SdkHost;

namespace {

class DllUnloadTest : public ::testing::Test {
protected:
    TestSupport::ScopedRuntimeDir runtimeDir_;  // the endpoints and the holds; the pool word is machine-wide

    // A fresh process finds the slot free again: the word starts from 0.
    static void ExpectFreshWord()
    {
        Host next;
        next.Start(0, 1);
        next.Finish();
    }
};

}  // namespace

TEST_F(DllUnloadTest, FreeLibraryWithALiveClientReleasesTheSlotAndTheProcessRunsOn)
{
    Host host;
    host.Start();
    const std::vector<std::string> lines = host.Run("free", "FREED");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], kUnInitLine);
    EXPECT_EQ(lines[1], ReleaseLine(0));
    EXPECT_EQ(lines.back().compare(0, 11, "FREED ok=1 "), 0) << lines.back();
    EXPECT_NE(lines.back().find("mapped=0"), std::string::npos) << "the DLL stayed loaded: " << lines.back();
    EXPECT_LT(FreedMilliseconds(lines.back()), 10000);
    // Nothing of the DLL runs any more: threads and the heap work on, and the
    // process ends normally.
    host.ExpectResult("work", "ALIVE");
    host.Process().CloseInput();
    EXPECT_EQ(host.Rest(), std::vector<std::string>{});
    EXPECT_EQ(host.Wait(), 0);
    ExpectFreshWord();
}

TEST_F(DllUnloadTest, FreeLibraryAfterTrafficWithTheServiceReleasesTheSlot)
{
    Service service;
    Host host;
    host.Start();
    host.ExpectResult("register windows-host", "REGISTER 0");
    host.ExpectResult("send hello", "SEND 0");
    // An inbound text: the delivery thread now holds an accepted stream too.
    service.Command("send 0x960000 6869");
    const std::vector<std::string> delivered = host.ReadUntil("LEAVE");
    EXPECT_NE(std::find(delivered.begin(), delivered.end(), "ENTER hi"), delivered.end());
    const std::vector<std::string> lines = host.Run("free", "FREED");
    EXPECT_EQ(Host::Join(lines, "LOG 1 [VeltrosaSDK] UnInit"), kUnInitLine);
    EXPECT_EQ(Host::Join(lines, "LOG 3 [VeltrosaSDK] Release"), ReleaseLine(0));
    EXPECT_NE(lines.back().find("ok=1"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("mapped=0"), std::string::npos) << lines.back();
    host.ExpectResult("work", "ALIVE");
    host.Finish();
    ExpectFreshWord();
}

TEST_F(DllUnloadTest, FreeLibraryWaitsForAMessageCallbackThatIsStillRunning)
{
    Service service;
    Host host;
    host.Start();
    host.ExpectResult("slow-callback 1000", "SLOW");
    host.ExpectResult("register windows-host", "REGISTER 0");
    service.Command("send 0x960000 6869");
    EXPECT_EQ(host.ReadUntil("ENTER").back(), "ENTER hi");
    // The callback returns into the DLL's code a second from now: the unload
    // must wait for it rather than unmap that code under it.
    const std::vector<std::string> lines = host.Run("free", "FREED");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "LEAVE"), lines.end());
    EXPECT_EQ(Host::Join(lines, "LOG 3 [VeltrosaSDK] Release"), ReleaseLine(0));
    EXPECT_NE(lines.back().find("mapped=0"), std::string::npos) << lines.back();
    host.ExpectResult("work", "ALIVE");
    host.Finish();
}

TEST_F(DllUnloadTest, FreeLibraryRightAfterUnRegisterFromInsideTheCallback)
{
    // The client is destroyed on its own delivery thread, which then still has
    // to leave the callback and the DLL's code: it holds the DLL until it has.
    Service service;
    Host host;
    host.Start();
    host.ExpectResult("unregister-in-callback", "UNREGISTER-IN-CALLBACK");
    host.ExpectResult("register windows-host", "REGISTER 0");
    service.Command("send 0x960000 6869");
    const std::vector<std::string> delivered = host.ReadUntil("UNREGISTERED-IN-CALLBACK");
    EXPECT_EQ(Host::Join(delivered, "LOG 3 [VeltrosaSDK] Release"), ReleaseLine(0));
    EXPECT_NE(host.Run("free", "FREED").back().find("ok=1"), std::string::npos);
    host.ExpectResult("mapped", "MAPPED 0");
    host.ExpectResult("work", "ALIVE");
    host.Finish();
    ExpectFreshWord();
}

// FreeLibrary on another thread holds the loader lock while its teardown
// waits for a Brevane_UnRegister running inside the message callback. That
// call destroys the client on its own delivery thread, which then has no
// reference on the DLL: the unload ends it where it waits on its way out.
TEST_F(DllUnloadTest, FreeLibraryWhileUnRegisterInsideTheCallbackDestroysTheClient)
{
    Service service;
    Host host;
    host.Start();
    host.ExpectResult("unregister-in-callback", "UNREGISTER-IN-CALLBACK");
    host.ExpectResult("register windows-host", "REGISTER 0");
    host.ExpectResult("free-inside-unregister", "ARMED");
    service.Command("send 0x960000 6869");
    const std::vector<std::string> lines = host.ReadUntil("FREED");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("ok=1"), std::string::npos) << lines.back();
    host.ExpectResult("mapped", "MAPPED 0");
    host.ExpectResult("work", "ALIVE");
    host.Finish();
    ExpectFreshWord();
}

// Another thread of the host holds the loader lock (as a DllMain of its own
// would) until a Brevane_UnRegister inside the message callback returns. The
// client it destroys must not wait for that lock, and its thread still leaves
// holding the DLL.
TEST_F(DllUnloadTest, UnRegisterInsideTheCallbackNeverWaitsForTheLoaderLock)
{
    Service service;
    Host host;
    host.Start();
    host.ExpectResult("unregister-in-callback", "UNREGISTER-IN-CALLBACK");
    host.ExpectResult("register windows-host", "REGISTER 0");
    host.ExpectResult("hold-loader-inside-unregister", "ARMED");
    service.Command("send 0x960000 6869");
    EXPECT_EQ(host.ReadUntil("LOADER").back(), "LOADER released-after-unregister");
    EXPECT_NE(host.Run("free", "FREED").back().find("ok=1"), std::string::npos);
    host.ExpectResult("mapped", "MAPPED 0");
    host.Finish();
    ExpectFreshWord();
}

TEST_F(DllUnloadTest, TheDllLoadsAgainAfterFreeLibraryWithAFreshWord)
{
    Host host;
    host.Start();
    EXPECT_NE(host.Run("free", "FREED").back().find("mapped=0"), std::string::npos);
    host.Start(0, 1);  // the word went with the last mapping
    host.ExpectResult("unregister", "UNREGISTERED");
    host.Finish();
}

struct ExitCase {
    const char* name;
    const char* command;
    bool registered;
};

void PrintTo(const ExitCase& exitCase, std::ostream* out)
{
    *out << exitCase.name;
}

class DllProcessExitTest : public DllUnloadTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(DllProcessExitTest, WithALiveClientLogsTheTeardownAndExitsWithItsCode)
{
    std::unique_ptr<Service> service;
    if (GetParam().registered) {
        service = std::make_unique<Service>();
    }
    Host host;
    host.Start();
    if (GetParam().registered) {
        host.ExpectResult("register windows-host", "REGISTER 0");
    }
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.Process().Write(std::string(GetParam().command) + "\n"));
    const std::vector<std::string> lines = host.Rest();
    EXPECT_EQ(host.Wait(), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(lines, (std::vector<std::string>{kUnInitLine, ReleaseLine(0)}));
    ExpectFreshWord();
}

INSTANTIATE_TEST_SUITE_P(Ways, DllProcessExitTest,
                         ::testing::Values(ExitCase{"ReturnFromMain", "exit 3", false},
                                           ExitCase{"ExitProcess", "exitprocess 3", false},
                                           ExitCase{"ReturnFromMainRegistered", "exit 3", true},
                                           ExitCase{"ExitProcessRegistered", "exitprocess 3", true}),
                         [](const ::testing::TestParamInfo<ExitCase>& param) { return std::string(param.param.name); });

TEST_F(DllUnloadTest, AHostThatCrashesWithALiveClientFailsWithTheCrashCode)
{
    Host host;
    host.Start();
    ASSERT_TRUE(host.Process().Write("crash\n"));
    EXPECT_EQ(host.Rest(), std::vector<std::string>{});  // no teardown runs in a crash
    EXPECT_EQ(host.Wait(), static_cast<int>(0xC0000005u));
}

TEST_F(DllUnloadTest, SeparateProcessesShareTheWordAndItStartsFromZeroOnceAllAreGone)
{
    auto first = std::make_unique<Host>();
    first->Start(0, 1);
    auto second = std::make_unique<Host>();
    second->Start(1, 3);
    auto killed = std::make_unique<Host>();
    killed->Start(2, 7);
    killed->Kill();  // no teardown: its bit stays set while others hold the word
    EXPECT_EQ(killed->Wait(), -9);
    killed.reset();

    first->Process().CloseInput();
    EXPECT_EQ(first->Rest(), (std::vector<std::string>{kUnInitLine, ReleaseLine(6)}));
    EXPECT_EQ(first->Wait(), 0);
    first.reset();

    auto third = std::make_unique<Host>();
    third->Start(0, 7);  // slot 0 is free again; the killed process's slot 2 is not
    for (auto* host : {second.get(), third.get()}) {
        host->Finish();
    }
    second.reset();
    third.reset();
    ExpectFreshWord();  // the stale bit went with the last process
}

TEST_F(DllUnloadTest, ProcessExitWhileTheDeliveryThreadIsInTheRepeatedHandshake)
{
    // The system ends the delivery thread in the middle of its handshake,
    // with whatever it holds; the teardown must not wait for any of that.
    Service service;
    Host host;
    host.Start();
    host.ExpectResult("register windows-host", "REGISTER 0");
    service.Command("answer none");  // the handshake now waits its full second
    service.Command("notify 0x960000");
    host.ReadUntil("LOG 1 [VeltrosaSDK] OnRecvServerConnect start");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.Process().Write("exit 3\n"));
    const std::vector<std::string> lines = host.Rest();
    EXPECT_EQ(host.Wait(), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(Host::Join(lines, "LOG 1 [VeltrosaSDK] UnInit"), kUnInitLine);
    EXPECT_EQ(Host::Join(lines, "LOG 3 [VeltrosaSDK] Release"), ReleaseLine(0));
    ExpectFreshWord();
}
