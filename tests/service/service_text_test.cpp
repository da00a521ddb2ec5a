// The service's parts without transport: hex codec, command parser, JSON lines.
#include "command_parser.h"
#include "hex_codec.h"
#include "json_lines.h"
#include "service_catalogue.h"

#include "IPCMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using BrevaneService::Command;

TEST(HexCodec, EncodesLowercaseTwoDigitsPerByte)
{
    const unsigned char bytes[] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
    EXPECT_EQ(BrevaneService::ToHex(bytes, sizeof bytes), "00017f80abff");
    EXPECT_EQ(BrevaneService::ToHex(bytes, 0), "");
}

TEST(HexCodec, DecodesEitherCase)
{
    std::vector<std::uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(BrevaneService::FromHex("00aBcD0fFf", bytes, error)) << error;
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0xab, 0xcd, 0x0f, 0xff}));
    ASSERT_TRUE(BrevaneService::FromHex("", bytes, error));
    EXPECT_TRUE(bytes.empty());
}

TEST(HexCodec, RefusesOddLengthAndNonDigits)
{
    for (const char* text : {"a", "abc", "0g", "g0", " 00", "0x00", "--"}) {
        std::vector<std::uint8_t> bytes{1, 2};
        std::string error;
        EXPECT_FALSE(BrevaneService::FromHex(text, bytes, error)) << text;
        EXPECT_TRUE(bytes.empty()) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

// One row for both number parsers. The value is wide enough to compare with either result type and
// is ignored when ok is false.
struct NumberCase {
    const char* text;
    bool ok;
    long long value;
};

TEST(CommandParser, ModuleIdsInDecimalOrHex)
{
    const NumberCase cases[] = {
        {"0x960000", true, 0x960000}, {"9830400", true, 9830400},   {"0X10", true, 16},
        {"0xD50000", true, 0xd50000}, {"0", true, 0},               {"2147483645", true, 2147483645},
        {"2147483646", false, 0},     {"0x7fffffff", false, 0},     {"99999999999999999999", false, 0},
        {"", false, 0},               {"0x", false, 0},             {"-1", false, 0},
        {"+1", false, 0},             {"12ab", false, 0},           {"0x12g", false, 0},
    };
    for (const NumberCase& c : cases) {
        std::int32_t moduleId = -7;
        std::string error;
        EXPECT_EQ(BrevaneService::ParseModuleId(c.text, moduleId, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(moduleId, c.value) << c.text;
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

TEST(CommandParser, AnswerBytesFrom0To255)
{
    const NumberCase cases[] = {
        {"0", true, 0}, {"1", true, 1}, {"255", true, 255}, {"0xff", true, 255}, {"0x0", true, 0},
        {"256", false, 0}, {"0x100", false, 0}, {"-1", false, 0}, {"none", false, 0}, {"", false, 0},
    };
    for (const NumberCase& c : cases) {
        std::uint8_t answer = 7;
        std::string error;
        EXPECT_EQ(BrevaneService::ParseAnswerByte(c.text, answer, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(answer, c.value) << c.text;
        }
    }
}

// A command line with the full result expected from it. Fields that a kind doesn't use are
// expected to be zero or empty, so the rows also pin the defaults of Command.
struct CommandCase {
    const char* line;
    Command::Kind kind;
    std::int32_t moduleId;
    std::uint8_t answer;
    std::vector<std::uint8_t> data;
};

TEST(CommandParser, ValidCommands)
{
    using Kind = Command::Kind;
    const CommandCase cases[] = {
        {"send 0x960000 68690a", Kind::Send, 0x960000, 0, {0x68, 0x69, 0x0a}},
        {"send 9830400 00FF", Kind::Send, 0x960000, 0, {0x00, 0xff}},
        {"send 0x960000", Kind::Send, 0x960000, 0, {}},
        {"  send\t0x960000   00  \r", Kind::Send, 0x960000, 0, {0x00}},
        {"notify 0xd50000", Kind::Notify, 0xd50000, 0, {}},
        {"notify-all", Kind::NotifyAll, 0, 0, {}},
        {"answer 0", Kind::Answer, 0, 0, {}},
        {"answer 0xff", Kind::Answer, 0, 255, {}},
        {"answer none", Kind::AnswerNone, 0, 0, {}},
        {"reply", Kind::Reply, 0, 0, {}},
        {"reply 0102", Kind::Reply, 0, 0, {0x01, 0x02}},
        {"help", Kind::Help, 0, 0, {}},
        {"ping", Kind::Ping, 0, 0, {}},
        {"quit", Kind::Quit, 0, 0, {}},
        {"", Kind::Blank, 0, 0, {}},
        {" \t\r", Kind::Blank, 0, 0, {}},
    };
    for (const CommandCase& c : cases) {
        Command command;
        std::string error;
        ASSERT_TRUE(BrevaneService::ParseCommand(c.line, command, error)) << c.line << ": " << error;
        EXPECT_EQ(command.kind, c.kind) << c.line;
        EXPECT_EQ(command.moduleId, c.moduleId) << c.line;
        EXPECT_EQ(command.answer, c.answer) << c.line;
        EXPECT_EQ(command.data, c.data) << c.line;
    }
}

TEST(CommandParser, DoneLineNamesTheCommandWord)
{
    Command command;
    std::string error;
    ASSERT_TRUE(BrevaneService::ParseCommand("  notify-all ", command, error));
    EXPECT_EQ(command.word, "notify-all");
    ASSERT_TRUE(BrevaneService::ParseCommand("answer none", command, error));
    EXPECT_EQ(command.word, "answer");
}

TEST(CommandParser, InvalidCommandsSayWhy)
{
    const char* lines[] = {
        "bogus", "SEND 0x960000 00", "send", "send 0x960000 00 00", "send nope 00", "send 0x960000 abc",
        "send 0x960000 zz", "send -5 00", "notify", "notify 0x960000 1", "notify 0x7fffffff",
        "notify-all now", "answer", "answer 256", "answer -1", "answer nothing", "answer 1 2",
        "reply 0", "reply 0g", "reply 00 11", "quit now", "ping 1", "\x01\xff",
    };
    for (const char* line : lines) {
        Command command;
        std::string error;
        EXPECT_FALSE(BrevaneService::ParseCommand(line, command, error)) << line;
        EXPECT_FALSE(error.empty()) << line;
    }
}

TEST(JsonLines, StringsAreEscaped)
{
    EXPECT_EQ(BrevaneService::JsonString("plain"), "\"plain\"");
    EXPECT_EQ(BrevaneService::JsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(BrevaneService::JsonString("\n\r\t"), "\"\\n\\r\\t\"");
    EXPECT_EQ(BrevaneService::JsonString(std::string("\x00\x01\x1f\x7f\xff", 5)),
              "\"\\u0000\\u0001\\u001f\\u007f\\u00ff\"");
}

TEST(JsonLines, EventLines)
{
    EXPECT_EQ(BrevaneService::ReadyLine(), R"({"event":"ready"})");
    EXPECT_EQ(BrevaneService::DoneLine("notify-all"), R"({"event":"done","command":"notify-all"})");
    EXPECT_EQ(BrevaneService::ErrorLine("bad \"x\""), R"({"event":"error","message":"bad \"x\""})");
}

TEST(JsonLines, ItemLineHasEveryFieldInDecimalAndLowercaseHex)
{
    char body[] = {'a', 'B', '\0', '\xff'};
    TagIPCMessageItem item;
    item.dstModuleId = 0x860000;
    item.srcModuleId = 0x960000;
    item.msgId = 0x860003;
    item.syncMsgId = -2;
    item.reserved = 12345;
    item.tickCount = 4294967295u;
    item.dataLen = 4;
    item.data = body;
    item.itemFlag = 1;
    EXPECT_EQ(BrevaneService::ItemLine("MSG_BREVANE_SEND_MSG", item),
              R"({"event":"item","name":"MSG_BREVANE_SEND_MSG","dstModuleId":8781824,"srcModuleId":9830400,)"
              R"("msgId":8781827,"syncMsgId":-2,"reserved":12345,"tickCount":4294967295,"dataLen":4,)"
              R"("itemFlag":1,"data":"614200ff"})");
}

TEST(JsonLines, ItemLineOfAFreshItemAndOfAnInconsistentOne)
{
    TagIPCMessageItem item;
    EXPECT_EQ(BrevaneService::ItemLine("UNKNOWN", item),
              R"({"event":"item","name":"UNKNOWN","dstModuleId":-1,"srcModuleId":-1,"msgId":-1,)"
              R"("syncMsgId":-1,"reserved":-1,"tickCount":0,"dataLen":0,"itemFlag":0,"data":""})");
    item.dataLen = 5;  // no body: print no bytes rather than read any
    EXPECT_NE(BrevaneService::ItemLine("UNKNOWN", item).find(R"("dataLen":5,"itemFlag":0,"data":"")"),
              std::string::npos);
}

TEST(ServiceCatalogue, NamesAndClientModules)
{
    EXPECT_STREQ(BrevaneService::ReceivedMessageName(0x860001), "MSG_BREVANE_CONNECT_SERVER_MSG");
    EXPECT_STREQ(BrevaneService::ReceivedMessageName(0x860002), "MSG_BREVANE_DISCONNECT_SERVER_MSG");
    EXPECT_STREQ(BrevaneService::ReceivedMessageName(0x860003), "MSG_BREVANE_SEND_MSG");
    EXPECT_STREQ(BrevaneService::ReceivedMessageName(0x860004), "UNKNOWN");
    EXPECT_STREQ(BrevaneService::ReceivedMessageName(0x960001), "UNKNOWN");
    EXPECT_EQ(BrevaneService::ClientModuleId(0), 0x960000);
    EXPECT_EQ(BrevaneService::ClientModuleId(63), 0xd50000);
}
