#include "process_life.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "support/child_exit.h"

namespace {

using ProcessLife::ChildStep;
using ProcessLife::Descriptor;

bool IsOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

Descriptor OpenNull()
{
    return Descriptor::Open([] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); });
}

// Runs check in a forked child; what it returned (0: all held), -1 when the
// child did not exit.
template <typename Check>
int InChild(Check check)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        TestSupport::ExitChild(check());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// What the steps did, in the order they ran.
char ran[8];
int steps = 0;
int watched = -1;  // a tracked descriptor, closed before the first step
bool watchedClosedFirst = false;

void Ran(char step) noexcept
{
    if (steps < static_cast<int>(sizeof ran)) {
        ran[steps++] = step;
    }
}

void AbandonClients() noexcept
{
    watchedClosedFirst = ::fcntl(watched, F_GETFD) == -1 && errno == EBADF;
    Ran('c');
}

void AbandonThreads() noexcept
{
    Ran('t');
}

void AbandonSdk() noexcept
{
    Ran('s');
}

TEST(ProcessLife, ChildStepsRunOnceEachInTheChildAfterTheDescriptorsAndInTheirOrder)
{
    // Registered against their order: the order is the steps', not the calls'.
    ASSERT_TRUE(ProcessLife::RunInForkedChild(ChildStep::AbandonSdk, &AbandonSdk));
    ASSERT_TRUE(ProcessLife::RunInForkedChild(ChildStep::AbandonThreads, &AbandonThreads));
    ASSERT_TRUE(ProcessLife::RunInForkedChild(ChildStep::AbandonClients, &AbandonClients));
    const Descriptor tracked = OpenNull();
    ASSERT_TRUE(tracked);
    watched = tracked.Get();

    for (int fork = 0; fork < 2; ++fork) {
        EXPECT_EQ(InChild([] {
                      return (steps == 3 && std::memcmp(ran, "cts", 3) == 0 ? 0 : 1) | (watchedClosedFirst ? 0 : 2);
                  }),
                  0)
            << "fork " << fork;
    }
    EXPECT_EQ(steps, 0) << "no step runs in the parent";
    EXPECT_TRUE(IsOpen(tracked.Get()));
}

TEST(ProcessLife, AMovedFromDescriptorClosesNothingAndTheLastOwnerClosesIt)
{
    Descriptor first = OpenNull();
    ASSERT_TRUE(first);
    const int fd = first.Get();
    {
        Descriptor second(std::move(first));
        EXPECT_FALSE(first);
        first.Close();
        EXPECT_TRUE(IsOpen(fd));
        EXPECT_EQ(second.Get(), fd);

        Descriptor third;
        third = std::move(second);
        EXPECT_FALSE(second);
        second.Close();
        EXPECT_TRUE(IsOpen(fd));
        EXPECT_EQ(third.Get(), fd);
    }
    EXPECT_FALSE(IsOpen(fd));

    // Moved onto an owner, it closes what that owner had.
    Descriptor kept = OpenNull();
    Descriptor replaced = OpenNull();
    ASSERT_TRUE(kept && replaced);
    const int keptFd = kept.Get();
    const int replacedFd = replaced.Get();
    replaced = std::move(kept);
    EXPECT_FALSE(IsOpen(replacedFd));
    EXPECT_TRUE(IsOpen(keptFd));
    EXPECT_EQ(replaced.Get(), keptFd);
}

TEST(ProcessLife, AForkedChildHasTheDescriptorClosedAndClosingItThereLeavesItsNumberAlone)
{
    Descriptor inheritedOne = OpenNull();
    ASSERT_TRUE(inheritedOne);
    const int fd = inheritedOne.Get();
    EXPECT_EQ(InChild([&] {
                  int failures = IsOpen(fd) ? 1 : 0;
                  failures |= inheritedOne.Inherited() ? 0 : 2;
                  // Another file under the same number, as the child may open one.
                  const int other = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
                  if (other != fd && (other < 0 || ::dup2(other, fd) != fd || ::close(other) != 0)) {
                      return 64;
                  }
                  inheritedOne.Close();
                  failures |= IsOpen(fd) ? 0 : 4;
                  failures |= inheritedOne ? 8 : 0;
                  return failures;
              }),
              0);
    EXPECT_FALSE(inheritedOne.Inherited());
    EXPECT_TRUE(IsOpen(fd));
}

}  // namespace
