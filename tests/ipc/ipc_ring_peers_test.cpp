// The ring's peers failing: a producer or a consumer killed, a consumer
// stopped, a forked child of a process with a live ring.
#include "IPCMessage.h"
#include "child_exit.h"
#include "ipc_inbox.h"
#include "ipc_test_peer_process.h"
#include "scoped_runtime_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace IPCTest {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSelf = 0x9C0000;
constexpr int kPeer = 0x9D0000;
constexpr int kTexts = kSelf + 1;
constexpr int kPeerTexts = kPeer + 9;  // the peer reports these as item lines

class IpcRingPeers : public ::testing::Test {
protected:
    TestSupport::ScopedRuntimeDir runtimeDir_;
};

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
{
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Our client posting to the peer: the body is the index.
bool PostTo(IPCMessageClient& client, int index)
{
    std::string body = std::to_string(index);
    TagIPCMessageItem item;
    item.dstModuleId = kPeer;
    item.srcModuleId = kSelf;
    item.msgId = kPeerTexts;
    item.dataLen = static_cast<std::int32_t>(body.size());
    item.data = &body[0];
    return client.PostIPCMessage(item);
}

// Reads the peer's item lines for indexes first..first+count-1, in order.
void ExpectPeerGot(PeerProcess& peer, int first, int count)
{
    for (int n = first; n < first + count; ++n) {
        const PeerItem item = peer.NextItem(10s);
        ASSERT_EQ(TestSupport::FromHex(item.hex), std::to_string(n)) << "item " << n;
    }
}

// A client of ours whose posts to the peer go through a ring.
void BringOutboundRingUp(IPCMessageClient& client, PeerProcess& peer, int& posted)
{
    for (; posted < 200; ++posted) {
        ASSERT_TRUE(PostTo(client, posted));
    }
    ExpectPeerGot(peer, 0, posted);
    ASSERT_TRUE(Eventually([&] { return client.LiveRings().outbound == 1; }));
}

std::string Burst(int first, int count, const char* sizes)
{
    std::ostringstream text;
    text << "burst " << kSelf << ' ' << kPeer << ' ' << kTexts << ' ' << first << ' ' << count << ' ' << sizes;
    return text.str();
}

// A producer killed while it posts through our ring: what arrived came in
// order, the connection and its ring go, and the next peer on that module
// ID is heard.
TEST_F(IpcRingPeers, AProducerKilledWhilePostingLeavesNoRingAndTheNextPeerIsHeard)
{
    Inbox inbox;
    IPCMessageClient client(kSelf, false, false);
    client.RegisterHandler(kTexts, inbox.Handler());
    client.Start();
    {
        PeerProcess peer(kPeer);
        peer.Command(Burst(0, 200, "16"));
        ASSERT_EQ(peer.LineStarting("burst", 30s), "burst 200");
        ASSERT_TRUE(Eventually([&] { return client.LiveRings().inbound == 1; }));
        peer.Command(Burst(200, 1000000, "16 4096 70000"));
        std::this_thread::sleep_for(50ms);
        peer.Child().Kill();
    }
    ASSERT_TRUE(Eventually([&] { return client.LiveRings().inbound == 0; })) << "the ring outlived its producer";
    int n = 0;
    for (;; ++n) {
        auto got = inbox.Next(200ms);
        if (!got) {
            break;
        }
        ASSERT_EQ(got->bytes.substr(0, std::to_string(n).size()), std::to_string(n)) << "out of order";
    }
    EXPECT_GE(n, 200);

    PeerProcess next(kPeer);
    next.Command(Burst(0, 100, "0"));
    ASSERT_EQ(next.LineStarting("burst", 30s), "burst 100");
    for (int i = 0; i < 100; ++i) {
        auto got = inbox.Next(10s);
        ASSERT_TRUE(got.has_value()) << "item " << i << " of the next peer";
        EXPECT_EQ(got->bytes, std::to_string(i));
    }
}

// A consumer killed while our posts go through its ring: a post soon says
// no (the hang-up is seen, nothing waits on the dead ring), and the next
// peer on that module ID gets our posts again.
TEST_F(IpcRingPeers, AConsumerKilledUnderOurRingIsSeenAndTheNextPeerGetsOurPosts)
{
    IPCMessageClient client(kSelf, false, false);
    client.Start();
    int posted = 0;
    {
        PeerProcess peer(kPeer);
        BringOutboundRingUp(client, peer, posted);
        peer.Child().Kill();
        ASSERT_TRUE(Eventually([&] { return !PostTo(client, posted); }, 20s)) << "posts into a dead ring";
        EXPECT_EQ(client.LiveRings().outbound, 0u);
    }
    PeerProcess next(kPeer);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(PostTo(client, i)) << i;
    }
    ExpectPeerGot(next, 0, 100);
}

