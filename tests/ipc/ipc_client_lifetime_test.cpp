// A client's life on POSIX: destroyed in its own handler (the rest of its
// batch dropped, its thread ending by itself and joined by
// JoinReleasedThreads), never started, and no descriptor outliving it.
#include "ipc_posix_support.h"
#include "ipc_inbox.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace IPCTest {
namespace {

// Two frames in one write reach the client in one read; when the first one's
// handler destroys the client, the second is never delivered.
TEST_F(IpcPosix, DestructionInAHandlerDropsTheRestOfItsBatch)
{
    auto client = std::make_unique<IPCMessageClient>(kSelf, false, false);
    std::mutex mutex;
    int calls = 0;
    bool gone = false;
    client->RegisterHandler(kSelf + 1, [&](TagIPCMessageItem&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        client.reset();
        gone = true;
    });
    client->Start();
    Bytes both = PostFrame(kSelf + 1, "first");
    const Bytes second = PostFrame(kSelf + 1, "second");
    both.insert(both.end(), second.begin(), second.end());
    const int fd = ConnectTo(EndpointPath(kSelf));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, both));
    EXPECT_TRUE(ClosedByPeer(fd, std::chrono::seconds(5)));  // the client's end went with it
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(gone);
    EXPECT_EQ(calls, 1);
}

// A client destroyed from inside its handler cannot join its own thread; the
// thread must still end by itself right after that handler returns.
TEST_F(IpcPosix, DeliveryThreadOfAClientDestroyedInItsHandlerEnds)
{
    std::thread([] {}).join();  // a sanitizer's helper thread, started with the first thread, is counted too
    const int before = RunningThreads();
    ASSERT_GT(before, 0);
    auto client = std::make_unique<IPCMessageClient>(kSelf, false, false);
    EXPECT_EQ(RunningThreads(), before);  // none before Start
    std::atomic<bool> gone{false};
    client->RegisterHandler(kSelf + 1, [&](TagIPCMessageItem&) {
        client.reset();
        gone = true;
    });
    client->Start();
    EXPECT_EQ(RunningThreads(), before + 1);
    const int fd = ConnectTo(EndpointPath(kSelf));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, PostFrame(kSelf + 1, "bye")));
    const auto until = Clock::now() + std::chrono::seconds(5);
    while ((!gone || RunningThreads() != before) && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone.load());
    EXPECT_EQ(RunningThreads(), before) << "the released delivery thread is still running";
    ::close(fd);
}

// The thread of a client destroyed in its handler still runs the handler's
// code after the destructor returned; JoinReleasedThreads waits for it, so the
// owner of that code can unload it safely.
TEST_F(IpcPosix, JoinReleasedThreadsWaitsForTheHandlersTail)
{
    std::thread([] {}).join();  // a sanitizer's helper thread, started with the first thread, is counted too
    const int before = RunningThreads();
    auto client = std::make_unique<IPCMessageClient>(kSelf, false, false);
    std::atomic<bool> gone{false};
    client->RegisterHandler(kSelf + 1, [&](TagIPCMessageItem&) {
        client.reset();
        gone = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the handler's tail
    });
    client->Start();
    const int fd = ConnectTo(EndpointPath(kSelf));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, PostFrame(kSelf + 1, "bye")));
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!gone && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(gone.load());
    IPCMessageClient::JoinReleasedThreads();
    EXPECT_EQ(RunningThreads(), before) << "returned while the released thread still ran";
    ::close(fd);
}

// Before Start a client holds only its endpoint: no thread, and destroying it
// gives back every descriptor, with peers still waiting in its backlog.
TEST_F(IpcPosix, ClientNeverStartedHasNoThreadAndLeavesNoDescriptor)
{
    VeltrosaIPC::UserRuntimeDirectory();  // the directory exists before counting
    std::thread([] {}).join();       // a sanitizer's helper thread, started with the first thread, is counted too
    const int threads = RunningThreads();
    const int descriptors = OpenDescriptors();
    {
        PeerProcess peer(kPeer);
        const int peerThreads = RunningThreads();
        auto client = std::make_unique<IPCMessageClient>(kSelf, false, false);
        Inbox inbox;
        client->RegisterHandler(kSelf + 1, inbox.Handler());
        const int waiting = ConnectTo(EndpointPath(kSelf));
        ASSERT_GE(waiting, 0);
        ASSERT_TRUE(SendAll(waiting, PostFrame(kSelf + 1, "never read")));
        ASSERT_TRUE(client->PostIPCMessage(MakeItem(kPeer, kSelf, kPeer + 1)));
        EXPECT_EQ(peer.NextItem().kind, "post");
        EXPECT_EQ(RunningThreads(), peerThreads);
        client.reset();
        EXPECT_TRUE(ClosedByPeer(waiting, std::chrono::seconds(5)));
        ::close(waiting);
        EXPECT_EQ(inbox.Count(), 0);
        EXPECT_FALSE(fs::exists(EndpointPath(kSelf)));
        peer.Quit();
    }
    EXPECT_EQ(RunningThreads(), threads);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(IpcPosix, NoDescriptorOutlivesTheClients)
{
    VeltrosaIPC::UserRuntimeDirectory();  // the directory exists before counting
    const int before = OpenDescriptors();
    {
        PeerProcess peer(kPeer);
        Inbox inbox;
        IPCMessageClient a(kSelf, false, false);
        auto b = std::make_unique<IPCMessageClient>(kSelf + 0x20000, false, false);
        std::mutex bMutex;
        bool bGone = false;
        b->RegisterHandler(kSelf + 0x20001, [&](TagIPCMessageItem&) {
            std::lock_guard<std::mutex> lock(bMutex);
            b.reset();
            bGone = true;
        });
        b->RegisterRequestHandler(kSelf + 0x20002, [](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
            reply = request;
            return true;
        });
        b->Start();
        a.RegisterHandler(kSelf + 1, inbox.Handler());
        a.Start();

        TagIPCMessageItem request = MakeItem(kPeer, kSelf, kPeer + 1);
        TagIPCMessageItem reply;
        ASSERT_TRUE(a.SendIPCMessage(request, reply, 5000));
        delete[] reply.data;
        request.dstModuleId = kSelf + 0x20000;
        request.msgId = kSelf + 0x20002;
        ASSERT_TRUE(a.SendIPCMessage(request, reply, 5000));
        delete[] reply.data;
        ASSERT_TRUE(peer.Post(MakeItem(kSelf, kPeer, kSelf + 1), "x"));
        ASSERT_TRUE(inbox.Next().has_value());
        // b destroys itself from its own handler.
        TagIPCMessageItem last = MakeItem(kSelf + 0x20000, kSelf, kSelf + 0x20001);
        ASSERT_TRUE(a.PostIPCMessage(last));
        const auto until = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(bMutex);
                if (bGone || Clock::now() > until) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_FALSE(fs::exists(EndpointPath(kSelf + 0x20000)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the released thread ends
        peer.Quit();
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace IPCTest
