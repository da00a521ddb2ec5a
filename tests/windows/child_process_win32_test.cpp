// The Windows child processes that the other tests drive (brevane-service, hosts).
#include "child_process.h"
#include "scoped_runtime_dir.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <stdexcept>

using namespace std::chrono_literals;
using TestSupport::ChildProcess;

namespace {

// Drives ChildProcess on Windows against a small helper program whose first argument picks its
// behaviour: echo, sleep, crash, print its arguments and so on. The tests cover the line protocol
// over the pipes, quoting of arguments, the inherited environment, exit codes and the ways to end
// a child. An empty result from ReadLine or Wait stands for no line or no exit within the time,
// and for ReadLine also for the end of the output.
std::string ChildPath()
{
    // Named as on POSIX, without ".exe": ChildProcess finds the .exe itself.
    return TestSupport::ExecutableDir() + "/windows_test_child";
}

}  // namespace

TEST(WindowsChildProcess, EchoesLinesAndEndsWithItsInput)
{
    ChildProcess child({ChildPath(), "echo"});
    ASSERT_TRUE(child.Write("first\nsecond\n"));
    EXPECT_EQ(child.ReadLine(10s), "first");  // the C runtime writes CR LF; the CR is dropped
    EXPECT_EQ(child.ReadLine(10s), "second");
    child.CloseInput();
    EXPECT_EQ(child.ReadLine(10s), std::nullopt);
    EXPECT_EQ(child.Wait(10s), 0);
}

TEST(WindowsChildProcess, ReadLineTimesOutAndKeepsPartialOutput)
{
    ChildProcess child({ChildPath(), "partial"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(child.ReadLine(100ms), std::nullopt);
    // The 10 ms of slack allow for Windows timers, which can end a wait slightly early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    // Output that arrived before the timeout must not be dropped, or this would return less than
    // the whole word.
    EXPECT_EQ(child.ReadLine(20s), "partial");
}

TEST(WindowsChildProcess, ArgumentsArriveUnchanged)
{
    // Windows passes one command line string, so arguments must be quoted to survive splitting.
    // Two backslashes before a quote, as in the fifth, have to be written as five and the quote:
    // each doubled, plus one to escape the quote. An unquoted empty argument would vanish.
    const std::vector<std::string> args = {"plain", "with space", "quote\"inside", "trailing\\", "back\\\\\"slash", "", "tab\there"};
    std::vector<std::string> argv = {ChildPath(), "args"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv);
    for (const std::string& arg : args) {
        EXPECT_EQ(child.ReadLine(10s), arg);
    }
    EXPECT_EQ(child.Wait(10s), 0);
}

TEST(WindowsChildProcess, InheritsTheRuntimeDirectory)
{
    // Has to come before the child, which gets its environment when it is started.
    TestSupport::ScopedRuntimeDir dir;
    ChildProcess child({ChildPath(), "env", "XDG_RUNTIME_DIR"});
    EXPECT_EQ(child.ReadLine(10s), dir.Path());
}

struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    // For the crash this is 0xC0000005 as a signed 32-bit number, -1073741819.
    int expected;
};

void PrintTo(const ExitCase& exitCase, std::ostream* out)
{
    *out << exitCase.name;
}

class WindowsChildExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(WindowsChildExit, ReportsItsCode)
{
    std::vector<std::string> argv = {ChildPath()};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    ChildProcess child(argv);
    EXPECT_EQ(child.Wait(30s), GetParam().expected);
}

// A crash is an NTSTATUS, negative as an int, so that no crash reads as success.
INSTANTIATE_TEST_SUITE_P(Cases, WindowsChildExit,
                         ::testing::Values(ExitCase{"Success", {"exit", "0"}, 0}, ExitCase{"Failure", {"exit", "3"}, 3},
                                           ExitCase{"Crash", {"crash"}, static_cast<int>(0xC0000005u)}),
                         [](const ::testing::TestParamInfo<ExitCase>& param) { return std::string(param.param.name); });

TEST(WindowsChildProcess, KillEndsAtOnceAndTerminateClosesTheInput)
{
    ChildProcess polite({ChildPath(), "wait-input"});
    ChildProcess rude({ChildPath(), "sleep"});
    // No value means that the child is still running, so the codes read below result from
    // Terminate and Kill.
    EXPECT_EQ(polite.Wait(50ms), std::nullopt);
    polite.Terminate();
    rude.Kill();
    EXPECT_EQ(polite.Wait(20s), 7);  // the child saw the end of its input and exited itself
    EXPECT_EQ(rude.Wait(20s), -9);
    // The exit code is kept: a further Wait returns it again, even with no time to wait.
    EXPECT_EQ(rude.Wait(0ms), -9);
}

TEST(WindowsChildProcess, InputPipeIsNotInheritedByLaterChildren)
{
    ChildProcess first({ChildPath(), "echo"});
    // Started while the first child's input pipe is open, the moment at which an inheritable
    // handle would be copied into it.
    ChildProcess second({ChildPath(), "sleep"});
    first.CloseInput();
    EXPECT_EQ(first.Wait(20s), 0);  // would hang if second held first's input open
}

TEST(WindowsChildProcess, WriteToAChildThatIsGoneFails)
{
    ChildProcess child({ChildPath(), "exit", "0"});
    ASSERT_EQ(child.Wait(20s), 0);
    // One MiB is more than a pipe normally buffers, so the write cannot succeed merely by being
    // stored.
    EXPECT_FALSE(child.Write(std::string(1 << 20, 'x')));
}

TEST(WindowsChildProcess, DestructorKillsTheChild)
{
    DWORD pid = 0;
    HANDLE watcher = nullptr;
    {
        ChildProcess child({ChildPath(), "sleep"});
        pid = static_cast<DWORD>(child.Pid());
        // Opened while the child lives. An open handle keeps the process object, so the ID cannot
        // pass to another process before the last check.
        watcher = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
        ASSERT_NE(watcher, nullptr);
        EXPECT_EQ(::WaitForSingleObject(watcher, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    // With a timeout of 0 this passes only if the process has already ended when the destructor
    // returns.
    EXPECT_EQ(::WaitForSingleObject(watcher, 0), WAIT_OBJECT_0);
    ::CloseHandle(watcher);
}

TEST(WindowsChildProcess, MissingProgramThrows)
{
    EXPECT_THROW(ChildProcess({"C:/nonexistent/program"}), std::runtime_error);
}

TEST(WindowsChildProcess, ExecutableDirHoldsThisTest)
{
    namespace fs = std::filesystem;
    const fs::path dir = TestSupport::ExecutableDir();
    EXPECT_TRUE(dir.is_absolute());
    EXPECT_TRUE(fs::exists(dir / "windows_child_process_test.exe"));
}
