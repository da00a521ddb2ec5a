// Endpoints on POSIX: one left behind by a killed process is taken over, and
// a connection to a listener whose backlog is full is retried until its
// deadline.
#include "ipc_posix_support.h"
#include "frame.h"
#include "ipc_inbox.h"

#include <atomic>
#include <thread>

#include <sys/un.h>
#include <unistd.h>

namespace IPCTest {
namespace {

// Each test puts a real Unix socket file at the peer's endpoint path and then runs an
// IPCMessageClient against it. The first kills a child process that owned the path, starts a
// client on the same module ID here, and has a second child post to it. The second binds a raw
// listener, fills its queue, and expects one request to time out and one post to succeed once a
// helper thread starts accepting.
TEST_F(IpcPosix, EndpointLeftByAKilledProcessIsReplaced)
{
    {
        PeerProcess victim(kPeer);
        victim.Child().Kill();
        victim.Child().Wait(std::chrono::seconds(10));
    }
    // Without the leftover file the successor would bind a free path and the takeover would go
    // untested.
    ASSERT_TRUE(fs::exists(EndpointPath(kPeer))) << "the killed peer should have left its socket file";

    Inbox inbox;
    IPCMessageClient successor(kPeer, false, false);
    successor.RegisterHandler(kPeer + 1, inbox.Handler());
    successor.Start();
    PeerProcess sender(kSelf);
    TagIPCMessageItem item = MakeItem(kPeer, kSelf, kPeer + 1);
    ASSERT_TRUE(sender.Post(item, "after the crash"));
    auto got = inbox.Next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, "after the crash");
}

TEST_F(IpcPosix, FullBacklogIsRetriedUntilTheDeadline)
{
    // A listener of our own on the peer's endpoint that accepts nobody yet.
    const std::string path = EndpointPath(kPeer);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = AddressOf(path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> fillers;
    // Connects until the queue refuses one; 64 only bounds the loop.
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            // A non-blocking connect on a Unix socket reports a full queue as EAGAIN; any other
            // error means the setup failed.
            ASSERT_EQ(errno, EAGAIN);
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    ASSERT_FALSE(fillers.empty());

    IPCMessageClient client(kSelf, false, false);
    client.Start();
    TagIPCMessageItem request = MakeItem(kPeer, kSelf, kPeer + 1);
    TagIPCMessageItem reply;
    auto start = Clock::now();
    EXPECT_FALSE(client.SendIPCMessage(request, reply, 300));
    // A client that gave up at the first refusal would return well before 300 ms.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));

    // Room in the backlog after 200 ms: the post gets through within its deadline.
    std::atomic<bool> sawPost{false};
    std::thread acceptor([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto until = Clock::now() + std::chrono::seconds(5);
        // The fillers queued first and send nothing, so each is accepted, polled for up to 100 ms
        // and closed before the client's connection is reached.
        while (!sawPost && Clock::now() < until) {
            pollfd entry{listener, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) {
                continue;
            }
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            pollfd data{fd, POLLIN, 0};
            unsigned char header[VeltrosaIPC::kFrameHeaderSize];
            if (::poll(&data, 1, 100) > 0 && ::recv(fd, header, sizeof header, MSG_WAITALL) == sizeof header) {
                const auto decoded = VeltrosaIPC::DecodeFrame(header, sizeof header);
                sawPost = decoded.status == VeltrosaIPC::DecodeResult::Status::Frame &&
                          decoded.header.kind == VeltrosaIPC::FrameKind::Post;
            }
            ::close(fd);
        }
    });
    start = Clock::now();
    TagIPCMessageItem item = MakeItem(kPeer, kSelf, kPeer + 2);
    EXPECT_TRUE(client.PostIPCMessage(item));
    // The acceptor's 200 ms may begin before start is taken, hence the lower bound of 150.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    // The thread uses listener and sawPost by reference, so it must end before either goes.
    acceptor.join();
    EXPECT_TRUE(sawPost.load());
    for (int fd : fillers) {
        ::close(fd);
    }
    ::close(listener);
}

}  // namespace
}  // namespace IPCTest
