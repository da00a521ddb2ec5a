// brevane-service across real processes: its JSON lines, its answers to connect
// requests and its commands, driven through its standard input and a client
// module in the test process.
#include "child_process.h"
#include "scoped_runtime_dir.h"
#include "test_client.h"

#include "IPCMessage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using ServiceTest::ReceivedItem;
using ServiceTest::TestClient;
using TestSupport::ChildProcess;

namespace {

constexpr int kService = 0x860000;
constexpr int kConnect = 0x860001;
constexpr int kDisconnect = 0x860002;
constexpr int kSend = 0x860003;
// Module IDs lie 0x10000 apart, which leaves the low 16 bits for message IDs. Slot n is 0x960000 +
// n * 0x10000, so slot 63 is 0x96 + 0x3f = 0xd5 in the upper part. A slot's own ID plus 1 marks a
// text to it, plus 2 a service notice.
constexpr int kSlot0 = 0x960000;
constexpr int kSlot63 = 0xd50000;

constexpr auto kLineWait = 10s;
constexpr int kKilledCode = -9;  // ChildProcess::Kill: -SIGKILL on POSIX, the same code on Windows

std::string ServicePath()
{
#if defined(_WIN32)
    return TestSupport::ExecutableDir() + "\\brevane-service.exe";
#else
    return TestSupport::ExecutableDir() + "/brevane-service";
#endif
}

std::unique_ptr<ChildProcess> SpawnService(std::vector<std::string> args = {},
                                           ChildProcess::Input input = ChildProcess::Input::Pipe)
{
    args.insert(args.begin(), ServicePath());
    return std::make_unique<ChildProcess>(args, input);
}

// brevane-service --command LINE, as typed in another terminal: what it
// printed, line by line, and its exit status.
struct CommandRun {
    std::vector<std::string> lines;
    std::optional<int> status;
};

CommandRun RunCommandTool(const std::string& line)
{
    ChildProcess tool({ServicePath(), "--command", line}, ChildProcess::Input::NullDevice);
    CommandRun run;
    while (std::optional<std::string> printed = tool.ReadLine(kLineWait)) {
        run.lines.push_back(*printed);
    }
    run.status = tool.Wait(kLineWait);
    return run;
}

std::string DoneLine(const std::string& command)
{
    return R"({"event":"done","command":")" + command + "\"}";
}

bool IsErrorLine(const std::optional<std::string>& line)
{
    return line && line->rfind(R"({"event":"error","message":")", 0) == 0 && line->back() == '}';
}

// An item the test builds, with its body kept alive beside it.
struct OutgoingItem {
    TagIPCMessageItem item;
    std::vector<char> body;
};

OutgoingItem MakeItem(int src, int msgId, std::vector<char> body)
{
    OutgoingItem out{TagIPCMessageItem{}, std::move(body)};
    out.item.dstModuleId = kService;
    out.item.srcModuleId = src;
    out.item.msgId = msgId;
    out.item.dataLen = static_cast<std::int32_t>(out.body.size());
    out.item.data = out.body.empty() ? nullptr : out.body.data();
    out.item.itemFlag = 1;
    return out;
}

class BrevaneServiceTest : public ::testing::Test {
protected:
    // Starts the service and takes its ready line. Commands run after the
    // start-up notices, so the done line of one shows those are out and no
    // client started later can receive one.
    void Start(std::vector<std::string> args = {})
    {
        service_ = SpawnService(std::move(args));
        ASSERT_EQ(service_->ReadLine(kLineWait), R"({"event":"ready"})");
        ExpectDone("ping");
    }

    std::optional<std::string> Line(std::chrono::milliseconds timeout = kLineWait)
    {
        return service_->ReadLine(timeout);
    }

    void Command(const std::string& text) { ASSERT_TRUE(service_->Write(text + "\n")); }

    // Runs a command and expects its done line.
    void ExpectDone(const std::string& text)
    {
        Command(text);
        std::string word = text.substr(0, text.find(' '));
        EXPECT_EQ(Line(), DoneLine(word)) << text;
    }

    // Sends a connect request like the SDK does; the service logs it.
    bool Connect(TestClient& client, TagIPCMessageItem& reply, unsigned waitMs = 2000)
    {
        OutgoingItem request = MakeItem(client.Ipc().ModuleId(), kConnect, {'a', 'b', 'c', ' ', '1', '\n', '\0'});
        request.item.syncMsgId = kConnect;
        request.item.tickCount = 777;
        return client.Ipc().SendIPCMessage(request.item, reply, waitMs);
    }

    TestSupport::ScopedRuntimeDir runtimeDir_;  // first: the service inherits it
    // Declared after the directory and therefore destroyed before it, so the process object is
    // gone by the time its runtime directory is.
    std::unique_ptr<ChildProcess> service_;
};

