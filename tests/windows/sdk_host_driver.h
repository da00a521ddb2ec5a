// Drives the Windows host (sdk_host.cpp) and the reference service as child
// processes, line by line, for the tests of the DLL in real processes.
#pragma once

#include "support/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sdkhost {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

inline constexpr auto kLineTimeout = 30s;

inline const std::string kUnInitLine = "LOG 1 [VeltrosaSDK] UnInit.";
inline const std::string kFirstClaimLine = "LOG 3 [VeltrosaSDK] GetModuleID, modulePool bit = 0";

inline std::string releaseLine(unsigned word)
{
    return "LOG 3 [VeltrosaSDK] Release mmoduleid, brevaneSdkModulePool = " + std::to_string(word);
}

inline std::string claimLines(int bit, unsigned word)
{
    return "LOG 3 [VeltrosaSDK] GetModuleID, modulePool bit = " + std::to_string(bit) +
           "|LOG 3 [VeltrosaSDK] GetModuleID, brevaneSdkModulePool = " + std::to_string(word);
}

// One host process (sdk_host.cpp) and everything it printed.
class Host {
public:
    Host() : process_({testsupport::executableDir() + "/windows_sdk_host"}) {}

    // Sends a command and returns the lines up to its result line (the first
    // line starting with resultPrefix), that line included.
    std::vector<std::string> run(const std::string& command, const std::string& resultPrefix)
    {
        EXPECT_TRUE(process_.write(command + "\n")) << command;
        return readUntil(resultPrefix);
    }

    std::vector<std::string> readUntil(const std::string& prefix)
    {
        std::vector<std::string> lines;
        for (;;) {
            std::optional<std::string> line = process_.readLine(kLineTimeout);
            if (!line) {
                ADD_FAILURE() << "no line starting with \"" << prefix << "\"";
                return lines;
            }
            all_.push_back(*line);
            lines.push_back(*line);
            if (line->compare(0, prefix.size(), prefix) == 0) {
                return lines;
            }
        }
    }

    // Lines printed until the process ends (its output closes).
    std::vector<std::string> rest()
    {
        std::vector<std::string> lines;
        while (std::optional<std::string> line = process_.readLine(kLineTimeout)) {
            all_.push_back(*line);
            lines.push_back(*line);
        }
        return lines;
    }

    // Loads the DLL, sets the log callback and claims a slot.
    void start(int expectedBit = 0, unsigned expectedWord = 1)
    {
        EXPECT_EQ(run("load", "LOAD").back(), "LOADED");
        EXPECT_EQ(run("log", "LOG_REGISTER").back(), "LOG_REGISTER 0");
        const std::vector<std::string> lines = run("init", "INIT");
        EXPECT_EQ(lines.back(), "INIT 0");
        EXPECT_EQ(join(lines, "LOG 3 [VeltrosaSDK] GetModuleID"), claimLines(expectedBit, expectedWord));
    }

    // Runs a command whose result line (found by its first word) must be result.
    void expectResult(const std::string& command, const std::string& result)
    {
        EXPECT_EQ(run(command, result.substr(0, result.find(' '))).back(), result) << command;
    }

    // Closes the host's input, on which it ends normally.
    void finish()
    {
        process_.closeInput();
        EXPECT_EQ(wait(), 0);
    }

    std::optional<int> wait() { return process_.wait(60s); }
    void kill() { process_.kill(); }
    ChildProcess& process() { return process_; }

    // The lines with the given prefix, joined by '|'.
    static std::string join(const std::vector<std::string>& lines, const std::string& prefix)
    {
        std::string joined;
        for (const std::string& line : lines) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                joined += (joined.empty() ? "" : "|") + line;
            }
        }
        return joined;
    }

private:
    ChildProcess process_;
    std::vector<std::string> all_;
};

// "FREED ok=1 ms=12 mapped=0" -> 12
inline long freedMilliseconds(const std::string& line)
{
    const std::size_t at = line.find("ms=");
    return at == std::string::npos ? -1 : std::stol(line.substr(at + 3));
}

class Service {
public:
    Service() : process_({testsupport::executableDir() + "/brevane-service", "--quiet"})
    {
        EXPECT_EQ(process_.readLine(kLineTimeout), std::string("{\"event\":\"ready\"}"));
    }
    void command(const std::string& text)
    {
        ASSERT_TRUE(process_.write(text + "\n"));
        std::optional<std::string> done = process_.readLine(kLineTimeout);
        ASSERT_TRUE(done.has_value());
        EXPECT_NE(done->find("\"done\""), std::string::npos) << *done;
    }

private:
    ChildProcess process_;
};

}  // namespace sdkhost
