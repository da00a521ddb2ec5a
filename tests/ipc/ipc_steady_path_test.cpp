// What a post or a request costs the calling thread once its connection is
// set up: no allocation at all for a post, and only the answer's buffer (which
// the caller frees) for a request. Counted by this program's own operator new,
// per thread, with the peer a second client in the same process.
#include "IPCMessage.h"
#include "ipc_test_peer_process.h"
#include "thread_allocations.h"
#include "scoped_runtime_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace IPCTest {
namespace {

constexpr int kSelf = 0x960000;
constexpr int kPeer = 0x970000;

// The peer's handlers wait while the gate is shut.
class Gate {
public:
    void Shut()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void Pass()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = true;
};

TEST(IpcSteadyPath, PostsAllocateNothingAndRequestsOnlyTheirAnswer)
{
    TestSupport::ScopedRuntimeDir runtimeDir;
    Gate gate;
    std::atomic<int> posts{0};
    IPCMessageClient peer(kPeer, false, false);
    peer.SetFallbackHandler([&](TagIPCMessageItem&) {
        gate.Pass();
        ++posts;
    });
    peer.RegisterRequestHandler(kPeer + 1, [](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
        reply = request;
        return true;
    });
    peer.Start();
    IPCMessageClient client(kSelf, false, false);
    client.Start();

    std::string text(4000, 't');
    TagIPCMessageItem post = MakeItem(kPeer, kSelf, kPeer + 9);
    post.dataLen = static_cast<std::int32_t>(text.size());
    post.data = &text[0];
    TagIPCMessageItem terminated = post;
    terminated.dataLen = static_cast<std::int32_t>(text.size() + 1);
    TagIPCMessageItem request = post;
    request.msgId = kPeer + 1;

    // Set up once: the connection, the queue (while the peer stops reading)
    // and the reply buffer.
    gate.Shut();
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gate.Open();
    });
    for (int i = 0; i < 150; ++i) {
        ASSERT_TRUE(client.PostIPCMessage(post));
    }
    opener.join();
    for (int i = 0; i < 10; ++i) {
        TagIPCMessageItem reply;
        ASSERT_TRUE(client.SendIPCMessage(request, reply, 5000));
        delete[] reply.data;
    }
    // And the ring the connection's traffic brings, which its posts then take.
    const auto ringBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (client.LiveRings().outbound == 0 && std::chrono::steady_clock::now() < ringBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(client.LiveRings().outbound, 1u);

    struct Case {
        const char* name;
        bool ask;
        TagIPCMessageItem* item;
        long long allocationsEach;
    };
    const Case cases[] = {
        {"post", false, &post, 0},
        {"terminated post", false, &terminated, 0},
        {"request", true, &request, 1},  // the answer's buffer, for the caller to free
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int kCalls = 2000;
        const long long before = ThreadAllocations();
        for (int i = 0; i < kCalls; ++i) {
            if (c.ask) {
                TagIPCMessageItem reply;
                ASSERT_TRUE(client.SendIPCMessage(*c.item, reply, 5000));
                delete[] reply.data;
            } else if (c.item == &terminated) {
                ASSERT_TRUE(client.PostIPCMessageTerminated(*c.item));
            } else {
                ASSERT_TRUE(client.PostIPCMessage(*c.item));
            }
        }
        EXPECT_EQ(ThreadAllocations() - before, c.allocationsEach * kCalls);
    }
}

}  // namespace
}  // namespace IPCTest