TEST_F(BrevaneServiceTest, ItemLinesCarryEveryFieldAndLowercaseHex)
{
    Start();
    TestClient client(kSlot0);
    struct Case {
        int msgId;
        const char* name;
    };
    const Case cases[] = {
        {kSend, "MSG_BREVANE_SEND_MSG"},
        {kDisconnect, "MSG_BREVANE_DISCONNECT_SERVER_MSG"},
        {kConnect, "MSG_BREVANE_CONNECT_SERVER_MSG"},  // posted, not requested: logged all the same
        {0x860004, "UNKNOWN"},
        {kSlot0 + 1, "UNKNOWN"},
    };
    for (const Case& c : cases) {
        OutgoingItem out = MakeItem(kSlot0, c.msgId, {'h', 'I', '\0', '\xab', '\xff'});
        out.item.syncMsgId = -5;
        out.item.reserved = 123456;
        out.item.tickCount = 4000000000u;
        out.item.itemFlag = 0;
        ASSERT_TRUE(client.Ipc().PostIPCMessage(out.item)) << c.name;
        EXPECT_EQ(Line(), std::string(R"({"event":"item","name":")") + c.name +
                              R"(","dstModuleId":8781824,"srcModuleId":9830400,"msgId":)" + std::to_string(c.msgId) +
                              R"(,"syncMsgId":-5,"reserved":123456,"tickCount":4000000000,"dataLen":5,)"
                              R"("itemFlag":0,"data":"684900abff"})");
    }
}

TEST_F(BrevaneServiceTest, EmptyBodyGivesEmptyData)
{
    Start();
    TestClient client(kSlot0);
    OutgoingItem out = MakeItem(kSlot0, kSend, {});
    ASSERT_TRUE(client.Ipc().PostIPCMessage(out.item));
    EXPECT_EQ(Line(),
              R"({"event":"item","name":"MSG_BREVANE_SEND_MSG","dstModuleId":8781824,"srcModuleId":9830400,)"
              R"("msgId":8781827,"syncMsgId":-1,"reserved":-1,"tickCount":0,"dataLen":0,"itemFlag":1,"data":""})");
}

TEST_F(BrevaneServiceTest, ItemLinesCarryTheBytesAsTextWhenPrintable)
{
    Start();
    TestClient client(kSlot0);
    struct Case {
        const char* name;
        std::vector<char> body;
        const char* tail;  // the line after "dataLen":...
    };
    const Case cases[] = {
        {"an SDK text and its zero byte", {'h', 'i', ' ', '!', '\0'}, R"("data":"6869202100","text":"hi !"})"},
        {"tab, line feed, quotes",
         {'a', '\t', '"', '\\', '\r', '\n'},
         R"("data":"6109225c0d0a","text":"a\t\"\\\r\n"})"},
        {"only the zero byte", {'\0'}, R"("data":"00","text":""})"},
        {"no zero byte", {'~', ' '}, R"("data":"7e20","text":"~ "})"},
        {"a zero byte inside", {'a', '\0', 'b', '\0'}, R"("data":"61006200"})"},
        {"two zero bytes at the end", {'a', '\0', '\0'}, R"("data":"610000"})"},
        {"a control byte", {'a', '\x1b'}, R"("data":"611b"})"},
        {"a byte above 0x7e", {'\x7f'}, R"("data":"7f"})"},
        {"UTF-8", {'\xc3', '\xa9'}, R"("data":"c3a9"})"},
    };
    for (const Case& c : cases) {
        OutgoingItem out = MakeItem(kSlot0, kSend, c.body);
        ASSERT_TRUE(client.Ipc().PostIPCMessage(out.item)) << c.name;
        const std::optional<std::string> got = Line();
        ASSERT_TRUE(got) << c.name;
        const std::size_t at = got->find("\"data\":");
        ASSERT_NE(at, std::string::npos) << *got;
        EXPECT_EQ(got->substr(at), c.tail) << c.name;
    }
}

// How the service answers a connect request after its options and commands.
struct AnswerCase {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> commands;
    // False when the request is expected to run into its timeout; bytes is then not looked at.
    bool answered;
    std::vector<std::uint8_t> bytes;
};

// GoogleTest finds this by its name and parameter types. Without it, a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* out)
{
    *out << c.name;
}

