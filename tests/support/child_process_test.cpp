#include "child_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <sys/types.h>
#include <unistd.h>

using namespace std::chrono_literals;
using TestSupport::ChildProcess;

TEST(ChildProcess, EchoesLinesAndEndsWithItsInput)
{
    ChildProcess cat({"/bin/cat"});
    ASSERT_TRUE(cat.Write("first\nsecond\n"));
    EXPECT_EQ(cat.ReadLine(5s), "first");
    EXPECT_EQ(cat.ReadLine(5s), "second");
    cat.CloseInput();
    EXPECT_EQ(cat.ReadLine(5s), std::nullopt);
    EXPECT_EQ(cat.Wait(5s), 0);
}

TEST(ChildProcess, LastLineWithoutLineEndIsStillALine)
{
    ChildProcess child({"/bin/sh", "-c", "printf 'a\\nb'"});
    EXPECT_EQ(child.ReadLine(5s), "a");
    EXPECT_EQ(child.ReadLine(5s), "b");
    EXPECT_EQ(child.ReadLine(5s), std::nullopt);
}

TEST(ChildProcess, ReadLineTimesOutAndKeepsPartialOutput)
{
    ChildProcess child({"/bin/sh", "-c", "printf 'par'; sleep 1; printf 'tial\\n'; exec sleep 30"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(child.ReadLine(100ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    EXPECT_EQ(child.ReadLine(10s), "partial");
}

struct ExitCase {
    const char* name;
    const char* script;
    // Exit code, or the negated signal number: a child ended by SIGKILL (9) gives -9.
    int expected;
};

void PrintTo(const ExitCase& exitCase, std::ostream* out)
{
    *out << exitCase.name;
}

class ChildExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ChildExit, ReportsCodeOrNegativeSignal)
{
    ChildProcess child({"/bin/sh", "-c", GetParam().script});
    EXPECT_EQ(child.Wait(10s), GetParam().expected);
}

// In sh, $$ is the shell's own pid, so the last two scripts die by the signal they send.
INSTANTIATE_TEST_SUITE_P(Cases, ChildExit,
                         ::testing::Values(ExitCase{"Success", "exit 0", 0}, ExitCase{"Failure", "exit 3", 3},
                                           ExitCase{"Terminated", "kill -TERM $$", -SIGTERM},
                                           ExitCase{"Killed", "kill -KILL $$", -SIGKILL}),
                         [](const ::testing::TestParamInfo<ExitCase>& param) { return std::string(param.param.name); });

TEST(ChildProcess, TerminateAndKill)
{
    ChildProcess polite({"/bin/sleep", "30"});
    ChildProcess rude({"/bin/sleep", "30"});
    EXPECT_EQ(polite.Wait(50ms), std::nullopt);
    polite.Terminate();
    rude.Kill();
    EXPECT_EQ(polite.Wait(10s), -SIGTERM);
    EXPECT_EQ(rude.Wait(10s), -SIGKILL);
    EXPECT_EQ(rude.Wait(0ms), -SIGKILL);  // the code is kept after reaping
}

TEST(ChildProcess, WriteToAChildThatClosedItsInputFailsWithoutSigpipe)
{
    ChildProcess child({"/bin/sh", "-c", "exec 0<&-; echo closed; exec sleep 30"});
    ASSERT_EQ(child.ReadLine(5s), "closed");
    // Large enough to need a reader; with nobody reading, the write must fail.
    EXPECT_FALSE(child.Write(std::string(1 << 20, 'x')));
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ChildProcess, InputPipeIsNotInheritedByLaterChildren)
{
    ChildProcess first({"/bin/cat"});
    ChildProcess second({"/bin/sleep", "30"});
    first.CloseInput();
    EXPECT_EQ(first.Wait(5s), 0);  // would hang if second held first's input open
}

TEST(ChildProcess, DestructorKillsAndReaps)
{
    pid_t pid = 0;
    {
        ChildProcess child({"/bin/sleep", "30"});
        pid = child.Pid();
        ASSERT_GT(pid, 0);
    }
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, MissingProgramThrows)
{
    EXPECT_THROW(ChildProcess({"/nonexistent/program"}), std::runtime_error);
}

TEST(ChildProcess, ExecutableDirHoldsThisTest)
{
    namespace fs = std::filesystem;
    const fs::path dir = TestSupport::ExecutableDir();
    EXPECT_TRUE(dir.is_absolute());
    EXPECT_TRUE(fs::exists(dir / "child_process_test"));
}
