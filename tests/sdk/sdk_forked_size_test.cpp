// A forked child builds the connect body again with its own process ID, which
// may have more digits than the one Register measured the name with: a name
// that just fitted one item then no longer does, and the child's handshake
// must refuse it as Register would, with nothing sent.
//
// Process IDs of a chosen length come from a PID namespace of the test's own:
// its first process is 1, and after eight short-lived ones the next is 10.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "child_exit.h"
#include "sdk_fixture.h"

using namespace SdkTest;

namespace {

// Exit codes of the namespace's processes.
constexpr int kPassed = 0;
constexpr int kNoNamespace = 77;  // the system makes none for this process
constexpr int kSetupFailed = 78;
constexpr int kWrongLines = 1;  // bits: what the child's handshake did wrong
constexpr int kSentRequest = 2;
constexpr int kWrongResult = 4;

// 64 MiB less " 1 1.0.0.6\n" and the zero byte: with the process ID 1 the
// connect request's data is exactly one item's largest, with 10 one byte more.
constexpr std::size_t kNameLength = 64u * 1024 * 1024 - std::strlen(" 1 1.0.0.6\n") - 1;

bool WriteFile(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// Inside the new user namespace the IDs are the test's own, so the runtime
// directory's owner checks see the same owner.
bool MapOwnIds(uid_t uid, gid_t gid)
{
    return WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") &&
           WriteFile("/proc/self/setgroups", "deny") &&
           WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}

int ExitCodeOf(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return kSetupFailed;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : kSetupFailed;
}

// Forks until the child's process ID is at least `least`; the ones before it
// exit at once. Returns as fork does.
pid_t ForkWithIdOfAtLeast(pid_t least)
{
    for (;;) {
        const pid_t child = ::fork();
        if (child == 0 && ::getpid() < least) {
            TestSupport::ExitChild(kPassed);
        }
        if (child <= 0 || child >= least) {
            return child;
        }
        (void)ExitCodeOf(child);
    }
}

// Process 10: a fresh client of its own, then the service's connect notice.
[[noreturn]] void RunLongIdChild()
{
    FakeIPC::Reset();
    if (Brevane_Init() != BREVANE_OK) {
        TestSupport::ExitChild(kSetupFailed);
    }
    int moduleId = 0;
    {
        std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
        moduleId = FakeIPC::Recorded().constructedFor.back();
    }
    ClearCapturedLines();
    TagIPCMessageItem notice;
    notice.msgId = moduleId + 2;  // MSG_BREVANE_SERVER_CONNECT_MSG
    if (!FakeIPC::DeliverToLive(notice)) {
        TestSupport::ExitChild(kSetupFailed);
    }
    int failures = 0;
    const std::vector<LogLine> expected{Line(1, "OnRecvServerConnect start"),
                                        Line(1, "ConnectToBrevaneServer Start, IPC module ID = %d", moduleId)};
    if (CapturedLines() != expected) {
        failures |= kWrongLines;  // e.g. "Service not Started." after a request no item carries
    }
    if (!FakeIPC::Requests().empty()) {
        failures |= kSentRequest;
    }
    const BrevaneSDK::VeltrosaSdkImpl::Call sdk;
    if (!sdk || sdk->ConnectToBrevaneServer() != BREVANE_ERR_PARAM) {
        failures |= kWrongResult;
    }
    TestSupport::ExitChild(failures);
}

// Process 1 of the namespace: registers the name that just fits, then forks
// the child with the longer ID.
[[noreturn]] void RunNamespaceFirst()
{
    (void)Brevane_Log_Register(CaptureLog);
    {
        std::lock_guard<std::mutex> lock(FakeIPC::Mutex());
        FakeIPC::Recorded().replier = FakeIPC::AnswerBytes("\x01");
    }
    const std::string name(kNameLength, 'n');
    if (::getpid() != 1 || Brevane_Init() != BREVANE_OK ||
        Brevane_Register(name.data(), static_cast<int>(name.size()), HostReceive) != BREVANE_OK) {
        TestSupport::ExitChild(kSetupFailed);
    }
    const pid_t child = ForkWithIdOfAtLeast(10);
    if (child == 0) {
        RunLongIdChild();
    }
    TestSupport::ExitChild(child == 10 ? ExitCodeOf(child) : kSetupFailed);
}

}  // namespace

TEST(SdkForkedSize, ChildWithALongerProcessIdRefusesTheNameRegisterTookWithoutSending)
{
    TestSupport::ScopedRuntimeDir runtimeDir;
    FakeIPC::Reset();
    (void)Brevane_Version();  // the SDK object, and with it the fork hook, before any fork
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const pid_t outer = ::fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0 || !MapOwnIds(uid, gid)) {
            TestSupport::ExitChild(kNoNamespace);
        }
        const pid_t first = ::fork();
        if (first == 0) {
            RunNamespaceFirst();
        }
        TestSupport::ExitChild(first > 0 ? ExitCodeOf(first) : kSetupFailed);
    }
    const int code = ExitCodeOf(outer);
    BrevaneSDK::PoolWord::OfProcess().Detach();
    if (code == kNoNamespace) {
        // unshare makes a user namespace only for a process with one thread:
        // under ThreadSanitizer its runtime runs one more in the child.
        GTEST_SKIP() << "no user and PID namespace: none for this user, or the child runs another thread";
    }
    ASSERT_NE(code, kSetupFailed);
    EXPECT_EQ(code & kWrongLines, 0) << "the handshake logged more than its start line";
    EXPECT_EQ(code & kSentRequest, 0) << "a request was sent";
    EXPECT_EQ(code & kWrongResult, 0) << "the handshake did not return BREVANE_ERR_PARAM";
    EXPECT_EQ(code, kPassed);
}