class ConnectAnswer : public BrevaneServiceTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ConnectAnswer, ReplyHoldsTheConfiguredBytes)
{
    const AnswerCase& c = GetParam();
    Start(c.options);
    for (const std::string& text : c.commands) {
        ExpectDone(text);
    }
    TestClient client(kSlot0);
    TagIPCMessageItem reply;
    const auto begin = std::chrono::steady_clock::now();
    const bool answered = Connect(client, reply, c.answered ? 5000 : 300);
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_EQ(answered, c.answered);
    if (answered) {
        ASSERT_EQ(reply.dataLen, static_cast<std::int32_t>(c.bytes.size()));
        ASSERT_NE(reply.data, nullptr);  // an empty answer too
        EXPECT_EQ(std::vector<std::uint8_t>(reply.data, reply.data + reply.dataLen), c.bytes);
        EXPECT_EQ(reply.srcModuleId, kService);
        EXPECT_EQ(reply.dstModuleId, kSlot0);
        delete[] reply.data;
    } else {
        EXPECT_GE(took, 250ms);
        EXPECT_EQ(reply.data, nullptr);
        EXPECT_EQ(reply.dataLen, 0);
    }
    // Answered or not, the request is logged with every field.
    EXPECT_EQ(Line(), R"({"event":"item","name":"MSG_BREVANE_CONNECT_SERVER_MSG","dstModuleId":8781824,)"
                      R"("srcModuleId":9830400,"msgId":8781825,"syncMsgId":8781825,"reserved":-1,"tickCount":777,)"
                      R"("dataLen":7,"itemFlag":1,"data":"61626320310a00","text":"abc 1\n"})");
}

// The later setting replaces the earlier one whole: after "reply 0102", "answer 5" gives the
// single byte 5, not two bytes. "answer none" silences the service until another answer or reply
// is set, while "reply" without digits does answer, with zero bytes. The case names become part of
// the test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectAnswer,
    ::testing::Values(AnswerCase{"DefaultIsOne", {}, {}, true, {1}},
                      AnswerCase{"OptionSetsTheByte", {"--answer", "7"}, {}, true, {7}},
                      AnswerCase{"OptionInHex", {"--answer=0xff"}, {}, true, {0xff}},
                      AnswerCase{"AnswerZero", {}, {"answer 0"}, true, {0}},
                      AnswerCase{"Answer255", {}, {"answer 255"}, true, {0xff}},
                      AnswerCase{"AnswerNoneTimesOut", {}, {"answer none"}, false, {}},
                      AnswerCase{"ReplyNothing", {}, {"reply"}, true, {}},
                      AnswerCase{"ReplyTwoBytes", {}, {"reply 01Ff"}, true, {0x01, 0xff}},
                      AnswerCase{"AnswerAfterReply", {}, {"reply 0102", "answer 5"}, true, {5}},
                      AnswerCase{"ReplyAfterNone", {"--answer", "9"}, {"answer none", "reply 00"}, true, {0}},
                      AnswerCase{"AnswerAfterNone", {}, {"answer none", "answer 3"}, true, {3}}),
    [](const ::testing::TestParamInfo<AnswerCase>& param) { return std::string(param.param.name); });

TEST_F(BrevaneServiceTest, SendAndNotifyReachTheClientWithTheirFields)
{
    Start();
    TestClient client(kSlot63);
    struct Case {
        const char* command;
        int msgId;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"send 0xd50000 00ff4142", kSlot63 + 1, {0x00, 0xff, 0x41, 0x42}},
        {"send 13959168 ", kSlot63 + 1, {}},
        {"notify 0xD50000", kSlot63 + 2, {}},
    };
    for (const Case& c : cases) {
        ExpectDone(c.command);
        std::optional<ReceivedItem> got = client.Next(kLineWait);
        ASSERT_TRUE(got) << c.command;
        EXPECT_EQ(got->fields.dstModuleId, kSlot63) << c.command;
        EXPECT_EQ(got->fields.srcModuleId, kService) << c.command;
        EXPECT_EQ(got->fields.msgId, c.msgId) << c.command;
        EXPECT_EQ(got->fields.syncMsgId, -1) << c.command;
        EXPECT_EQ(got->fields.reserved, -1) << c.command;
        EXPECT_EQ(got->fields.tickCount, 0u) << c.command;
        EXPECT_EQ(got->fields.dataLen, static_cast<std::int32_t>(c.bytes.size())) << c.command;
        EXPECT_EQ(got->fields.itemFlag, 1) << c.command;
        EXPECT_EQ(got->bytes, c.bytes) << c.command;
    }
    EXPECT_FALSE(client.Next(200ms)) << "one item per command";
}

TEST_F(BrevaneServiceTest, PostToAModuleWithoutClientIsAnErrorAndTheServiceLivesOn)
{
    Start();
    for (const char* text : {"send 0x960000 00", "notify 0x960000", "notify 0x10000"}) {
        Command(text);
        EXPECT_TRUE(IsErrorLine(Line())) << text;
    }
    TestClient client(kSlot0);
    ExpectDone("send 0x960000 61");
    std::optional<ReceivedItem> got = client.Next(kLineWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, std::vector<std::uint8_t>{0x61});
}

TEST_F(BrevaneServiceTest, NotifyAllReachesLiveClientsOnly)
{
    Start();
    auto first = std::make_unique<TestClient>(kSlot0);
    TestClient middle(0x9a0000);  // slot 4
    TestClient last(kSlot63);
    TestClient outsider(0x950000);  // not a client slot
    first.reset();                  // gone before the notices
    ExpectDone("notify-all");
    for (TestClient* client : {&middle, &last}) {
        std::optional<ReceivedItem> got = client->Next(kLineWait);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->fields.msgId, client->Ipc().ModuleId() + 2);
        EXPECT_EQ(got->fields.srcModuleId, kService);
        EXPECT_EQ(got->fields.dataLen, 0);
        EXPECT_EQ(got->fields.itemFlag, 1);
        EXPECT_FALSE(client->Next(200ms)) << "one notice per live client";
    }
    EXPECT_FALSE(outsider.Next(200ms));
}

