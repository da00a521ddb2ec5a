// The lifetime of the SDK object and its client across real processes: calls
// in flight while the process exits, while another thread unregisters and
// initialises again, host callbacks that throw or call back in, and how long
// UnRegister takes whatever the service does.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VeltrosaSDK.h"
#include "e2e_support.h"
#include "scoped_runtime_dir.h"

using namespace E2E;

namespace {

class SdkLifetime : public ::testing::Test {
protected:
    TestSupport::ScopedRuntimeDir runtimeDir_;
};

// The result line of a command run on another thread of the host.
int ResultOf(Host& host, const std::string& verb, std::chrono::milliseconds timeout = 10000ms)
{
    const std::optional<std::string> line = host.Next("result " + verb + " ", timeout);
    return line ? std::stoi(line->substr(verb.size() + 8)) : INT_MIN;
}

}  // namespace

#if !defined(_WIN32)  // a Windows exit ends the other threads before the teardown runs
// The process exits while another thread is inside Brevane_SendMsg, held there
// by its own slow log callback: the teardown waits for it instead of freeing
// the object under it, and the post still goes out.
TEST_F(SdkLifetime, ExitWaitsForAPostWhoseLogLineIsSlow)
{
    Service service;
    Host host;
    ASSERT_EQ(host.Init(), BREVANE_OK);
    ASSERT_EQ(host.Register("exiting"), BREVANE_OK);
    ASSERT_EQ(host.Run("on-log sleep 300 Post BrevaneMsg"), 0);
    host.Process().Write("thread send " + Hex("last words") + "\n");
    ASSERT_TRUE(host.Next("log 1 [VeltrosaSDK] Post BrevaneMsg to Service: last words"));
    host.Process().Write("exit\n");
    EXPECT_EQ(host.Process().Wait(5000ms), 0);
    const std::optional<Item> post = service.NextItem("MSG_BREVANE_SEND_MSG");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->data, Hex(std::string("last words") + '\0'));
}

// A call held in the host for longer than the teardown waits: the exit goes on
// after a second without it, still giving the client and the slot back, and
// keeps the object for that thread instead of freeing it under it.
TEST_F(SdkLifetime, ExitWaitsOnlyASecondForACallHeldInTheHost)
{
    Service service;
    Host host;
    ASSERT_EQ(host.Init(), BREVANE_OK);
    ASSERT_EQ(host.Run("on-log sleep 4000 Post BrevaneMsg"), 0);
    host.Process().Write("thread send " + Hex("held") + "\n");
    ASSERT_TRUE(host.Next("log 1 [VeltrosaSDK] Post BrevaneMsg to Service: held"));
    const auto start = std::chrono::steady_clock::now();
    host.Process().Write("exit\n");
    EXPECT_TRUE(host.Next("log 3 [VeltrosaSDK] Release mmoduleid"));
    EXPECT_EQ(host.Process().Wait(10000ms), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);  // well before the held call returns
}
#endif

// A handshake or post whose thread is held in its first log line while another
// thread unregisters and initialises again, after another process took the
// slot it had: the item carries the module ID of the client that sends it, so
// the service never registers this host under the other process's ID.
TEST_F(SdkLifetime, AnItemInFlightCarriesTheModuleIdOfTheClientThatSendsIt)
{
    struct Case {
        const char* name;
        const char* line;  // where the call in flight is held
        const char* command;
        const char* item;
    };
    const Case cases[] = {
        {"handshake", "ConnectToBrevaneServer Start", "register", "MSG_BREVANE_CONNECT_SERVER_MSG"},
        {"post", "Post BrevaneMsg", "send", "MSG_BREVANE_SEND_MSG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Service service;
        Host host;
        ASSERT_EQ(host.Init(), BREVANE_OK);
        ASSERT_EQ(host.Register("moving"), BREVANE_OK);
        ASSERT_TRUE(service.NextItem("MSG_BREVANE_CONNECT_SERVER_MSG"));
        ASSERT_EQ(host.Run(std::string("on-log block ") + c.line), 0);
        host.Process().Write(std::string("thread ") + c.command + " " + Hex("moving") + "\n");
        ASSERT_TRUE(host.Next("blocked"));
        host.UnRegister();
        ASSERT_TRUE(service.NextItem("MSG_BREVANE_DISCONNECT_SERVER_MSG"));
        Host other;
        ASSERT_EQ(other.Init(), BREVANE_OK);
        ASSERT_EQ(other.LastSlot(), 0);
        ASSERT_EQ(host.Init(), BREVANE_OK);
        ASSERT_EQ(host.LastSlot(), 1);
        ASSERT_EQ(host.Run("release-log"), 0);
        EXPECT_NE(ResultOf(host, c.command), INT_MIN);
        const std::optional<Item> item = service.NextItem(c.item);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->srcModuleId, 0x970000);
    }
}

