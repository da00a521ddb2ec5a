// Drives the Windows host (sdk_host.cpp) and the reference service as child
// processes, line by line, for the tests of the DLL in real processes.
#pragma once

#include "support/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace SdkHost {

using namespace std::chrono_literals;
using TestSupport::ChildProcess;

inline constexpr auto kLineTimeout = 30s;

inline const std::string kUnInitLine = "LOG 1 [VeltrosaSDK] UnInit.";
inline const std::string kFirstClaimLine = "LOG 3 [VeltrosaSDK] GetModuleID, modulePool bit = 0";

inline std::string ReleaseLine(unsigned word)
{
    return "LOG 3 [VeltrosaSDK] Release mmoduleid, brevaneSdkModulePool = " + std::to_string(word);
}

inline std::string ClaimLines(int bit, unsigned word)
{
    return "LOG 3 [VeltrosaSDK] GetModuleID, modulePool bit = " + std::to_string(bit) +
           "|LOG 3 [VeltrosaSDK] GetModuleID, brevaneSdkModulePool = " + std::to_string(word);
}

// One host process (sdk_host.cpp) and everything it printed.
class Host {
public:
    Host() : process_({TestSupport::ExecutableDir() + "/windows_sdk_host"}) {}

    // Sends a command and returns the lines up to its result line (the first
    // line starting with resultPrefix), that line included; an empty line in
    // its place when it never came.
    std::vector<std::string> Run(const std::string& command, const std::string& resultPrefix)
    {
        EXPECT_TRUE(process_.Write(command + "\n")) << command;
        return ReadUntil(resultPrefix);
    }

    std::vector<std::string> ReadUntil(const std::string& prefix)
    {
        std::vector<std::string> lines;
        for (;;) {
            std::optional<std::string> line = process_.ReadLine(kLineTimeout);
            if (!line) {
                ADD_FAILURE() << "no line starting with \"" << prefix << "\"";
                lines.emplace_back();  // for the result line the callers look at: a failure, not a crash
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
    std::vector<std::string> Rest()
    {
        std::vector<std::string> lines;
        while (std::optional<std::string> line = process_.ReadLine(kLineTimeout)) {
            all_.push_back(*line);
            lines.push_back(*line);
        }
        return lines;
    }

    // Loads the DLL, sets the log callback and claims a slot.
    void Start(int expectedBit = 0, unsigned expectedWord = 1)
    {
        EXPECT_EQ(Run("load", "LOAD").back(), "LOADED");
        EXPECT_EQ(Run("log", "LOG_REGISTER").back(), "LOG_REGISTER 0");
        const std::vector<std::string> lines = Run("init", "INIT");
        EXPECT_EQ(lines.back(), "INIT 0");
        EXPECT_EQ(Join(lines, "LOG 3 [VeltrosaSDK] GetModuleID"), ClaimLines(expectedBit, expectedWord));
    }

    // Runs a command whose result line (found by its first word) must be result.
    void ExpectResult(const std::string& command, const std::string& result)
    {
        EXPECT_EQ(Run(command, result.substr(0, result.find(' '))).back(), result) << command;
    }

    // Closes the host's input, on which it ends normally.
    void Finish()
    {
        process_.CloseInput();
        EXPECT_EQ(Wait(), 0);
    }

    std::optional<int> Wait() { return process_.Wait(60s); }
    void Kill() { process_.Kill(); }
    ChildProcess& Process() { return process_; }

    // The lines with the given prefix, joined by '|'.
    static std::string Join(const std::vector<std::string>& lines, const std::string& prefix)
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
inline long FreedMilliseconds(const std::string& line)
{
    const std::size_t at = line.find("ms=");
    return at == std::string::npos ? -1 : std::stol(line.substr(at + 3));
}

class Service {
public:
    Service() : process_({TestSupport::ExecutableDir() + "/brevane-service", "--quiet"})
    {
        EXPECT_EQ(process_.ReadLine(kLineTimeout), std::string("{\"event\":\"ready\"}"));
    }
    void Command(const std::string& text)
    {
        ASSERT_TRUE(process_.Write(text + "\n"));
        std::optional<std::string> done = process_.ReadLine(kLineTimeout);
        ASSERT_TRUE(done.has_value());
        EXPECT_NE(done->find("\"done\""), std::string::npos) << *done;
    }

private:
    ChildProcess process_;
};

}  // namespace SdkHost