TEST_F(BrevaneServiceTest, StartUpNoticeReachesLiveClientsAfterTheReadyLine)
{
    TestClient live(0x970000);  // slot 1
    TestClient outsider(0x950000);
    auto gone = std::make_unique<TestClient>(kSlot0);
    gone.reset();
    service_ = SpawnService();
    std::optional<ReceivedItem> got = live.Next(kLineWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->fields.msgId, 0x970002);
    EXPECT_EQ(got->fields.dstModuleId, 0x970000);
    EXPECT_EQ(got->fields.srcModuleId, kService);
    // The ready line was written before any notice went out.
    EXPECT_EQ(Line(0ms), R"({"event":"ready"})");
    EXPECT_FALSE(live.Next(200ms));
    EXPECT_FALSE(outsider.Next(0ms));
}

TEST_F(BrevaneServiceTest, ReadyLineComesFirstWhileAClientPostsFromTheStart)
{
    TestClient client(kSlot0);
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    std::thread poster([&] {
        OutgoingItem out = MakeItem(kSlot0, kSend, {'e', 'a', 'r', 'l', 'y'});
        // Posting from before the service listens until the test has its lines.
        while (!stop.load()) {
            if (client.Ipc().PostIPCMessage(out.item)) {
                ++delivered;
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    service_ = SpawnService();
    const std::optional<std::string> first = Line();
    const std::optional<std::string> second = Line();
    stop = true;
    poster.join();
    EXPECT_EQ(first, R"({"event":"ready"})");
    ASSERT_GT(delivered.load(), 0);
    ASSERT_TRUE(second);
    EXPECT_NE(second->find(R"("name":"MSG_BREVANE_SEND_MSG")"), std::string::npos) << *second;
}

// Hosts that post from before the service listens: the first posts that go
// through reach the service while it binds its handlers, and every post that
// returned true is logged, each host's in order. That moment is a matter of
// timing, so the service starts many times.
TEST_F(BrevaneServiceTest, PostsMadeWhileTheServiceStartsAreAllLogged)
{
#if defined(_WIN32)
    constexpr int kStarts = 10;  // a process start under Wine takes long
#else
    constexpr int kStarts = 150;
#endif
    constexpr int kHosts = 4;
    constexpr int kPosts = 5;  // per host and start
    std::vector<std::unique_ptr<TestClient>> hosts;
    for (int h = 0; h < kHosts; ++h) {
        hosts.push_back(std::make_unique<TestClient>(kSlot0 + (h << 16)));
    }
    for (int round = 0; round < kStarts; ++round) {
        SCOPED_TRACE("start " + std::to_string(round));
        std::atomic<int> refused{0};
        std::vector<std::thread> posters;
        for (int h = 0; h < kHosts; ++h) {
            posters.emplace_back([&, h] {
                TestClient& host = *hosts[static_cast<std::size_t>(h)];
                const auto until = std::chrono::steady_clock::now() + kLineWait;
                for (int n = 0; n < kPosts;) {
                    const char body[2] = {static_cast<char>('a' + h), static_cast<char>('0' + n)};
                    OutgoingItem out = MakeItem(host.Ipc().ModuleId(), kSend, {body[0], body[1]});
                    if (host.Ipc().PostIPCMessage(out.item)) {
                        ++n;
                    } else if (std::chrono::steady_clock::now() > until) {
                        ++refused;
                        return;
                    }
                }
            });
        }
        service_ = SpawnService();
        for (std::thread& poster : posters) {
            poster.join();
        }
        ASSERT_EQ(refused.load(), 0);
        ASSERT_EQ(Line(), R"({"event":"ready"})");
        std::vector<std::string> logged(kHosts);  // the bodies of each host, in the order logged
        for (int seen = 0; seen < kHosts * kPosts; ++seen) {
            const std::optional<std::string> item = Line(2000ms);
            ASSERT_TRUE(item) << seen << " of " << kHosts * kPosts << " posts logged; each host's so far: " << logged[0]
                              << ' ' << logged[1] << ' ' << logged[2] << ' ' << logged[3];
            const std::size_t data = item->find(R"("data":")");
            ASSERT_NE(data, std::string::npos) << *item;
            const std::string hex = item->substr(data + 8, 4);  // host letter and post digit
            const int host = std::stoi(hex.substr(0, 2), nullptr, 16) - 'a';
            ASSERT_TRUE(host >= 0 && host < kHosts) << *item;
            logged[static_cast<std::size_t>(host)] += static_cast<char>(std::stoi(hex.substr(2, 2), nullptr, 16));
        }
        for (const std::string& bodies : logged) {
            EXPECT_EQ(bodies, "01234");
        }
        service_->CloseInput();
        ASSERT_EQ(service_->Wait(kLineWait), 0);
    }
}

TEST_F(BrevaneServiceTest, QuietPrintsNoItemLinesButStillAnswers)
{
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "not quiet");
        Start(quiet ? std::vector<std::string>{"--quiet"} : std::vector<std::string>{});
        {
            TestClient client(kSlot0);
            OutgoingItem out = MakeItem(kSlot0, kSend, {'x'});
            ASSERT_TRUE(client.Ipc().PostIPCMessage(out.item));
            TagIPCMessageItem reply;
            ASSERT_TRUE(Connect(client, reply));  // also shows the post was handled before it
            ASSERT_EQ(reply.dataLen, 1);
            EXPECT_EQ(reply.data[0], 1);
            delete[] reply.data;
        }
        Command("answer 2");
        if (!quiet) {
            EXPECT_NE(Line()->find(R"("name":"MSG_BREVANE_SEND_MSG")"), std::string::npos);
            EXPECT_NE(Line()->find(R"("name":"MSG_BREVANE_CONNECT_SERVER_MSG")"), std::string::npos);
        }
        EXPECT_EQ(Line(), DoneLine("answer"));
        Command("bogus");
        EXPECT_TRUE(IsErrorLine(Line()));
        service_->CloseInput();
        EXPECT_EQ(service_->Wait(kLineWait), 0);
        service_.reset();
    }
}

// A script that waits for the answer of each line it writes must never hang.
TEST_F(BrevaneServiceTest, EveryLineGetsOneAnswerABlankOneToo)
{
    Start();
    for (const char* text : {"", "   ", "\t", "\r"}) {
        Command(text);
        EXPECT_EQ(Line(), DoneLine("")) << "\"" << text << "\"";
    }
    ExpectDone("ping");
}

TEST_F(BrevaneServiceTest, TextPostsTheRestOfTheLineAsTyped)
{
    Start();
    TestClient client(kSlot63);
    struct Case {
        const char* command;
        std::string bytes;
    };
    const Case cases[] = {
        {"text 0xd50000 hello world", "hello world"},
        {"text 13959168   two  spaces inside, one after ", "two  spaces inside, one after "},
        {"text 0xd50000\tafter a tab\r", "after a tab"},
        {"  text   0xD50000 0x61 is not hex here", "0x61 is not hex here"},
        {"text 0xd50000", ""},
    };
    for (const Case& c : cases) {
        Command(c.command);
        EXPECT_EQ(Line(), DoneLine("text")) << c.command;
        std::optional<ReceivedItem> got = client.Next(kLineWait);
        ASSERT_TRUE(got) << c.command;
        EXPECT_EQ(got->fields.msgId, kSlot63 + 1) << c.command;
        EXPECT_EQ(got->fields.srcModuleId, kService) << c.command;
        EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), c.bytes) << c.command;
        EXPECT_EQ(got->fields.dataLen, static_cast<std::int32_t>(c.bytes.size())) << c.command;
    }
    Command("text");
    EXPECT_TRUE(IsErrorLine(Line()));
    Command("text 0x960000 nobody listens there");
    EXPECT_TRUE(IsErrorLine(Line()));
}

