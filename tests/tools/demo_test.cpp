// veltrosa-demo's command line: it must not take an option for a host name.
#include "child_process.h"
#include "scoped_runtime_dir.h"
#include "tool_paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using TestSupport::ChildProcess;
using ToolsTest::ToolPath;

namespace {

struct Printed {
    std::string text;
    // Compared directly with a number in the tests, so an empty status fails the check as a wrong
    // one does.
    std::optional<int> status;
};

// Runs the demo with the given arguments, gathers its lines until ReadLine yields none, and only
// then asks for the exit status. The ten seconds apply to each call, not to the whole run.
Printed RunDemo(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {ToolPath("veltrosa-demo")};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess demo(argv, ChildProcess::Input::NullDevice);
    Printed printed;
    while (std::optional<std::string> line = demo.ReadLine(10s)) {
        // The line end is added here, which is why the expected texts end in a newline.
        printed.text += *line + "\n";
    }
    printed.status = demo.Wait(10s);
    return printed;
}

TEST(VeltrosaDemo, VersionPrintsTheVersionText)
{
    TestSupport::ScopedRuntimeDir runtimeDir;
    const Printed printed = RunDemo({"--version"});
    EXPECT_EQ(printed.text, "veltrosa-demo 1.0.0.6\n");
    EXPECT_EQ(printed.status, 0);
}

TEST(VeltrosaDemo, HelpPrintsTheUsageAndRegistersNobody)
{
    TestSupport::ScopedRuntimeDir runtimeDir;
    for (const char* option : {"--help", "-h"}) {
        const Printed printed = RunDemo({option});
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix.
        EXPECT_EQ(printed.text.rfind("usage: veltrosa-demo [--] NAME\n", 0), 0u) << option << ": " << printed.text;
        EXPECT_EQ(printed.text.find("Veltrosa SDK"), std::string::npos) << "no library call: " << printed.text;
        // Finds a log line anywhere after the first line, which the usage check has already fixed.
        EXPECT_EQ(printed.text.find("\nlog "), std::string::npos) << printed.text;
        EXPECT_EQ(printed.status, 0) << option;
    }
}

TEST(VeltrosaDemo, AnUnknownOptionIsRefusedAndANameMayFollowTwoDashes)
{
    TestSupport::ScopedRuntimeDir runtimeDir;
    Printed printed = RunDemo({"--bogus"});
    EXPECT_EQ(printed.text, "");
    // Status 2 marks a refused command line, unlike the 1 below, where the arguments were accepted
    // but the run failed.
    EXPECT_EQ(printed.status, 2);

    // Without a service the demo gets as far as Register: the name was taken as a name.
    printed = RunDemo({"--", "-dash"});
    // This text shows that the run got past the argument check, so "-dash" was not refused like
    // "--bogus".
    EXPECT_NE(printed.text.find("SetLogCallback Succeed."), std::string::npos) << printed.text;
    EXPECT_EQ(printed.status, 1);
}

}  // namespace
