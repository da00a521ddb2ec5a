// Peer credentials: a connection from another user is refused, and a listener
// of another user on our endpoint's name is not trusted.
#include "ipc_posix_support.h"
#include "child_exit.h"
#include "ipc_inbox.h"
#include "runtime_dir.h"
#include "transport.h"

#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace IPCTest {
namespace {

// Fixture for tests that need a second user. A test opens the directories, forks a child that
// becomes nobody, closes the directories again and judges the child by its exit code. It skips
// itself without root, since only root may switch to another user's IDs.
class IpcForeignUser : public IpcPosix {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as another user";
        }
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) {
            GTEST_SKIP() << "no user nobody";
        }
        uid_ = nobody->pw_uid;
        gid_ = nobody->pw_gid;
    }

    // Forks a child that runs body as nobody and exits with its result.
    pid_t RunAsNobody(int (*body)(const std::string&, int), const std::string& path, int signalFd)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The user ID goes last: once it is nobody's, the process may no longer change its
            // groups or group ID.
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) {
                // 90 stays apart from the codes the bodies return (0, 1 and 3), so a failed switch
                // of user is not taken for a result.
                TestSupport::ExitChild(90);
            }
            TestSupport::ExitChild(body(path, signalFd));
        }
        return pid;
    }

    static int ExitCode(pid_t pid)
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // -1 stands for a child ended by a signal, which has no exit code.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Lets other users through the directories up to the endpoints.
    void OpenDirectories(mode_t endpointDirMode)
    {
        ::chmod(runtimeDir_.Path().c_str(), 0711);
        ::chmod(VeltrosaIPC::UserRuntimeDirectory().c_str(), endpointDirMode);
    }

    void CloseDirectories()
    {
        ::chmod(runtimeDir_.Path().c_str(), 0700);
        ::chmod((runtimeDir_.Path() + "/veltrosa").c_str(), 0700);
    }

    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

TEST_F(IpcForeignUser, ConnectionFromAnotherUserIsRefused)
{
    // Declared before the client, so that it outlives the client whose handlers point to it.
    Inbox inbox;
    IPCMessageClient client(kSelf, false, false);
    client.RegisterHandler(kSelf + 1, inbox.Handler());
    // The same inbox takes messages of every other ID too, so a count of 0 means nothing was
    // delivered at all.
    client.SetFallbackHandler(inbox.Handler());
    client.Start();
    const std::string path = EndpointPath(kSelf);
    OpenDirectories(0711);
    ::chmod(path.c_str(), 0777);

    // Static because the body is a plain function pointer and its lambda cannot capture. It is
    // filled before the fork, which gives the child its copy.
    static Bytes frame;
    frame = PostFrame(kSelf + 1, "from nobody");
    const pid_t child = RunAsNobody(
        [](const std::string& socketPath, int) {
            const int fd = ConnectTo(socketPath);
            if (fd < 0) {
                return 3;  // could not even connect: the test proves nothing
            }
            SendAll(fd, frame);
            return ClosedByPeer(fd, std::chrono::seconds(5)) ? 0 : 1;
        },
        path, -1);
    EXPECT_EQ(ExitCode(child), 0) << "3: no connection at all, 1: the connection was kept";
    CloseDirectories();

    // Time for a message wrongly let through to reach the handler before the count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(inbox.Count(), 0);
    // Our own user still gets through.
    const int fd = ConnectTo(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, PostFrame(kSelf + 1, "from us")));
    auto got = inbox.Next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, "from us");
    ::close(fd);
}

TEST_F(IpcForeignUser, ListenerOfAnotherUserIsNotTrusted)
{
    const std::string path = EndpointPath(kPeer);
    // Binding creates the socket file, so nobody needs write permission in the directory, not just
    // passage.
    OpenDirectories(0777);
    // The child writes to ready once it listens; done keeps it listening until the parent closes
    // its end.
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    static int readyFd;
    static int doneWriteFd;
    readyFd = ready[1];
    doneWriteFd = done[1];
    const pid_t child = RunAsNobody(
        [](const std::string& socketPath, int doneFd) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            const sockaddr_un address = AddressOf(socketPath);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(fd, 16) != 0) {
                return 3;
            }
            (void)!::write(readyFd, "r", 1);
            ::close(doneWriteFd);  // else our own copy keeps the pipe open
            char byte;
            (void)!::read(doneFd, &byte, 1);  // until the parent is done
            return 0;
        },
        path, done[0]);
    ::close(ready[1]);
    ::close(done[0]);
    char byte = 0;
    // The parent has closed its own write end, so a child that dies early gives end of file (0)
    // here instead of a read that blocks forever.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the foreign listener did not start";
    CloseDirectories();

    VeltrosaIPC::ConnectError error = VeltrosaIPC::ConnectError::None;
    VeltrosaIPC::StreamPtr stream = VeltrosaIPC::ConnectEndpoint(kPeer, Clock::now() + std::chrono::seconds(1), error);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(error, VeltrosaIPC::ConnectError::Untrusted);

    // Made only after the directories are closed, as a client cannot listen in an endpoint
    // directory open to others.
    IPCMessageClient client(kSelf, false, false);
    client.Start();
    TagIPCMessageItem item = MakeItem(kPeer, kSelf, kPeer + 1);
    EXPECT_FALSE(client.PostIPCMessage(item));
    TagIPCMessageItem reply;
    EXPECT_FALSE(client.SendIPCMessage(item, reply, 500));

    ::close(done[1]);
    ::close(ready[0]);
    // The wait comes after done[1] is closed, which ends the child's read; the other way round,
    // both would wait forever. Code 0 confirms that the foreign listener was really up.
    EXPECT_EQ(ExitCode(child), 0);
}

}  // namespace
}  // namespace IPCTest
