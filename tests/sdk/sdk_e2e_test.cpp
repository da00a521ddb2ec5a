// libVeltrosaSDK.so in host processes against the reference service, over the
// real transport: items byte for byte, results, the shared pool and unload.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "VeltrosaSDK.h"
#include "e2e_support.h"
#include "scoped_runtime_dir.h"
#include "scoped_tsan_fork.h"

using namespace E2E;

namespace {

constexpr int kFirstModule = 0x960000;

class SdkEndToEnd : public ::testing::Test {
protected:
    std::string PoolPath() const { return runtimeDir_.Path() + "/veltrosa/pool"; }
    bool PoolFileExists() const
    {
#if defined(_WIN32)
        return false;  // the word is the DLL's shared section, never a file
#else
        struct stat info {};
        return ::lstat(PoolPath().c_str(), &info) == 0;
#endif
    }

    TestSupport::ScopedRuntimeDir runtimeDir_;
};

std::string ConnectBody(const std::string& name, int pid)
{
    return name + " " + Pid(pid) + " 1.0.0.6\n" + std::string(1, '\0');
}

}  // namespace

#if !defined(_WIN32)  // nm of the .so; windows_dll_image_test reads the DLL's export table
TEST(SdkLibrary, ExportsExactlyTheSixFunctions)
{
    const std::string command = "nm -D --defined-only '" + SdkLibraryPath() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
    ASSERT_TRUE(pipe);
    std::set<std::string> symbols;
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::string entry(line);
        entry.erase(entry.find_last_not_of("\r\n") + 1);
        const std::size_t space = entry.rfind(' ');
        ASSERT_NE(space, std::string::npos) << entry;
        const std::string kind = entry.substr(entry.find(' ') + 1, 1);
        EXPECT_EQ(kind, "T") << entry;  // code only: no data, no unique or weak symbols
        symbols.insert(entry.substr(space + 1));
    }
    EXPECT_EQ(symbols, (std::set<std::string>{"Brevane_Init", "Brevane_Log_Register", "Brevane_Register",
                                              "Brevane_SendMsg", "Brevane_UnRegister", "Brevane_Version"}));
}
#endif