// The service's own module ID would send the post back to the service itself.
TEST_F(BrevaneServiceTest, PostsToTheServicesOwnModuleAreRefused)
{
    Start();
    for (const char* text : {"send 0x860000 00", "send 8781824", "text 0x860000 hi", "notify 0x860000"}) {
        Command(text);
        const std::optional<std::string> got = Line();
        EXPECT_TRUE(IsErrorLine(got)) << text;
        EXPECT_NE(got.value_or("").find("own module"), std::string::npos) << text << ": " << got.value_or("");
    }
    ExpectDone("ping");  // and no item line came in between
}

TEST_F(BrevaneServiceTest, ListShowsConnectedAndRegisteredModules)
{
    Start();
    auto registeredHost = std::make_unique<TestClient>(kSlot0);
    TestClient listening(0x9a0000);                          // slot 4: Init only
    auto outsider = std::make_unique<TestClient>(0x950000);  // not a pool ID, but it registers
    const std::vector<char> body = {'m', 'y', ' ', 'h', 'o', 's', 't', ' ', '4', '2', ' ', '1', '.', '0', '\n', '\0'};
    for (TestClient* client : {registeredHost.get(), outsider.get()}) {
        OutgoingItem request = MakeItem(client->Ipc().ModuleId(), kConnect, body);
        request.item.syncMsgId = kConnect;
        TagIPCMessageItem reply;
        ASSERT_TRUE(client->Ipc().SendIPCMessage(request.item, reply, 5000));
        delete[] reply.data;
        ASSERT_TRUE(Line());  // its item line
    }
    const std::string named = R"(,"registered":true,"name":"my host","pid":"42","version":"1.0"})";
    auto expectList = [&](const std::vector<std::string>& modules) {
        Command("list");
        for (const std::string& expected : modules) {
            EXPECT_EQ(Line(), expected);
        }
        EXPECT_EQ(Line(), DoneLine("list"));
    };
    expectList({R"({"event":"module","moduleId":"0x950000","decimal":9764864,"connected":true)" + named,
                R"({"event":"module","moduleId":"0x960000","decimal":9830400,"connected":true)" + named,
                R"({"event":"module","moduleId":"0x9a0000","decimal":10092544,"connected":true,"registered":false})"});

    // A disconnect ends the registration; a host gone without one stays registered.
    OutgoingItem disconnect = MakeItem(kSlot0, kDisconnect, {'x', '\n', '\0'});
    ASSERT_TRUE(registeredHost->Ipc().PostIPCMessage(disconnect.item));
    ASSERT_TRUE(Line());
    outsider.reset();
    expectList({R"({"event":"module","moduleId":"0x950000","decimal":9764864,"connected":false)" + named,
                R"({"event":"module","moduleId":"0x960000","decimal":9830400,"connected":true,"registered":false})",
                R"({"event":"module","moduleId":"0x9a0000","decimal":10092544,"connected":true,"registered":false})"});

    // A refused handshake is no registration.
    ExpectDone("answer 0");
    OutgoingItem refused = MakeItem(0x9a0000, kConnect, body);
    refused.item.syncMsgId = kConnect;
    TagIPCMessageItem reply;
    ASSERT_TRUE(listening.Ipc().SendIPCMessage(refused.item, reply, 5000));
    delete[] reply.data;
    ASSERT_TRUE(Line());
    registeredHost.reset();
    expectList({R"({"event":"module","moduleId":"0x950000","decimal":9764864,"connected":false)" + named,
                R"({"event":"module","moduleId":"0x9a0000","decimal":10092544,"connected":true,"registered":false})"});
}

