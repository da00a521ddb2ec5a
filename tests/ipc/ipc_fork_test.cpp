// Fork: a child cannot use its parent's client and keeps none of its
// descriptors, whenever the fork falls; it joins its own threads, abandons a
// client not started yet, and leaves the endpoint and the connections to the
// parent.
#include "ipc_posix_support.h"
#include "child_exit.h"
#include "fork_while_opening.h"
#include "ipc_inbox.h"
#include "open_descriptors.h"
#include "transport.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
// The fork tests start threads in the child of a multi-threaded process.
extern "C" const char* __tsan_default_options()
{
    return "die_after_fork=0";
}
#endif

namespace IPCTest {
namespace {

TEST_F(IpcPosix, ForkedChildCannotUseTheParentsClient)
{
    Inbox inbox;
    auto client = std::make_unique<IPCMessageClient>(kSelf, false, false);
    client->RegisterHandler(kSelf + 1, inbox.Handler());
    client->Start();
    PeerProcess peer(kPeer);
    TagIPCMessageItem toPeer = MakeItem(kPeer, kSelf, kPeer + 1);
    ASSERT_TRUE(client->PostIPCMessage(toPeer));  // a cached connection exists
    EXPECT_EQ(peer.NextItem().kind, "post");

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);  // a hang in the child fails the test instead of blocking it
        TagIPCMessageItem reply;
        if (client->PostIPCMessage(toPeer)) {
            TestSupport::ExitChild(1);
        }
        if (client->SendIPCMessage(toPeer, reply, 200)) {
            TestSupport::ExitChild(2);
        }
        // The listening socket, its lock, the wake-up descriptor and the
        // connections went at the fork already.
        if (LibraryDescriptors() != 0) {
            TestSupport::ExitChild(3);
        }
        client.reset();
        TestSupport::ExitChild(LibraryDescriptors() == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "child died by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1/2: an operation worked in the child, 3: descriptors left open";

    // The parent's endpoint, lock and connection survived the child.
    EXPECT_TRUE(fs::exists(EndpointPath(kSelf)));
    EXPECT_THROW(IPCMessageClient(kSelf, false, false), std::system_error);
    ASSERT_TRUE(peer.Post(MakeItem(kSelf, kPeer, kSelf + 1), "still here"));
    auto got = inbox.Next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, "still here");
    EXPECT_TRUE(client->PostIPCMessage(toPeer));
    EXPECT_EQ(peer.NextItem().kind, "post");
}

// Children forked while another thread listens, connects and accepts hold
// none of those descriptors, whenever the fork falls: none may reach a child
// before the library knows of it. A kept lock would bar the module ID until
// the child ends, a kept connection would hide its close from the peer.
TEST_F(IpcPosix, ChildForkedWhileAnotherThreadOpensKeepsNoDescriptor)
{
    std::atomic<int> rounds{0};
    const auto result = TestSupport::ForkWhileOpening(
        400,
        [&](const std::atomic<bool>& stop) {
            while (!stop) {
                VeltrosaIPC::ListenError listenError = VeltrosaIPC::ListenError::Failed;
                VeltrosaIPC::ListenerPtr listener = VeltrosaIPC::ListenEndpoint(kSelf, listenError);
                if (!listener) {
                    continue;  // a child still has a copy of the lock, until its fork handler runs
                }
                VeltrosaIPC::ConnectError connectError = VeltrosaIPC::ConnectError::Failed;
                VeltrosaIPC::StreamPtr out =
                    VeltrosaIPC::ConnectEndpoint(kSelf, Clock::now() + std::chrono::seconds(5), connectError);
                while (out && VeltrosaIPC::WaitInbound(*listener, Clock::now() + std::chrono::seconds(5)).kind !=
                                  VeltrosaIPC::InboundEvent::Kind::Accepted) {
                }
                ++rounds;
            }
        },
        [] {
            // As LibraryDescriptors, without allocating (other threads of the
            // parent may have held the allocator's locks at the fork).
            const int kept = TestSupport::DescriptorsWhere([](const char* target) {
                const std::size_t length = std::strlen(target);
                return std::strncmp(target, "socket:", 7) == 0 || std::strstr(target, "eventfd") != nullptr ||
                       (length > 5 && std::strcmp(target + length - 5, ".lock") == 0);
            });
            return kept == 0 ? 0 : 1;
        },
        [] {
            // The children still live; the endpoint is free again.
            VeltrosaIPC::ListenError error = VeltrosaIPC::ListenError::Failed;
            return VeltrosaIPC::ListenEndpoint(kSelf, error) != nullptr;
        });
    std::printf("%d forks during %d rounds of listen, connect and accept\n", result.forked, rounds.load());
    ASSERT_EQ(result.forked, 400);
    EXPECT_EQ(result.failedChildren, 0) << "children that kept a descriptor of the library";
    EXPECT_TRUE(result.checkedWhileAlive) << "a child kept the endpoint's lock";
}

// glibc gives a forked child's first new thread the id of one of the parent's
// threads. Whatever the child does with the clients it inherited and with new
// ones, it must never detach or join by such an id: its own thread stays its
// own to join.
TEST_F(IpcPosix, ForkedChildJoinsItsOwnThreadAfterUsingClients)
{
    auto client = std::make_unique<IPCMessageClient>(kSelf, false, false);
    client->Start();
    // And one released from its own handler, still listed to be joined.
    auto released = std::make_unique<IPCMessageClient>(kSelf + 0x20000, false, false);
    std::atomic<bool> gone{false};
    released->RegisterHandler(kSelf + 0x20001, [&](TagIPCMessageItem&) {
        released.reset();
        gone = true;
    });
    released->Start();
    const int fd = ConnectTo(EndpointPath(kSelf + 0x20000));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, PostFrame(kSelf + 0x20001, "bye")));
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!gone && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(gone.load());

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);
        std::thread own([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
        client.reset();
        try {
            IPCMessageClient fresh(kSelf + 0x40000, false, false);
            fresh.Start();
        } catch (...) {
            TestSupport::ExitChild(5);
        }
        IPCMessageClient::JoinReleasedThreads();
        try {
            own.join();
        } catch (const std::system_error&) {
            TestSupport::ExitChild(4);
        }
        TestSupport::ExitChild(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "child died by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "4: the child's own thread could not be joined, 5: no new client";
    ::close(fd);
}

// A child forked while a client was not started yet: its copy is abandoned
// like a started one (Start there does nothing), and the parent's client,
// started afterwards, gets what peers sent before, during and after the fork.
TEST_F(IpcPosix, ForkedChildAbandonsAClientNotStartedYet)
{
    auto client = std::make_unique<IPCMessageClient>(kSelf, false, false);
    const int sender = ConnectTo(EndpointPath(kSelf));
    ASSERT_GE(sender, 0);
    ASSERT_TRUE(SendAll(sender, PostFrame(kSelf + 1, "before")));

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);
        const int threads = RunningThreads();
        client->Start();
        if (RunningThreads() != threads) {
            TestSupport::ExitChild(1);
        }
        if (LibraryDescriptors() != 1) {  // the test's own sender
            TestSupport::ExitChild(2);
        }
        client.reset();
        TestSupport::ExitChild(0);
    }
    ASSERT_TRUE(SendAll(sender, PostFrame(kSelf + 1, "during")));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "child died by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: Start ran a thread in the child, 2: descriptors left open";

    Inbox inbox;
    client->RegisterHandler(kSelf + 1, inbox.Handler());
    client->Start();
    ASSERT_TRUE(SendAll(sender, PostFrame(kSelf + 1, "after")));
    for (const char* expected : {"before", "during", "after"}) {
        auto got = inbox.Next();
        ASSERT_TRUE(got.has_value()) << expected;
        EXPECT_EQ(got->bytes, expected);
    }
    ::close(sender);
}