TEST_F(SdkEndToEnd, HandshakeSendAndDisconnectItemsByteForByte)
{
    Service service;
    Host host;
    ASSERT_EQ(host.Init(), BREVANE_OK);
    ASSERT_EQ(host.LastSlot(), 0);
    ASSERT_EQ(host.Register("abc"), BREVANE_OK);
    EXPECT_EQ(host.LastLogs(), (std::vector<std::string>{"1 [VeltrosaSDK] brevaneSdkModulePool = 1",
                                                         "1 [VeltrosaSDK] ConnectToBrevaneServer Start, IPC module ID = 9830400",
                                                         "1 [VeltrosaSDK] SendIPCMessage MSG_BREVANE_CONNECT_SERVER_MSG",
                                                         "3 [VeltrosaSDK] connectRet: 1",
                                                         "1 [VeltrosaSDK] ConnectToBrevaneServer end."}));
    const std::optional<Item> connect = service.NextItem("MSG_BREVANE_CONNECT_SERVER_MSG");
    ASSERT_TRUE(connect);
    const std::string body = ConnectBody("abc", host.Process().Pid());
    EXPECT_EQ(connect->dstModuleId, 0x860000);
    EXPECT_EQ(connect->srcModuleId, kFirstModule);
    EXPECT_EQ(connect->msgId, 0x860001);
    EXPECT_EQ(connect->syncMsgId, 0x860001);
    EXPECT_EQ(connect->reserved, -1);
    EXPECT_GE(connect->tickCount, 0);
    EXPECT_EQ(connect->dataLen, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(connect->data, Hex(body));
    EXPECT_EQ(connect->itemFlag, 1);
    if (Pid(host.Process().Pid()).size() == 4) {
        EXPECT_EQ(connect->dataLen, 18);
    }

    ASSERT_EQ(host.Send(std::string("a\0b", 3)), BREVANE_OK);
    ASSERT_EQ(host.Send(""), BREVANE_OK);
    const std::optional<Item> inner = service.NextItem("MSG_BREVANE_SEND_MSG");
    const std::optional<Item> empty = service.NextItem("MSG_BREVANE_SEND_MSG");
    ASSERT_TRUE(inner && empty);
    EXPECT_EQ(inner->dstModuleId, 0x860000);
    EXPECT_EQ(inner->srcModuleId, kFirstModule);
    EXPECT_EQ(inner->msgId, 0x860003);
    EXPECT_EQ(inner->syncMsgId, -1);
    EXPECT_EQ(inner->reserved, -1);
    EXPECT_EQ(inner->tickCount, 0);
    EXPECT_EQ(inner->dataLen, 4);
    EXPECT_EQ(inner->data, "61006200");
    EXPECT_EQ(inner->itemFlag, 1);
    EXPECT_EQ(empty->dataLen, 1);
    EXPECT_EQ(empty->data, "00");

    host.UnRegister();
    EXPECT_EQ(host.LastLogs(), (std::vector<std::string>{"3 [VeltrosaSDK] Post DISCONNECT IPC.", "1 [VeltrosaSDK] UnInit.",
                                                         "3 [VeltrosaSDK] Release mmoduleid, brevaneSdkModulePool = 0"}));
    const std::optional<Item> disconnect = service.NextItem("MSG_BREVANE_DISCONNECT_SERVER_MSG");
    ASSERT_TRUE(disconnect);
    const std::string goodbye = "abc " + Pid(host.Process().Pid()) + "\n" + std::string(1, '\0');
    EXPECT_EQ(disconnect->dstModuleId, 0x860000);
    EXPECT_EQ(disconnect->srcModuleId, kFirstModule);
    EXPECT_EQ(disconnect->msgId, 0x860002);
    EXPECT_EQ(disconnect->syncMsgId, -1);
    EXPECT_EQ(disconnect->reserved, -1);
    EXPECT_EQ(disconnect->tickCount, 0);
    EXPECT_EQ(disconnect->dataLen, static_cast<std::int64_t>(goodbye.size()));
    EXPECT_EQ(disconnect->data, Hex(goodbye));
    EXPECT_EQ(disconnect->itemFlag, 1);
    // Nothing is posted after the client is gone.
    EXPECT_EQ(host.Send("late"), BREVANE_ERR_IPC);
}

struct AnswerCase {
    const char* name;
    std::string command;
    int result;
    std::vector<std::string> tail;  // the lines after "SendIPCMessage ..."
};

class SdkAnswers : public SdkEndToEnd, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(SdkAnswers, GiveResultAndLines)
{
    Service service;
    ASSERT_TRUE(service.Command(GetParam().command));
    Host host;
    ASSERT_EQ(host.Init(), BREVANE_OK);
    EXPECT_EQ(host.Register("abc"), GetParam().result);
    std::vector<std::string> expected{"1 [VeltrosaSDK] brevaneSdkModulePool = 1",
                                      "1 [VeltrosaSDK] ConnectToBrevaneServer Start, IPC module ID = 9830400",
                                      "1 [VeltrosaSDK] SendIPCMessage MSG_BREVANE_CONNECT_SERVER_MSG"};
    expected.insert(expected.end(), GetParam().tail.begin(), GetParam().tail.end());
    EXPECT_EQ(host.LastLogs(), expected);
    EXPECT_TRUE(service.NextItem("MSG_BREVANE_CONNECT_SERVER_MSG"));
}

INSTANTIATE_TEST_SUITE_P(
    Service, SdkAnswers,
    ::testing::Values(
        AnswerCase{"Refusal", "answer 0", BREVANE_ERR_REFUSED,
                   {"3 [VeltrosaSDK] connectRet: 0", "1 [VeltrosaSDK] ConnectToBrevaneServer end."}},
        AnswerCase{"FF", "answer 255", BREVANE_OK,
                   {"3 [VeltrosaSDK] connectRet: 255", "1 [VeltrosaSDK] ConnectToBrevaneServer end."}},
        AnswerCase{"TwoBytes", "reply 0101", BREVANE_ERR_REFUSED, {"1 [VeltrosaSDK] ConnectToBrevaneServer end."}},
        AnswerCase{"Empty", "reply", BREVANE_ERR_REFUSED, {"1 [VeltrosaSDK] ConnectToBrevaneServer end."}},
        AnswerCase{"Silence", "answer none", BREVANE_ERR_IPC, {"4 [VeltrosaSDK] Service not Started."}}),
    [](const ::testing::TestParamInfo<AnswerCase>& row) { return std::string(row.param.name); });

TEST_F(SdkEndToEnd, NoServiceGivesTheFourLinesAndIpcError)
{
    Host host;
    ASSERT_EQ(host.Init(), BREVANE_OK);
    EXPECT_EQ(host.Register("abc"), BREVANE_ERR_IPC);
    EXPECT_EQ(host.LastLogs(), (std::vector<std::string>{"1 [VeltrosaSDK] brevaneSdkModulePool = 1",
                                                         "1 [VeltrosaSDK] ConnectToBrevaneServer Start, IPC module ID = 9830400",
                                                         "1 [VeltrosaSDK] SendIPCMessage MSG_BREVANE_CONNECT_SERVER_MSG",
                                                         "4 [VeltrosaSDK] Service not Started."}));
    EXPECT_EQ(host.Send("abc"), BREVANE_ERR_IPC);  // the post finds no endpoint
}

TEST_F(SdkEndToEnd, ServiceTextsReachTheHostWhole)
{
    Service service;
    Host host;
    ASSERT_EQ(host.Init(), BREVANE_OK);
    ASSERT_EQ(host.Register("abc"), BREVANE_OK);
    ASSERT_TRUE(service.Command("send 0x960000 61006200"));
    ASSERT_TRUE(service.Command("send 0x960000"));
    EXPECT_TRUE(host.Next("text 61006200", 5000ms));
    EXPECT_TRUE(host.Next("text ", 5000ms).value_or("") == "text ");
}

// A text the service sends while the host is still inside Brevane_Init, here
// from its claim line, when the new client listens but has no handler bound
// yet: it reaches the message callback of the earlier Register, which an
// UnRegister leaves in place, once Init has bound the handlers.
TEST_F(SdkEndToEnd, TextSentWhileInitRunsReachesTheCallbackOnceItIsBound)
{
    Service service;
    Host host;
    ASSERT_EQ(host.Init(), BREVANE_OK);
    ASSERT_EQ(host.Register("abc"), BREVANE_OK);
    host.UnRegister();
    const std::string claimLine = "GetModuleID, modulePool bit = ";
    ASSERT_EQ(host.Run("on-log block " + claimLine), 0);
    ASSERT_TRUE(host.Process().Write("thread init\n"));
    const std::optional<std::string> claim = host.Next("log 3 [VeltrosaSDK] " + claimLine);
    ASSERT_TRUE(claim);
    ASSERT_TRUE(host.Next("blocked"));
    const int slot = std::stoi(claim->substr(claim->rfind(' ') + 1));
    char module[16];
    std::snprintf(module, sizeof module, "0x%x", static_cast<unsigned>((slot + 150) << 16));
    ASSERT_TRUE(service.Command(std::string("send ") + module + " " + Hex("early")));
    // Time for a client that delivers before its handlers are bound to drop it.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(host.Process().Write("release-log\n"));
    // The text may come before Init has returned: delivery starts inside it.
    const std::string text = "text " + Hex("early");
    EXPECT_TRUE(host.Take([&text](const std::string& line) { return line == text; }, 5000ms));
    EXPECT_EQ(host.Next("result init ").value_or(""), "result init 0");
}

TEST_F(SdkEndToEnd, UnRegisterFromInsideTheMessageCallback)
{
    Service service;
    Host host;
    ASSERT_EQ(host.Init(), BREVANE_OK);
    ASSERT_EQ(host.Register("abc"), BREVANE_OK);
    ASSERT_EQ(host.Run("unregister-in-callback 1"), 0);
    ASSERT_TRUE(service.Command("send 0x960000 6869"));
    EXPECT_TRUE(host.Next("unregistered in callback", 5000ms));
    EXPECT_TRUE(service.NextItem("MSG_BREVANE_DISCONNECT_SERVER_MSG"));
    EXPECT_EQ(host.Send("after"), BREVANE_ERR_IPC);
    EXPECT_EQ(host.Init(), BREVANE_OK);  // and it can start again
    EXPECT_EQ(host.LastSlot(), 0);
}

// On Windows the released delivery thread keeps the DLL loaded until it has
// left (tests/windows cover FreeLibrary in this situation).
#if !defined(_WIN32)
TEST_F(SdkEndToEnd, UnloadRightAfterUnRegisterFromInsideTheCallback)
{
    Service service;
    Host host;
    ASSERT_EQ(host.Init(), BREVANE_OK);
    ASSERT_EQ(host.Register("abc"), BREVANE_OK);
    ASSERT_EQ(host.Run("unregister-in-callback 1"), 0);
    ASSERT_EQ(host.Run("linger-in-callback 300"), 0);
    ASSERT_TRUE(service.Command("send 0x960000 6869"));
    ASSERT_TRUE(host.Next("unregistered in callback", 5000ms));
    // The delivery thread is still in the callback, inside the library's handler.
    host.Process().Write("unload\n");
    EXPECT_TRUE(host.Next("log 1 [VeltrosaSDK] OnRecvBrevaneServerInfo end"));
    EXPECT_TRUE(host.Next("unloaded 1"));
    host.Process().Write("load\nversion\nexit\n");
    EXPECT_TRUE(host.Next("version 1.0.0.6"));
    EXPECT_EQ(host.Process().Wait(5000ms), 0);
}
#endif

#if !defined(_WIN32)  // Windows processes do not fork
// The library leaves the parent's thread objects in a forked child as they are,
// and glibc gives their ids to the child's new threads; ThreadSanitizer's
// runtime still counts those ids as live threads of the child and aborts.
[[maybe_unused]] constexpr const char* kForkedThreadsUnderTsan =
    "ThreadSanitizer aborts when a forked child's new thread reuses the id of one its parent had";

TEST_F(SdkEndToEnd, ForkAfterUnloadRunsNothingOfTheLibrary)
{
    Host host;  // its log callback creates the SDK object, which hooks fork
    host.Process().Write("unload\n");
    ASSERT_TRUE(host.Next("unloaded 1"));
    EXPECT_EQ(host.Run("fork-exit"), 0);  // the hook went with the library
}

TEST_F(SdkEndToEnd, ForkedChildUsesNoneOfItsParentsClientOrSlot)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << kForkedThreadsUnderTsan;
#endif
    Service service;
    // The child starts a delivery thread of its own, which ThreadSanitizer
    // refuses after a multi-threaded fork unless told otherwise.
    std::optional<Host> started;
    {
        const TestSupport::ScopedTsanForkAllowed forkable;
        started.emplace();
    }
    Host& host = *started;
    ASSERT_EQ(host.Init(), BREVANE_OK);
    ASSERT_EQ(host.Register("abc"), BREVANE_OK);
    ASSERT_EQ(host.Run("fork"), 0);
    // The child's own client took the next slot and posted from there; its
    // disconnect carried its own process ID.
    const std::optional<Item> childText = service.NextItem("MSG_BREVANE_SEND_MSG");
    ASSERT_TRUE(childText);
    EXPECT_EQ(childText->srcModuleId, 0x970000);
    EXPECT_EQ(childText->data, Hex(std::string("from the child", 15)));
    const std::optional<Item> childBye = service.NextItem("MSG_BREVANE_DISCONNECT_SERVER_MSG");
    ASSERT_TRUE(childBye);
    EXPECT_EQ(childBye->srcModuleId, 0x970000);
    // The parent's client still works, on its own slot, and texts reach it.
    EXPECT_EQ(host.Send("parent"), BREVANE_OK);
    const std::optional<Item> parentText = service.NextItem("MSG_BREVANE_SEND_MSG");
    ASSERT_TRUE(parentText);
    EXPECT_EQ(parentText->srcModuleId, kFirstModule);
    ASSERT_TRUE(service.Command("send 0x960000 6f6b"));
    EXPECT_TRUE(host.Next("text 6f6b"));
}
#endif