TEST_F(BrevaneServiceTest, CommandsFromAnotherProcessRunInTheService)
{
    Start();
    TestClient client(kSlot63);
    CommandRun run = RunCommandTool("text 0xd50000 from afar");
    EXPECT_EQ(run.lines, std::vector<std::string>{DoneLine("text")});
    EXPECT_EQ(run.status, 0);
    std::optional<ReceivedItem> got = client.Next(kLineWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), "from afar");

    run = RunCommandTool("answer 9");
    EXPECT_EQ(run.status, 0);
    TagIPCMessageItem reply;
    ASSERT_TRUE(Connect(client, reply));
    ASSERT_EQ(reply.dataLen, 1);
    EXPECT_EQ(reply.data[0], 9);
    delete[] reply.data;
    EXPECT_NE(Line().value_or("").find("MSG_BREVANE_CONNECT_SERVER_MSG"), std::string::npos);

    run = RunCommandTool("list");
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0].rfind(R"({"event":"module","moduleId":"0xd50000")", 0), 0u) << run.lines[0];
    EXPECT_EQ(run.lines[1], DoneLine("list"));

    run = RunCommandTool("bogus");
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_TRUE(IsErrorLine(run.lines[0]));
    EXPECT_EQ(run.status, 1);

    // Nothing of it reached the service's own output.
    ExpectDone("ping");

    run = RunCommandTool("quit");
    EXPECT_EQ(run.lines, std::vector<std::string>{DoneLine("quit")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(service_->Wait(kLineWait), 0);
}

TEST_F(BrevaneServiceTest, CommandWithoutServiceSaysSo)
{
    const CommandRun run = RunCommandTool("ping");
    EXPECT_TRUE(run.lines.empty());
    EXPECT_EQ(run.status, 3);

    ChildProcess waited({ServicePath(), "--wait", "1", "--command", "ping"}, ChildProcess::Input::NullDevice);
    EXPECT_EQ(waited.ReadLine(kLineWait), std::nullopt);
    EXPECT_EQ(waited.Wait(kLineWait), 3);

    ChildProcess alone({ServicePath(), "--wait", "1"}, ChildProcess::Input::NullDevice);
    EXPECT_TRUE(IsErrorLine(alone.ReadLine(kLineWait)));
    EXPECT_EQ(alone.Wait(kLineWait), 2);
}

// A script starts the service with & and gives it a command at once: the
// command waits for the service to listen, and is answered once its start-up
// notices are out, as the first line of standard input would be.
TEST_F(BrevaneServiceTest, CommandGivenWhileTheServiceStartsIsAnswered)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ChildProcess early({ServicePath(), "--wait", "10", "--command", "ping"}, ChildProcess::Input::NullDevice);
        service_ = SpawnService({}, ChildProcess::Input::NullDevice);
        EXPECT_EQ(early.ReadLine(kLineWait), DoneLine("ping"));
        EXPECT_EQ(early.Wait(kLineWait), 0);
        EXPECT_EQ(Line(), R"({"event":"ready"})");
        EXPECT_EQ(RunCommandTool("quit").status, 0);
        EXPECT_EQ(service_->Wait(kLineWait), 0);
        service_.reset();
    }
}