// A child forked without exec that lives on holds none of the client's
// descriptors: once the parent's client is gone its module ID can be listened
// on again, and peers see the old connections close and reach the new client.
TEST_F(IpcPosix, ChildThatLivesOnKeepsNoEndpointOrConnectionOfItsParent)
{
    PeerProcess peer(kPeer);
    auto client = std::make_unique<IPCMessageClient>(kSelf, false, false);
    client->Start();
    ASSERT_TRUE(peer.Post(MakeItem(kSelf, kPeer, kSelf + 1), "before"));  // the peer caches its connection
    TagIPCMessageItem toPeer = MakeItem(kPeer, kSelf, kPeer + 1);
    ASSERT_TRUE(client->PostIPCMessage(toPeer));
    EXPECT_EQ(peer.NextItem().kind, "post");

    int hold[2];
    int started[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);
        ::close(hold[1]);
        ::close(started[0]);
        // The copies go in the child's fork handler, which has run once fork returned here.
        (void)!::write(started[1], "s", 1);
        char byte;
        while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
        }
        TestSupport::ExitChild(LibraryDescriptors() == 0 ? 0 : 3);
    }
    ::close(hold[0]);
    ::close(started[1]);
    char byte;
    ASSERT_EQ(::read(started[0], &byte, 1), 1);
    ::close(started[0]);

    client.reset();  // while the child still runs
    std::unique_ptr<IPCMessageClient> again;
    EXPECT_NO_THROW(again = std::make_unique<IPCMessageClient>(kSelf, false, false));
    if (again) {
        Inbox inbox;
        again->RegisterHandler(kSelf + 1, inbox.Handler());
        again->Start();
        ASSERT_TRUE(peer.Post(MakeItem(kSelf, kPeer, kSelf + 1), "after"));
        auto got = inbox.Next();
        ASSERT_TRUE(got.has_value()) << "the peer's post went into the connection the child kept";
        EXPECT_EQ(got->bytes, "after");
    }
    ::close(hold[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child held descriptors of the client";
}

}  // namespace
}  // namespace IPCTest