TEST_F(SdkEndToEnd, ServiceRestartRepeatsTheHandshake)
{
    Host host;
    {
        Service first;
        ASSERT_EQ(host.Init(), BREVANE_OK);
        ASSERT_EQ(host.Register("abc"), BREVANE_OK);
        ASSERT_TRUE(first.NextItem("MSG_BREVANE_CONNECT_SERVER_MSG"));
        first.Process().Write("quit\n");
        ASSERT_TRUE(first.Process().Wait(5000ms));
    }
    Service second;  // announces itself to every live client
    const std::optional<Item> again = second.NextItem("MSG_BREVANE_CONNECT_SERVER_MSG");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->srcModuleId, kFirstModule);
    EXPECT_EQ(again->data, Hex(ConnectBody("abc", host.Process().Pid())));
    EXPECT_TRUE(host.Next("log 1 [VeltrosaSDK] OnRecvServerConnect start"));
    EXPECT_TRUE(host.Next("log 3 [VeltrosaSDK] connectRet: 1"));
}

TEST_F(SdkEndToEnd, SixtyFourHostsHoldSlotsAndTheNextIsRefused)
{
    std::vector<std::unique_ptr<Host>> hosts;
    std::set<int> slots;
    for (int i = 0; i < 64; ++i) {
        hosts.push_back(std::make_unique<Host>());
        ASSERT_EQ(hosts.back()->Init(), BREVANE_OK) << i;
        slots.insert(hosts.back()->LastSlot());
    }
    EXPECT_EQ(slots.size(), 64u);
    EXPECT_EQ(*slots.begin(), 0);
    EXPECT_EQ(*slots.rbegin(), 63);
    Host extra;
    EXPECT_EQ(extra.Init(), BREVANE_ERR_NO_MODULE);
    EXPECT_TRUE(extra.LastLogs().empty());
    EXPECT_EQ(extra.Register("abc"), BREVANE_ERR_NO_MODULE);
    // One host unregisters; its slot goes to the next claim.
    hosts[17]->UnRegister();
    EXPECT_EQ(extra.Init(), BREVANE_OK);
    EXPECT_EQ(extra.LastSlot(), 17);
}

