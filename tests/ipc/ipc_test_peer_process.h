// Test helper: an ipc_test_peer child process on one module ID, and the items
// it reports.
#pragma once

#include "IPCMessage.h"
#include "child_process.h"
#include "hex_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace IPCTest {

using namespace std::chrono_literals;

// One item line of the peer ("item <kind> <fields...> <hex>").
struct PeerItem {
    std::string kind;  // "post" or "request"
    TagIPCMessageItem fields;  // data stays null
    std::string hex;           // "" when dataLen is 0
};

inline std::optional<PeerItem> ParseItem(const std::string& line)
{
    std::istringstream in(line);
    std::string word;
    PeerItem item;
    long long dst, src, msgId, sync, reserved, tick, dataLen, flag;
    if (!(in >> word >> item.kind >> dst >> src >> msgId >> sync >> reserved >> tick >> dataLen >> flag >> item.hex) ||
        word != "item") {
        return std::nullopt;
    }
    item.fields.dstModuleId = static_cast<std::int32_t>(dst);
    item.fields.srcModuleId = static_cast<std::int32_t>(src);
    item.fields.msgId = static_cast<std::int32_t>(msgId);
    item.fields.syncMsgId = static_cast<std::int32_t>(sync);
    item.fields.reserved = static_cast<std::int32_t>(reserved);
    item.fields.tickCount = static_cast<std::uint32_t>(tick);
    item.fields.dataLen = static_cast<std::int32_t>(dataLen);
    item.fields.itemFlag = static_cast<std::uint8_t>(flag);
    if (item.hex == "-") {
        item.hex.clear();
    }
    return item;
}

using TestSupport::ToHex;

class PeerProcess {
public:
    // Starts the peer; with expectReady, fails the test unless it listens.
    explicit PeerProcess(int moduleId, bool expectReady = true)
        : moduleId_(moduleId),
          child_(std::vector<std::string>{TestSupport::ExecutableDir() + "/ipc_test_peer", std::to_string(moduleId)})
    {
        if (expectReady) {
            auto line = child_.ReadLine(10s);
            EXPECT_EQ(line.value_or("<no output>"), "ready");
        }
    }

    int ModuleId() const { return moduleId_; }
    TestSupport::ChildProcess& Child() { return child_; }

    void Command(const std::string& line) { ASSERT_TRUE(child_.Write(line + "\n")); }

    std::optional<std::string> Line(std::chrono::milliseconds timeout = 5s) { return child_.ReadLine(timeout); }

    // The next line, which must be an item line.
    PeerItem Item(std::chrono::milliseconds timeout = 5s)
    {
        auto text = Line(timeout);
        EXPECT_TRUE(text.has_value()) << "no item from peer " << moduleId_;
        auto parsed = ParseItem(text.value_or(""));
        EXPECT_TRUE(parsed.has_value()) << "not an item: " << text.value_or("");
        return parsed.value_or(PeerItem{});
    }

    // The next line starting with prefix; item lines before it are kept for items().
    std::string LineStarting(const std::string& prefix, std::chrono::milliseconds timeout = 5s)
    {
        for (;;) {
            auto text = Line(timeout);
            if (!text) {
                ADD_FAILURE() << "peer " << moduleId_ << " sent no line starting with " << prefix;
                return {};
            }
            if (text->rfind(prefix, 0) == 0) {
                return *text;
            }
            if (auto parsed = ParseItem(*text)) {
                skipped_.push_back(*parsed);
            }
        }
    }

    // Item lines seen while looking for something else, then the following ones.
    PeerItem NextItem(std::chrono::milliseconds timeout = 5s)
    {
        if (!skipped_.empty()) {
            PeerItem first = skipped_.front();
            skipped_.erase(skipped_.begin());
            return first;
        }
        return Item(timeout);
    }

    void SetMode(const std::string& mode)
    {
        Command("mode " + mode);
        LineStarting("mode");
    }

    // Makes the peer post an item with these fields and bytes.
    bool Post(const TagIPCMessageItem& fields, const std::string& bytes)
    {
        std::ostringstream text;
        text << "post " << fields.dstModuleId << ' ' << fields.srcModuleId << ' ' << fields.msgId << ' '
             << fields.syncMsgId << ' ' << fields.reserved << ' ' << fields.tickCount << ' '
             << static_cast<int>(fields.itemFlag) << ' ' << (bytes.empty() ? "-" : ToHex(bytes));
        Command(text.str());
        return LineStarting("posted") == "posted 1";
    }

    // Makes the peer ask a request and wait up to 5 s: the answer's bytes as
    // hex ("-" when empty), or "none".
    std::string Ask(int dst, int src, int msgId, const std::string& bytes)
    {
        std::ostringstream text;
        text << "ask " << dst << ' ' << src << ' ' << msgId << ' ' << (bytes.empty() ? "-" : ToHex(bytes));
        Command(text.str());
        const std::string line = LineStarting("answered", 10s);
        return line.size() > 9 ? line.substr(9) : line;
    }

    void Quit()
    {
        Command("quit");
        EXPECT_EQ(child_.Wait(10s).value_or(-1000), 0);
    }

private:
    int moduleId_;
    TestSupport::ChildProcess child_;
    std::vector<PeerItem> skipped_;
};

inline TagIPCMessageItem MakeItem(int dst, int src, int msgId)
{
    TagIPCMessageItem item;
    item.dstModuleId = dst;
    item.srcModuleId = src;
    item.msgId = msgId;
    item.itemFlag = 1;
    return item;
}

inline void ExpectSameFields(const TagIPCMessageItem& actual, const TagIPCMessageItem& expected)
{
    EXPECT_EQ(actual.dstModuleId, expected.dstModuleId);
    EXPECT_EQ(actual.srcModuleId, expected.srcModuleId);
    EXPECT_EQ(actual.msgId, expected.msgId);
    EXPECT_EQ(actual.syncMsgId, expected.syncMsgId);
    EXPECT_EQ(actual.reserved, expected.reserved);
    EXPECT_EQ(actual.tickCount, expected.tickCount);
    EXPECT_EQ(actual.dataLen, expected.dataLen);
    EXPECT_EQ(actual.itemFlag, expected.itemFlag);
}

}  // namespace IPCTest