// A log callback that throws on one of the lines: the library goes on as if it
// had returned, so nothing is left half done (no Init left marked as running,
// no teardown skipped, no slot kept) and the process still exits.
TEST_F(SdkLifetime, ALogCallbackThatThrowsLeavesNothingHalfDone)
{
    const char* lines[] = {
        "GetModuleID, modulePool bit",
        "GetModuleID, brevaneSdkModulePool",
        "brevaneSdkModulePool = ",
        "ConnectToBrevaneServer Start",
        "connectRet",
        "Post BrevaneMsg",
        "OnRecvBrevaneServerInfo start",
        "Post DISCONNECT IPC.",
        "UnInit.",
        "Release mmoduleid",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        Service service;
        Host host;
        ASSERT_EQ(host.Run(std::string("on-log throw ") + line), 0);
        ASSERT_EQ(host.Init(), BREVANE_OK);
        EXPECT_EQ(host.LastSlot(), 0);
        EXPECT_EQ(host.Register("thrower"), BREVANE_OK);
        EXPECT_EQ(host.Send("hello"), BREVANE_OK);
        ASSERT_TRUE(service.Command("send 0x960000 " + Hex("back")));
        EXPECT_TRUE(host.Next("text " + Hex("back")));
        host.UnRegister();
        // The slot came back, and a new Init does not wait for the old one.
        ASSERT_EQ(host.Init(), BREVANE_OK);
        EXPECT_EQ(host.LastSlot(), 0);
        host.Process().Write("exit\n");
        EXPECT_EQ(host.Process().Wait(5000ms), 0);
        EXPECT_TRUE(service.NextItem("MSG_BREVANE_SEND_MSG"));
        EXPECT_TRUE(service.NextItem("MSG_BREVANE_DISCONNECT_SERVER_MSG"));
    }
}

// A message callback that throws: the handler ends as if it had returned (its
// end line included), and the texts after it still arrive, in order.
TEST_F(SdkLifetime, AMessageCallbackThatThrowsLeavesDeliveryGoing)
{
    Service service;
    Host host;
    ASSERT_EQ(host.Init(), BREVANE_OK);
    ASSERT_EQ(host.Register("thrower"), BREVANE_OK);
    ASSERT_EQ(host.Run("throw-in-callback 1"), 0);
    for (const char* text : {"one", "two", "three"}) {
        ASSERT_TRUE(service.Command("send 0x960000 " + Hex(text)));
    }
    for (const char* text : {"one", "two", "three"}) {
        ASSERT_TRUE(host.Next("text " + Hex(text))) << text;
        EXPECT_TRUE(host.Next("log 1 [VeltrosaSDK] OnRecvBrevaneServerInfo end")) << text;
    }
    EXPECT_EQ(host.Send("still here"), BREVANE_OK);
    host.Process().Write("exit\n");
    EXPECT_EQ(host.Process().Wait(5000ms), 0);
}

// Brevane_SendMsg from inside the log callback, on the line of a post: the
// line of the inner post does not reach the callback again, so it does not
// recurse, and both texts go out, the inner one first.
TEST_F(SdkLifetime, SendMsgFromInsideTheLogCallbackDoesNotRecurse)
{
    Service service;
    Host host;
    ASSERT_EQ(host.Init(), BREVANE_OK);
    ASSERT_EQ(host.Register("nested"), BREVANE_OK);
    ASSERT_EQ(host.Run("on-log send Post BrevaneMsg"), 0);
    EXPECT_EQ(host.Send("outer"), BREVANE_OK);
    const std::vector<std::string>& logs = host.LastLogs();
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& log) { return log.find("Post BrevaneMsg") != std::string::npos; }),
              1);
    const std::optional<Item> inner = service.NextItem("MSG_BREVANE_SEND_MSG");
    const std::optional<Item> outer = service.NextItem("MSG_BREVANE_SEND_MSG");
    ASSERT_TRUE(inner && outer);
    EXPECT_EQ(inner->data, Hex(std::string("inner") + '\0'));
    EXPECT_EQ(outer->data, Hex(std::string("outer") + '\0'));
    ASSERT_EQ(host.Run("on-log none"), 0);
    host.UnRegister();
}

// UnRegister has one deadline for all of it (the calls in flight, the
// disconnect, what posts left queued): the wait limit, whatever the service
// does. Four threads post 32 KiB texts meanwhile.
TEST_F(SdkLifetime, UnRegisterEndsWithinOneDeadlineWhateverTheServiceDoes)
{
    struct Case {
        const char* name;
        bool stop;     // the service stops reading (SIGSTOP) once the posts flow
        bool kill;     // the service is gone
        bool silent;   // the service leaves a handshake in flight unanswered
    };
    const Case cases[] = {
        {"reading", false, false, false},
#if !defined(_WIN32)  // stopped with SIGSTOP
        {"stopped", true, false, false},
#endif
        {"gone", false, true, false},
        {"not answering", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Service> service;
        service.emplace(std::vector<std::string>{"--quiet"});  // no item lines that nobody reads
        Host host(false);
        ASSERT_EQ(host.Init(), BREVANE_OK);
        ASSERT_EQ(host.Register("flooding"), BREVANE_OK);
        ASSERT_EQ(host.Run("flood 4 32768"), 0);
        std::this_thread::sleep_for(200ms);
#if !defined(_WIN32)
        if (c.stop) {
            ASSERT_EQ(::kill(service->Process().Pid(), SIGSTOP), 0);
            std::this_thread::sleep_for(300ms);  // the socket and the queues fill
        }
#endif
        if (c.kill) {
            service.reset();
        }
        if (c.silent) {
            ASSERT_TRUE(service->Command("answer none"));
            host.Process().Write("thread register " + Hex("flooding") + "\n");
            std::this_thread::sleep_for(300ms);  // the handshake waits for its answer
        }
        host.Process().Write("timed unregister\n");
        const std::optional<std::string> elapsed = host.Next("elapsed ", 10000ms);
        ASSERT_TRUE(elapsed);
        const int ms = std::stoi(elapsed->substr(8));
        std::printf("UnRegister with the service %s: %d ms\n", c.name, ms);
        // The wait limit is 1000 ms; the bound leaves room for a loaded machine.
        EXPECT_LE(ms, 1500);
        EXPECT_GE(host.Run("flood-stop"), 0);
#if !defined(_WIN32)
        if (c.stop) {
            ::kill(service->Process().Pid(), SIGCONT);
        }
#endif
    }
}