// Started with & by a shell script, the service gets /dev/null as its input;
// it must live on until it is stopped, not end at once.
TEST_F(BrevaneServiceTest, InputThatIsNotAStreamDoesNotEndTheService)
{
    struct Case {
        const char* name;
        std::vector<std::string> options;
        ChildProcess::Input input;
    };
    const Case cases[] = {
        {"null device", {}, ChildProcess::Input::NullDevice},
        {"--no-input with a pipe closed", {"--no-input"}, ChildProcess::Input::Pipe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_ = SpawnService(c.options, c.input);
        ASSERT_EQ(Line(), R"({"event":"ready"})");
        service_->CloseInput();
        EXPECT_EQ(service_->Wait(500ms), std::nullopt) << "still running";
        TestClient client(kSlot0);
        TagIPCMessageItem reply;
        ASSERT_TRUE(Connect(client, reply));
        delete[] reply.data;
        EXPECT_EQ(RunCommandTool("ping").status, 0);
        // A stop that works whatever the input (terminate is the end of input on Windows).
        EXPECT_EQ(RunCommandTool("quit").status, 0);
        EXPECT_EQ(service_->Wait(kLineWait), 0);
        service_.reset();
    }
}

TEST_F(BrevaneServiceTest, MissingRuntimeDirectoryIsNamedWithItsCause)
{
    const std::string missing = runtimeDir_.Path() + "/not-there";
#if defined(_WIN32)
    // %XDG_RUNTIME_DIR%\veltrosa, whose parent is missing.
    TestSupport::ScopedVariable variable("XDG_RUNTIME_DIR", missing.c_str());
    service_ = SpawnService();
    const std::optional<std::string> got = Line();
    ASSERT_TRUE(IsErrorLine(got)) << got.value_or("nothing");
    EXPECT_NE(got->find("no private runtime directory for the IPC endpoint of module 0x860000: the per-user runtime "
                        "directory: cannot be created"),
              std::string::npos)
        << *got;
    EXPECT_EQ(service_->Wait(kLineWait), 1);
#else
    ::setenv("XDG_RUNTIME_DIR", missing.c_str(), 1);
    service_ = SpawnService();
    const std::optional<std::string> got = Line();
    ASSERT_TRUE(IsErrorLine(got)) << got.value_or("nothing");
    EXPECT_NE(got->find(missing + "/veltrosa cannot be created: No such file or directory"), std::string::npos) << *got;
    EXPECT_EQ(got->find("Permission denied"), std::string::npos) << *got;
    EXPECT_EQ(service_->Wait(kLineWait), 1);
#endif
}

TEST_F(BrevaneServiceTest, BadCommandsGiveErrorLinesAndTheServiceLivesOn)
{
    Start();
    const std::string lines[] = {
        "bogus",
        "send",
        "send 0x960000 abc",
        "send 0x960000 zz",
        "send nope 00",
        "send 0x960000 00 11",
        "answer 256",
        "answer -1",
        "answer",
        "notify 0x7fffffff",
        "reply 0g",
        "quit now",
        std::string("\x01\xff\"\\", 4),
        std::string(100000, 'y'),
    };
    for (const std::string& text : lines) {
        Command(text);
        std::optional<std::string> got = Line();
        EXPECT_TRUE(IsErrorLine(got)) << text.substr(0, 40) << " gave " << got.value_or("nothing").substr(0, 80);
    }
    ExpectDone("answer 4");
    TestClient client(kSlot0);
    TagIPCMessageItem reply;
    ASSERT_TRUE(Connect(client, reply));
    ASSERT_EQ(reply.dataLen, 1);
    EXPECT_EQ(reply.data[0], 4);
    delete[] reply.data;
}

// 128 MiB through a pipe: slow under Wine and ThreadSanitizer, which add nothing
// to this single-threaded check.
#if !defined(_WIN32) && !defined(__SANITIZE_THREAD__)
// An answer longer than the library can carry would leave every later request
// unanswered without a word; it is refused, and the earlier answer stays.
TEST_F(BrevaneServiceTest, ReplyTooLongForOneFrameIsRefused)
{
    Start();
    ExpectDone("answer 6");
    const std::size_t tooLong = std::size_t{64} * 1024 * 1024 + 1;
    Command("reply " + std::string(2 * tooLong, '0'));
    EXPECT_TRUE(IsErrorLine(Line(std::chrono::seconds(90))));
    TestClient client(kSlot0);
    TagIPCMessageItem reply;
    ASSERT_TRUE(Connect(client, reply));
    ASSERT_EQ(reply.dataLen, 1);
    EXPECT_EQ(reply.data[0], 6);
    delete[] reply.data;
}
#endif

TEST_F(BrevaneServiceTest, ErrorLineEscapesWhatWasTyped)
{
    Start();
    Command(std::string("x\x01\"\\\xff", 5));
    std::optional<std::string> got = Line();
    ASSERT_TRUE(got);
    EXPECT_NE(got->find(R"(x\u0001\"\\\u00ff)"), std::string::npos) << *got;
}

struct StopCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the list capture nothing.
    void (*stop)(ChildProcess&);
    const char* lastLine;  // the line the stop prints, if any
};