TEST_F(SdkEndToEnd, HostsClaimingAtOnceNeverShareASlot)
{
    constexpr int kHosts = 40;
    std::vector<std::unique_ptr<Host>> hosts;
    for (int i = 0; i < kHosts; ++i) {
        hosts.push_back(std::make_unique<Host>());
    }
    for (auto& host : hosts) {
        host->Process().Write("init\n");  // all claims in flight together
    }
    std::set<int> slots;
    for (auto& host : hosts) {
        const std::vector<std::string> lines = host->Until("result init ", 10000ms);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "result init 0");
        for (const std::string& line : lines) {
            const std::string prefix = "log 3 [VeltrosaSDK] GetModuleID, modulePool bit = ";
            if (line.rfind(prefix, 0) == 0) {
                slots.insert(std::stoi(line.substr(prefix.size())));
            }
        }
    }
    EXPECT_EQ(slots.size(), static_cast<std::size_t>(kHosts));
    EXPECT_EQ(*slots.rbegin(), kHosts - 1);
}

TEST_F(SdkEndToEnd, UnloadGivesTheSlotBackAndRemovesTheLastWord)
{
    Host keeper;
    ASSERT_EQ(keeper.Init(), BREVANE_OK);
    {
        Host leaver;
        ASSERT_EQ(leaver.Init(), BREVANE_OK);
        ASSERT_EQ(leaver.LastSlot(), 1);
        leaver.Process().Write("unload\n");
        const std::vector<std::string> lines = leaver.Until("unloaded ");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "unloaded 1");  // dlclose really unmapped it
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1),
                  (std::vector<std::string>{"log 1 [VeltrosaSDK] UnInit.",
                                            "log 3 [VeltrosaSDK] Release mmoduleid, brevaneSdkModulePool = 1"}));
    }
    Host next;
    ASSERT_EQ(next.Init(), BREVANE_OK);
    EXPECT_EQ(next.LastSlot(), 1);
    // Exit runs the same teardown; once every holder is gone so is the word.
    for (Host* host : {&keeper, &next}) {
        host->Process().Write("exit\n");
        ASSERT_TRUE(host->Next("log 3 [VeltrosaSDK] Release mmoduleid"));
        EXPECT_EQ(host->Process().Wait(5000ms), 0);
    }
    EXPECT_FALSE(PoolFileExists());
}