// A client whose owner began its teardown (CloseBy) takes no ring: the post
// that brings the peer's offer is often its last (a host's disconnect
// notice), and a ring would come up for nothing. The same posts from a client
// that is not closing take one.
TEST_F(IpcRingPeers, AClientThatIsClosingTakesNoRing)
{
    for (const bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "closing" : "open");
        PeerProcess peer(kPeer);
        IPCMessageClient client(kSelf, false, false);
        client.Start();
        if (closing) {
            client.CloseBy(Clock::now() + 60s);
        }
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(PostTo(client, i)) << i;
        }
        ExpectPeerGot(peer, 0, 20);
        if (closing) {
            std::this_thread::sleep_for(300ms);  // far longer than a ring takes to come up
            EXPECT_EQ(client.LiveRings().outbound, 0u);
        } else {
            EXPECT_TRUE(Eventually([&] { return client.LiveRings().outbound == 1; }));
        }
        peer.Quit();
    }
}

// A consumer that leaves cleanly while our posts go through its ring says so
// in the ring: our next post says no at once, even while our delivery thread,
// busy in a handler here, has not seen the connection's hang-up (a post into
// the ring would say yes and be lost); the next peer on that module ID gets
// every post that said yes.
TEST_F(IpcRingPeers, AConsumerThatLeavesTellsItsRingAndOurNextPostSaysNo)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool inHandler = false;
    bool release = false;
    IPCMessageClient client(kSelf, false, false);
    client.RegisterHandler(kTexts, [&](TagIPCMessageItem&) {
        std::unique_lock<std::mutex> lock(mutex);
        inHandler = true;
        changed.notify_all();
        changed.wait_for(lock, 30s, [&] { return release; });  // a bound on a hang
    });
    client.Start();
    auto releaseHandler = [&] {
        const std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    };
    int posted = 0;
    {
        PeerProcess peer(kPeer);
        BringOutboundRingUp(client, peer, posted);
        std::ostringstream post;
        post << "post " << kSelf << ' ' << kPeer << ' ' << kTexts << " 0 0 0 0 -";
        peer.Command(post.str());
        ASSERT_EQ(peer.LineStarting("posted"), "posted 1");
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inHandler; })) << "our delivery thread is busy";
        }
        peer.Command("quit");
        ASSERT_EQ(peer.Child().Wait(10s).value_or(-1), 0);
    }
    EXPECT_FALSE(PostTo(client, posted)) << "a post into the ring of a consumer that left said yes";
    releaseHandler();
    PeerProcess next(kPeer);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(PostTo(client, i)) << i;
    }
    ExpectPeerGot(next, 0, 100);
}

// A consumer stopped under our ring: the ring fills, posts take the socket
// until that is full too and a post gives up; once the consumer runs again,
// every post that said yes arrives, in order.
TEST_F(IpcRingPeers, AStoppedConsumerGetsEveryPostThatSaidYesInOrderOnceItRuns)
{
    IPCMessageClient client(kSelf, false, false);
    client.Start();
    PeerProcess peer(kPeer);
    int posted = 0;
    BringOutboundRingUp(client, peer, posted);
    ASSERT_EQ(::kill(peer.Child().Pid(), SIGSTOP), 0);
    const int first = posted;
    int accepted = 0;
    while (PostTo(client, first + accepted) && accepted < 2000000) {
        ++accepted;
    }
    EXPECT_GT(accepted, 10000) << "more than the ring holds went in";
    EXPECT_LT(accepted, 2000000) << "a stopped consumer took everything";
    ASSERT_EQ(::kill(peer.Child().Pid(), SIGCONT), 0);
    ExpectPeerGot(peer, first, accepted);
}

// A child forked while a ring is live maps none of it, and talks on its own
// client; the parent's ring carries on.
TEST_F(IpcRingPeers, AForkedChildMapsNoRingAndTheParentsRingCarriesOn)
{
    IPCMessageClient client(kSelf, false, false);
    client.Start();
    PeerProcess peer(kPeer);
    int posted = 0;
    BringOutboundRingUp(client, peer, posted);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(30);
        std::ifstream maps("/proc/self/maps");
        std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
        if (all.find("veltrosa-ring") != std::string::npos) {
            TestSupport::ExitChild(3);
        }
        IPCMessageClient own(kSelf + 5, false, false);
        std::string body = "child";
        TagIPCMessageItem item;
        item.dstModuleId = kPeer;
        item.srcModuleId = kSelf + 5;
        item.msgId = kPeerTexts;
        item.dataLen = static_cast<std::int32_t>(body.size());
        item.data = &body[0];
        TestSupport::ExitChild(own.PostIPCMessage(item) ? 0 : 4);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the child maps the ring; 4: its own post failed";
    EXPECT_EQ(TestSupport::FromHex(peer.NextItem(10s).hex), "child");
    const int first = posted;
    for (int i = 0; i < 500; ++i, ++posted) {
        ASSERT_TRUE(PostTo(client, posted));
    }
    ExpectPeerGot(peer, first, 500);
    EXPECT_EQ(client.LiveRings().outbound, 1u);
}

}  // namespace
}  // namespace IPCTest
