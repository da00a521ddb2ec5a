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
using namespace sdkhost;

namespace {

class DllUnloadTest : public ::testing::Test {
protected:
    testsupport::ScopedRuntimeDir runtimeDir;  // the endpoints and the holds; the pool word is machine-wide

    // A fresh process finds the slot free again: the word starts from 0.
    static void expectFreshWord()
    {
        Host next;
        next.start(0, 1);
        next.finish();
    }
};

}  // namespace

TEST_F(DllUnloadTest, FreeLibraryWithALiveClientReleasesTheSlotAndTheProcessRunsOn)
{
    Host host;
    host.start();
    const std::vector<std::string> lines = host.run("free", "FREED");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], kUnInitLine);
    EXPECT_EQ(lines[1], releaseLine(0));
    EXPECT_EQ(lines.back().compare(0, 11, "FREED ok=1 "), 0) << lines.back();
    EXPECT_NE(lines.back().find("mapped=0"), std::string::npos) << "the DLL stayed loaded: " << lines.back();
    EXPECT_LT(freedMilliseconds(lines.back()), 10000);
    // Nothing of the DLL runs any more: threads and the heap work on, and the
    // process ends normally.
    host.expectResult("work", "ALIVE");
    host.process().closeInput();
    EXPECT_EQ(host.rest(), std::vector<std::string>{});
    EXPECT_EQ(host.wait(), 0);
    expectFreshWord();
}

TEST_F(DllUnloadTest, FreeLibraryAfterTrafficWithTheServiceReleasesTheSlot)
{
    Service service;
    Host host;
    host.start();
    host.expectResult("register windows-host", "REGISTER 0");
    host.expectResult("send hello", "SEND 0");
    // An inbound text: the delivery thread now holds an accepted stream too.
    service.command("send 0x960000 6869");
    const std::vector<std::string> delivered = host.readUntil("LEAVE");
    EXPECT_NE(std::find(delivered.begin(), delivered.end(), "ENTER hi"), delivered.end());
    const std::vector<std::string> lines = host.run("free", "FREED");
    EXPECT_EQ(Host::join(lines, "LOG 1 [VeltrosaSDK] UnInit"), kUnInitLine);
    EXPECT_EQ(Host::join(lines, "LOG 3 [VeltrosaSDK] Release"), releaseLine(0));
    EXPECT_NE(lines.back().find("ok=1"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("mapped=0"), std::string::npos) << lines.back();
    host.expectResult("work", "ALIVE");
    host.finish();
    expectFreshWord();
}

TEST_F(DllUnloadTest, FreeLibraryWaitsForAMessageCallbackThatIsStillRunning)
{
    Service service;
    Host host;
    host.start();
    host.expectResult("slow-callback 1000", "SLOW");
    host.expectResult("register windows-host", "REGISTER 0");
    service.command("send 0x960000 6869");
    EXPECT_EQ(host.readUntil("ENTER").back(), "ENTER hi");
    // The callback returns into the DLL's code a second from now: the unload
    // must wait for it rather than unmap that code under it.
    const std::vector<std::string> lines = host.run("free", "FREED");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "LEAVE"), lines.end());
    EXPECT_EQ(Host::join(lines, "LOG 3 [VeltrosaSDK] Release"), releaseLine(0));
    EXPECT_NE(lines.back().find("mapped=0"), std::string::npos) << lines.back();
    host.expectResult("work", "ALIVE");
    host.finish();
}

TEST_F(DllUnloadTest, FreeLibraryRightAfterUnRegisterFromInsideTheCallback)
{
    // The client is destroyed on its own delivery thread, which then still has
    // to leave the callback and the DLL's code: it holds the DLL until it has.
    Service service;
    Host host;
    host.start();
    host.expectResult("unregister-in-callback", "UNREGISTER-IN-CALLBACK");
    host.expectResult("register windows-host", "REGISTER 0");
    service.command("send 0x960000 6869");
    const std::vector<std::string> delivered = host.readUntil("UNREGISTERED-IN-CALLBACK");
    EXPECT_EQ(Host::join(delivered, "LOG 3 [VeltrosaSDK] Release"), releaseLine(0));
    EXPECT_NE(host.run("free", "FREED").back().find("ok=1"), std::string::npos);
    host.expectResult("mapped", "MAPPED 0");
    host.expectResult("work", "ALIVE");
    host.finish();
    expectFreshWord();
}