struct ExitLine {
    const char* name;
    const char* line;     // the start of the log line from which the host exits
    const char* command;  // the call that logs it
};

class SdkExitFromALogLine : public SdkEndToEnd, public ::testing::WithParamInterface<ExitLine> {};

TEST_P(SdkExitFromALogLine, TearsDownAndExits)
{
    Service service;
    Host host;
    if (std::string(GetParam().command) != "init") {
        ASSERT_EQ(host.Init(), BREVANE_OK);
    }
    ASSERT_EQ(host.Run(std::string("exit-on-log ") + GetParam().line), 0);
    host.Process().Write(std::string(GetParam().command) + "\n");
    EXPECT_EQ(host.Process().Wait(5000ms), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SdkExitFromALogLine,
    ::testing::Values(ExitLine{"Claim", "GetModuleID, modulePool bit", "init"},
                      ExitLine{"Handshake", "ConnectToBrevaneServer Start", "register 6869"},
                      ExitLine{"Disconnect", "Post DISCONNECT IPC.", "unregister"},
                      ExitLine{"Release", "Release mmoduleid", "unregister"}),
    [](const ::testing::TestParamInfo<ExitLine>& row) { return std::string(row.param.name); });

TEST_F(SdkEndToEnd, UnloadAfterUnRegisterLogsOnlyUnInit)
{
    Host host;
    ASSERT_EQ(host.Init(), BREVANE_OK);
    host.UnRegister();
    host.Process().Write("unload\n");
    const std::vector<std::string> lines = host.Until("unloaded ");
    EXPECT_EQ(lines, (std::vector<std::string>{"log 1 [VeltrosaSDK] UnInit.", "unloaded 1"}));
    EXPECT_FALSE(PoolFileExists());
}

TEST_F(SdkEndToEnd, LoadAndUnloadWithoutAnyCallUnloads)
{
    Host host(false);
    host.Process().Write("unload\n");
    EXPECT_EQ(host.Until("unloaded "), std::vector<std::string>{"unloaded 1"});
    host.Process().Write("load\nversion\n");
    EXPECT_TRUE(host.Next("version 1.0.0.6"));
}

TEST_F(SdkEndToEnd, KilledHolderDoesNotKeepTheWordAliveOnceAllAreGone)
{
    auto killed = std::make_unique<Host>();
    ASSERT_EQ(killed->Init(), BREVANE_OK);
    auto survivor = std::make_unique<Host>();
    ASSERT_EQ(survivor->Init(), BREVANE_OK);
    ASSERT_EQ(survivor->LastSlot(), 1);
    killed->Process().Kill();
    killed.reset();
    {
        // While the survivor holds the word, the dead host's slot is free
        // again (its bit stays set until then).
        Host third;
        ASSERT_EQ(third.Init(), BREVANE_OK);
        EXPECT_EQ(third.LastSlot(), 0);
        EXPECT_EQ(third.LastLogs().at(1), "3 [VeltrosaSDK] GetModuleID, brevaneSdkModulePool = 3");
    }
    survivor->Process().Kill();
    survivor.reset();
    Host fresh;
    ASSERT_EQ(fresh.Init(), BREVANE_OK);
    EXPECT_EQ(fresh.LastSlot(), 0);
    EXPECT_EQ(fresh.LastLogs().at(1), "3 [VeltrosaSDK] GetModuleID, brevaneSdkModulePool = 1");
}

#if !defined(_WIN32)
// Without XDG_RUNTIME_DIR (cron jobs, services, su shells) the host and the
// service still meet, in a directory of the user's own: here the home, as the
// user has no session directory.
TEST_F(SdkEndToEnd, HostAndServiceMeetWithoutXdgRuntimeDir)
{
    struct stat info {};
    const std::string session = "/run/user/" + std::to_string(::geteuid());
    if (::lstat(session.c_str(), &info) == 0) {
        GTEST_SKIP() << session << " exists: host and service would meet there, and tests keep out of it";
    }
    const std::string home = runtimeDir_.Path() + "/home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    TestSupport::ScopedVariable homeVariable("HOME", home.c_str());
    TestSupport::ScopedVariable unset("XDG_RUNTIME_DIR", nullptr);
    Service service;
    Host host;
    ASSERT_EQ(host.Init(), BREVANE_OK);
    ASSERT_EQ(host.Register("abc"), BREVANE_OK);
    EXPECT_TRUE(service.NextItem("MSG_BREVANE_CONNECT_SERVER_MSG"));
    const std::string dir = home + "/.cache/veltrosa";
    EXPECT_EQ(::lstat((dir + "/pool").c_str(), &info), 0) << "the pool word is not in the home";
    EXPECT_EQ(::lstat((dir + "/ipc-860000.sock").c_str(), &info), 0) << "the service's endpoint is not in the home";
}
#endif

TEST_F(SdkEndToEnd, DemoRegistersPostsReceivesAndUnregisters)
{
    Service service;
    LineReader demo({BinDir() + "/veltrosa-demo", "demo-host"});
    ASSERT_TRUE(demo.Next("log 1 [VeltrosaSDK] ConnectToBrevaneServer end."));
    demo.Process().Write("first line\n");
    const std::optional<Item> posted = service.NextItem("MSG_BREVANE_SEND_MSG");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->data, Hex(std::string("first line", 11)));
    ASSERT_TRUE(service.Command("send 0x960000 " + Hex("hello demo")));
    EXPECT_TRUE(demo.Next("received 10 bytes: hello demo"));
    demo.Process().CloseInput();
    EXPECT_TRUE(service.NextItem("MSG_BREVANE_DISCONNECT_SERVER_MSG"));
    EXPECT_EQ(demo.Process().Wait(5000ms), 0);
}

TEST_F(SdkEndToEnd, DemoFailsWhenNoServiceAnswers)
{
    LineReader demo({BinDir() + "/veltrosa-demo", "demo-host"});
    EXPECT_TRUE(demo.Next("log 4 [VeltrosaSDK] Service not Started."));
    EXPECT_EQ(demo.Process().Wait(5000ms), 1);  // it names BREVANE_ERR_IPC on standard error
}
