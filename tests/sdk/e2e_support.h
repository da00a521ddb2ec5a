// End-to-end helpers: the reference service and SDK hosts as child processes,
// read line by line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace E2E {

using namespace std::chrono_literals;

std::string Hex(const std::string& bytes);
std::string Pid(int pid);

// A child whose output lines are kept, so that a test can look for a line
// after an earlier one without losing what came in between.
class LineReader {
public:
    explicit LineReader(const std::vector<std::string>& argv);
    // The first line from the cursor on that contains needle; moves the cursor
    // past it. Nothing when none arrives within the timeout.
    std::optional<std::string> Next(const std::string& needle, std::chrono::milliseconds timeout = 5000ms);
    // Like Next, but takes the matching line out and leaves the cursor, so
    // the lines before it can still be looked for.
    std::optional<std::string> Take(const std::function<bool(const std::string&)>& matches,
                                    std::chrono::milliseconds timeout = 5000ms);
    // Every line that arrived so far (reading what is ready within the timeout).
    const std::vector<std::string>& Drain(std::chrono::milliseconds timeout = 200ms);
    // Lines from the cursor up to and including the next one containing
    // needle; all of them are consumed.
    std::vector<std::string> Until(const std::string& needle, std::chrono::milliseconds timeout = 5000ms);
    TestSupport::ChildProcess& Process() { return process_; }

private:
    // Appends the next output line, waiting until the deadline; false when none came.
    bool ReadMore(std::chrono::steady_clock::time_point deadline);
    TestSupport::ChildProcess process_;
    std::vector<std::string> lines_;
    std::size_t cursor_ = 0;
};

struct Item {
    std::string name;
    std::int64_t dstModuleId = 0, srcModuleId = 0, msgId = 0, syncMsgId = 0, reserved = 0, tickCount = 0,
                 dataLen = 0, itemFlag = 0;
    std::string data;  // lowercase hex
};

// Parses an "item" line of the service.
Item ParseItem(const std::string& line);

class Service : public LineReader {
public:
    explicit Service(const std::vector<std::string>& options = {});
    // Sends a command and waits for its done (or error) line; false on error.
    bool Command(const std::string& command);
    // The next item line with this message name.
    std::optional<Item> NextItem(const std::string& name, std::chrono::milliseconds timeout = 5000ms);
};

class Host : public LineReader {
public:
    // Starts a host and loads the library; log=true registers its log callback.
    explicit Host(bool log = true);
    // Runs a command and returns its result code (INT32_MIN when none came).
    int Run(const std::string& command);
    int Init() { return Run("init"); }
    int Register(const std::string& name) { return Run("register " + Hex(name)); }
    int Send(const std::string& text) { return Run("send " + Hex(text)); }
    void UnRegister() { Run("unregister"); }
    // The log lines ("LEVEL TAG TEXT") of the last Run.
    const std::vector<std::string>& LastLogs() const { return lastLogs_; }
    // The slot claimed by the last Init, from its claim line; -1 when none.
    int LastSlot() const;

private:
    std::vector<std::string> lastLogs_;
};

std::string SdkLibraryPath();
std::string BinDir();

}  // namespace E2E