// FreeLibrary on another thread holds the loader lock while its teardown
// waits for a Brevane_UnRegister running inside the message callback. That
// call destroys the client on its own delivery thread, which then has no
// reference on the DLL: the unload ends it where it waits on its way out.
TEST_F(DllUnloadTest, FreeLibraryWhileUnRegisterInsideTheCallbackDestroysTheClient)
{
    Service service;
    Host host;
    host.start();
    host.expectResult("unregister-in-callback", "UNREGISTER-IN-CALLBACK");
    host.expectResult("register windows-host", "REGISTER 0");
    host.expectResult("free-inside-unregister", "ARMED");
    service.command("send 0x960000 6869");
    const std::vector<std::string> lines = host.readUntil("FREED");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("ok=1"), std::string::npos) << lines.back();
    host.expectResult("mapped", "MAPPED 0");
    host.expectResult("work", "ALIVE");
    host.finish();
    expectFreshWord();
}

// Another thread of the host holds the loader lock (as a DllMain of its own
// would) until a Brevane_UnRegister inside the message callback returns. The
// client it destroys must not wait for that lock, and its thread still leaves
// holding the DLL.
TEST_F(DllUnloadTest, UnRegisterInsideTheCallbackNeverWaitsForTheLoaderLock)
{
    Service service;
    Host host;
    host.start();
    host.expectResult("unregister-in-callback", "UNREGISTER-IN-CALLBACK");
    host.expectResult("register windows-host", "REGISTER 0");
    host.expectResult("hold-loader-inside-unregister", "ARMED");
    service.command("send 0x960000 6869");
    EXPECT_EQ(host.readUntil("LOADER").back(), "LOADER released-after-unregister");
    EXPECT_NE(host.run("free", "FREED").back().find("ok=1"), std::string::npos);
    host.expectResult("mapped", "MAPPED 0");
    host.finish();
    expectFreshWord();
}

TEST_F(DllUnloadTest, TheDllLoadsAgainAfterFreeLibraryWithAFreshWord)
{
    Host host;
    host.start();
    EXPECT_NE(host.run("free", "FREED").back().find("mapped=0"), std::string::npos);
    host.start(0, 1);  // the word went with the last mapping
    host.expectResult("unregister", "UNREGISTERED");
    host.finish();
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
    host.start();
    if (GetParam().registered) {
        host.expectResult("register windows-host", "REGISTER 0");
    }
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.process().write(std::string(GetParam().command) + "\n"));
    const std::vector<std::string> lines = host.rest();
    EXPECT_EQ(host.wait(), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(lines, (std::vector<std::string>{kUnInitLine, releaseLine(0)}));
    expectFreshWord();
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
    host.start();
    ASSERT_TRUE(host.process().write("crash\n"));
    EXPECT_EQ(host.rest(), std::vector<std::string>{});  // no teardown runs in a crash
    EXPECT_EQ(host.wait(), static_cast<int>(0xC0000005u));
}

TEST_F(DllUnloadTest, SeparateProcessesShareTheWordAndItStartsFromZeroOnceAllAreGone)
{
    auto first = std::make_unique<Host>();
    first->start(0, 1);
    auto second = std::make_unique<Host>();
    second->start(1, 3);
    auto killed = std::make_unique<Host>();
    killed->start(2, 7);
    killed->kill();  // no teardown: its bit stays set while others hold the word
    EXPECT_EQ(killed->wait(), -9);
    killed.reset();

    first->process().closeInput();
    EXPECT_EQ(first->rest(), (std::vector<std::string>{kUnInitLine, releaseLine(6)}));
    EXPECT_EQ(first->wait(), 0);
    first.reset();

    auto third = std::make_unique<Host>();
    third->start(0, 7);  // slot 0 is free again; the killed process's slot 2 is not
    for (auto* host : {second.get(), third.get()}) {
        host->finish();
    }
    second.reset();
    third.reset();
    expectFreshWord();  // the stale bit went with the last process
}

TEST_F(DllUnloadTest, ProcessExitWhileTheDeliveryThreadIsInTheRepeatedHandshake)
{
    // The system ends the delivery thread in the middle of its handshake,
    // with whatever it holds; the teardown must not wait for any of that.
    Service service;
    Host host;
    host.start();
    host.expectResult("register windows-host", "REGISTER 0");
    service.command("answer none");  // the handshake now waits its full second
    service.command("notify 0x960000");
    host.readUntil("LOG 1 [VeltrosaSDK] OnRecvServerConnect start");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.process().write("exit 3\n"));
    const std::vector<std::string> lines = host.rest();
    EXPECT_EQ(host.wait(), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(Host::join(lines, "LOG 1 [VeltrosaSDK] UnInit"), kUnInitLine);
    EXPECT_EQ(Host::join(lines, "LOG 3 [VeltrosaSDK] Release"), releaseLine(0));
    expectFreshWord();
}