void PrintTo(const StopCase& c, std::ostream* out)
{
    *out << c.name;
}

class ServiceStop : public BrevaneServiceTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ServiceStop, ExitsZeroAndLeavesTheEndpoint)
{
    Start();
    GetParam().stop(*service_);
    if (GetParam().lastLine) {
        EXPECT_EQ(Line(), GetParam().lastLine);
    }
    EXPECT_EQ(service_->Wait(kLineWait), 0);
    EXPECT_EQ(Line(1s), std::nullopt) << "nothing after the stop";
    // Gone for good: nobody listens as the service any more.
    TestClient client(kSlot0);
    OutgoingItem out = MakeItem(kSlot0, kSend, {'x'});
    EXPECT_FALSE(client.Ipc().PostIPCMessage(out.item));
}

INSTANTIATE_TEST_SUITE_P(Ways, ServiceStop,
                         ::testing::Values(StopCase{"EndOfInput", [](ChildProcess& p) { p.CloseInput(); }, nullptr},
                                           StopCase{"Terminate", [](ChildProcess& p) { p.Terminate(); }, nullptr},
                                           StopCase{"Quit", [](ChildProcess& p) { p.Write("quit\n"); },
                                                    R"({"event":"done","command":"quit"})"}),
                         [](const ::testing::TestParamInfo<StopCase>& param) { return std::string(param.param.name); });

TEST_F(BrevaneServiceTest, TerminateWhileAClientTalksStillExitsZero)
{
    // Quiet: nobody reads the item lines here, and a full output pipe would
    // hold the delivery thread (a Windows pipe buffer is small).
    Start({"--quiet"});
    TestClient client(kSlot0);
    OutgoingItem out = MakeItem(kSlot0, kSend, {'x'});
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(client.Ipc().PostIPCMessage(out.item));
    }
    service_->Terminate();
    EXPECT_EQ(service_->Wait(kLineWait), 0);
}

TEST_F(BrevaneServiceTest, SecondServiceIsRefusedAndTheFirstKeepsWorking)
{
    Start();
    std::unique_ptr<ChildProcess> second = SpawnService();
    EXPECT_TRUE(IsErrorLine(second->ReadLine(kLineWait)));
    std::optional<int> code = second->Wait(kLineWait);
    ASSERT_TRUE(code);
    EXPECT_GT(*code, 0);
    TestClient client(kSlot0);
    TagIPCMessageItem reply;
    ASSERT_TRUE(Connect(client, reply));
    delete[] reply.data;
    EXPECT_NE(Line()->find("MSG_BREVANE_CONNECT_SERVER_MSG"), std::string::npos);
}

TEST_F(BrevaneServiceTest, ServiceKilledHardCanBeStartedAgain)
{
    Start();
    service_->Kill();
    EXPECT_EQ(service_->Wait(kLineWait), kKilledCode);
    Start();
    ExpectDone("answer 1");
}

TEST_F(BrevaneServiceTest, HelpAndBadOptions)
{
    service_ = SpawnService({"--help"});
    std::optional<std::string> first = Line();
    ASSERT_TRUE(first);
    EXPECT_NE(first->find("usage: brevane-service"), std::string::npos);
    EXPECT_EQ(service_->Wait(kLineWait), 0);

    for (const char* option : {"-h", "--help"}) {
        service_ = SpawnService({option});
        std::string text;
        while (std::optional<std::string> printed = Line()) {
            text += *printed + "\n";
        }
        EXPECT_EQ(service_->Wait(kLineWait), 0);
        // Every option and every command is in it.
        for (const char* word : {"-q, --quiet", "-h, --help", "--version", "--no-input", "-c, --command", "--answer N",
                                 "  text MODULE", "  list ", "  send MODULE", "/dev/null"}) {
            EXPECT_NE(text.find(word), std::string::npos) << option << " lacks " << word;
        }
    }

    service_ = SpawnService({"--version"});
    EXPECT_EQ(Line(), "brevane-service 1.0.0.6");
    EXPECT_EQ(service_->Wait(kLineWait), 0);

    const std::vector<std::vector<std::string>> bad = {{"--bogus"}, {"--answer"}, {"--answer", "300"}, {"--answer=x"}};
    for (const std::vector<std::string>& args : bad) {
        service_ = SpawnService(args);
        EXPECT_TRUE(IsErrorLine(Line())) << args[0];
        EXPECT_EQ(service_->Wait(kLineWait), 2) << args[0];
    }
}

}  // namespace
