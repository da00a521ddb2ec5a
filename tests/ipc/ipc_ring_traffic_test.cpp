// Posts through the shared-memory ring between two processes over the real
// transport: the switch, the order between ring and socket, bodies in
// fragments, and the ring's end with its connection.
#include "IPCMessage.h"
#include "ipc_inbox.h"
#include "ipc_test_peer_process.h"
#include "ring/ring_capability.h"
#include "scoped_runtime_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace IPCTest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSelf = 0x9A0000;
constexpr int kPeer = 0x9B0000;
constexpr int kTexts = kSelf + 1;

class IpcRing : public ::testing::Test {
protected:
    TestSupport::ScopedRuntimeDir runtimeDir_;
};

// Makes the peer post `count` items from one thread (bodies: the index from
// first, then
// 'x' up to each size in turn); how many it posted.
int Burst(PeerProcess& peer, int first, int count, const std::string& sizes)
{
    std::ostringstream text;
    text << "burst " << kSelf << ' ' << kPeer << ' ' << kTexts << ' ' << first << ' ' << count << ' ' << sizes;
    peer.Command(text.str());
    const std::string line = peer.LineStarting("burst", std::chrono::seconds(30));
    return line.size() > 6 ? std::stoi(line.substr(6)) : -1;
}

// The peer's live rings, "outbound inbound".
std::string PeerRings(PeerProcess& peer)
{
    peer.Command("live");
    const std::string line = peer.LineStarting("live");
    return line.size() > 5 ? line.substr(5) : line;
}

// Waits (bounded) until the peer's posts to us go through a ring.
bool RingComesUp(PeerProcess& peer, IPCMessageClient& client)
{
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
        if (PeerRings(peer) == "1 0" && client.LiveRings().inbound == 1) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Checks that the inbox holds items first..first+count-1 in order, each body
// its index followed by 'x' up to at least its size.
void ExpectInOrder(Inbox& inbox, int first, int count)
{
    for (int n = first; n < first + count; ++n) {
        auto got = inbox.Next(std::chrono::seconds(10));
        ASSERT_TRUE(got.has_value()) << "item " << n << " was lost";
        const std::string index = std::to_string(n);
        ASSERT_EQ(got->bytes.substr(0, index.size()), index) << "item " << n << " out of order";
        EXPECT_EQ(got->bytes.find_first_not_of('x', index.size()), std::string::npos) << "item " << n;
        EXPECT_EQ(got->afterBody, 0) << "item " << n << ": the zero byte after the body";
    }
}

// Once a connection carried traffic both ends offer and take a ring, and the
// posts that follow go through it: small ones whole, large ones in
// fragments, around requests on the socket, all in the order of the one
// thread that posted them. A ring is up on both ends and stays with its
// connection.
TEST_F(IpcRing, APeersPostsGoThroughTheRingInOrderAroundItsRequests)
{
    PeerProcess peer(kPeer);
    peer.Command("rings 1");
    ASSERT_EQ(peer.LineStarting("rings"), "rings");
    Inbox inbox;
    IPCMessageClient client(kSelf, false, false);
    client.OfferRings(true);
    client.RegisterHandler(kTexts, inbox.Handler());
    client.RegisterRequestHandler(kSelf + 2, [](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
        reply = request;
        return true;
    });
    client.Start();

    ASSERT_EQ(Burst(peer, 0, 100, "16"), 100);
    ExpectInOrder(inbox, 0, 100);
    ASSERT_TRUE(RingComesUp(peer, client)) << "rings " << PeerRings(peer);

    // Sizes that go whole, that fill the ring, and that go in fragments.
    int posted = 100;
    for (int round = 0; round < 4; ++round) {
        const int count = 400;
        ASSERT_EQ(Burst(peer, posted, count, "16 300 4096 70000 16 1048576"), count);
        const std::string asked = "round " + std::to_string(round);
        EXPECT_EQ(peer.Ask(kSelf, kPeer, kSelf + 2, asked), ToHex(asked));
        ExpectInOrder(inbox, posted, count);
        posted += count;
    }
    EXPECT_EQ(PeerRings(peer), "1 0");
    EXPECT_EQ(client.LiveRings().inbound, 1u);
    peer.Quit();
}

// Bursts of posts as fast as a quick reader takes them, each on a new
// connection and each ending with nothing after it: every connection takes
// its ring up without another post. (Now and then the end of a hand-off's
// flush dropped the event of the peer's offer, and the connection stayed on
// the socket.)
TEST_F(IpcRing, EveryBurstThatFillsTheStreamTakesItsRingUpWithoutAnotherPost)
{
    constexpr int kRounds = 16;
    for (int round = 0; round < kRounds; ++round) {
        PeerProcess peer(kPeer);
        std::atomic<int> received{0};
        IPCMessageClient client(kSelf, false, false);
        client.RegisterHandler(kTexts, [&](TagIPCMessageItem&) { received.fetch_add(1, std::memory_order_relaxed); });
        client.Start();
        ASSERT_EQ(Burst(peer, 0, 3000, "4096"), 3000) << "round " << round;
        ASSERT_TRUE(RingComesUp(peer, client)) << "round " << round << ": rings " << PeerRings(peer);
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (received.load() < 3000 && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(received.load(), 3000) << "round " << round;
        peer.Quit();
    }
}

// Gates the calls of a handler: the n-th call waits until the test opened
// the gate for n calls (every wait bounded).
class Gate {
public:
    void Pass()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const int mine = entered_++;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return open_ > mine; });
    }
    bool AwaitEntered(int calls)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= calls; });
    }
    void OpenFor(int calls)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = calls;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    int open_ = 0;
};

// While it lives, the peer's delivery thread answers a request of another
// client of ours (mode "delay"), reading nothing else.
class PeerStall {
public:
    PeerStall(PeerProcess& peer, IPCMessageClient& asker, int askerId)
        : thread_([&asker, askerId, moduleId = peer.ModuleId()] {
              TagIPCMessageItem request = MakeItem(moduleId, askerId, moduleId + 1);
              TagIPCMessageItem reply;
              if (asker.SendIPCMessage(request, reply, 5000)) {
                  delete[] reply.data;
              }
          })
    {
        EXPECT_EQ(peer.LineStarting("item request", std::chrono::seconds(10)).rfind("item request", 0), 0u);
    }
    ~PeerStall() { thread_.join(); }
    PeerStall(const PeerStall&) = delete;
    PeerStall& operator=(const PeerStall&) = delete;

private:
    std::thread thread_;
};

// The peer's word read while the last post of a burst holds the
// connection's turn (the peer is slow to read it): the offer, so that our
// accept finds the turn taken, or the attach, so that our switch does. The
// delivery thread does not wait for the turn, and the post that held it
// sends what is due as it leaves, so that the ring comes up with no post
// after it.
TEST_F(IpcRing, APeersWordThatFindsTheLastPostOfABurstWritingIsAnsweredWithoutAnotherPost)
{
    constexpr int kAsker = kSelf + 0x100;
    constexpr int kPeerTexts = kPeer + 9;
    const struct {
        const char* word;
        bool attach;
    } cases[] = {{"the offer", false}, {"the attach", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        PeerProcess peer(kPeer);
        peer.SetMode("delay 400");
        Gate gate;
        IPCMessageClient client(kSelf, false, false);
        client.RegisterHandler(kTexts, [&](TagIPCMessageItem&) { gate.Pass(); });
        client.Start();
        struct OpenAtEnd {
            Gate& gate;
            ~OpenAtEnd() { gate.OpenFor(1000); }  // before the client goes: its delivery thread may wait there
        } openAtEnd{gate};
        IPCMessageClient asker(kAsker, false, false);
        asker.Start();
        const auto post = [&](const std::string& body) {
            TagIPCMessageItem item = MakeItem(kPeer, kSelf, kPeerTexts);
            item.dataLen = static_cast<std::int32_t>(body.size());
            item.data = const_cast<char*>(body.data());
            return client.PostIPCMessage(item);
        };
        const auto postRun = [&](int first, int count) {
            for (int n = first; n < first + count; ++n) {
                ASSERT_TRUE(post(std::to_string(n))) << n;
            }
        };
        const auto peerGot = [&](int first, int count) {
            for (int n = first; n < first + count; ++n) {
                ASSERT_EQ(TestSupport::FromHex(peer.NextItem(std::chrono::seconds(10)).hex), std::to_string(n));
            }
        };
        // Our delivery thread waits in the handler of a text of the peer's.
        const TagIPCMessageItem hold = MakeItem(kSelf, kPeer, kTexts);
        int held = 0;
        if (!c.attach) {
            // The offer our posts bring stays unread.
            ASSERT_TRUE(peer.Post(hold, "hold"));
            ASSERT_TRUE(gate.AwaitEntered(++held));
            ASSERT_NO_FATAL_FAILURE(postRun(0, 100));
            ASSERT_NO_FATAL_FAILURE(peerGot(0, 100));
        } else {
            // The offer comes while our delivery thread waits, with a text
            // behind it: once let go, it reads the offer and sends the accept
            // at once, then waits in the text's handler, and the attach stays
            // unread.
            // The posts before the one that brings the offer are read at once.
            constexpr int kBefore = static_cast<int>(VeltrosaIPC::Ring::kOfferAfterPosts) - 1;
            ASSERT_NO_FATAL_FAILURE(postRun(0, kBefore));
            ASSERT_NO_FATAL_FAILURE(peerGot(0, kBefore));
            {
                const PeerStall stall(peer, asker, kAsker);
                // Our delivery thread watches for the offer from the one that brings it on.
                ASSERT_NO_FATAL_FAILURE(postRun(kBefore, 100 - kBefore));
                ASSERT_TRUE(peer.Post(hold, "hold"));
                ASSERT_TRUE(gate.AwaitEntered(++held));
                ASSERT_TRUE(peer.Post(hold, "hold"));
            }
            ASSERT_NO_FATAL_FAILURE(peerGot(kBefore, 100 - kBefore));
            gate.OpenFor(1);
            ASSERT_TRUE(gate.AwaitEntered(++held));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // for the attach to come
        }

        // Our last post fills the stream and holds the turn until the peer
        // reads again; the peer's word is read meanwhile.
        bool lastPosted = false;
        {
            const PeerStall stall(peer, asker, kAsker);
            std::thread last([&] { lastPosted = post(std::string(2 << 20, 'z')); });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            gate.OpenFor(held);
            last.join();
        }
        ASSERT_TRUE(lastPosted);
        EXPECT_EQ(peer.NextItem(std::chrono::seconds(10)).fields.dataLen, 2 << 20);

        // No post after it. (The peer's own posts to us may have a ring too:
        // only its inbound one counts.)
        const auto until = Clock::now() + std::chrono::seconds(10);
        bool up = false;
        while (!up && Clock::now() < until) {
            const std::string peerRings = PeerRings(peer);
            up = client.LiveRings().outbound == 1 && peerRings.size() > 2 &&
                 peerRings.substr(peerRings.size() - 2) == " 1";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(up) << "the ring did not come up: ours " << client.LiveRings().outbound << ", the peer's "
                        << PeerRings(peer);
        ASSERT_NO_FATAL_FAILURE(postRun(100, 100));
        ASSERT_NO_FATAL_FAILURE(peerGot(100, 100));
        peer.Quit();
    }
}

// Two clients that post to each other as fast as they can, at once, each
// reading slower than the other writes: each delivery thread takes its
// peer's ring up while its own posting thread waits for that peer to read.
// No post is refused, none is lost (a delivery thread that waited for its
// connection's turn to send the accept or the switch stalled both for the
// post's whole deadline, and posts failed).
TEST_F(IpcRing, TwoClientsPostingToEachOtherAtOnceTakeTheirRingsUpAndLoseNothing)
{
    constexpr int kOther = kPeer + 0x100;
    constexpr int kCount = 40000;
    struct Side {
        std::unique_ptr<IPCMessageClient> client;
        std::atomic<int> received{0};
        int refused = 0;
    };
    Side sides[2];
    const int ids[2] = {kSelf, kOther};
    for (int i = 0; i < 2; ++i) {
        sides[i].client = std::make_unique<IPCMessageClient>(ids[i], false, false);
        // A reader slower than its writer, so that streams and rings fill.
        sides[i].client->RegisterHandler(ids[i] + 1, [&, i](TagIPCMessageItem&) {
            if (++sides[i].received % 64 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        sides[i].client->Start();
    }
    std::thread posters[2];
    for (int i = 0; i < 2; ++i) {
        posters[i] = std::thread([&, i] {
            std::string body(256, 'b');
            TagIPCMessageItem item;
            item.dstModuleId = ids[1 - i];
            item.srcModuleId = ids[i];
            item.msgId = ids[1 - i] + 1;
            item.dataLen = static_cast<std::int32_t>(body.size());
            item.data = &body[0];
            for (int n = 0; n < kCount; ++n) {
                sides[i].refused += sides[i].client->PostIPCMessage(item) ? 0 : 1;
            }
        });
    }
    for (auto& poster : posters) {
        poster.join();
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(sides[i].refused, 0) << "side " << i;
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (sides[1 - i].received.load() < kCount - sides[i].refused && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(sides[1 - i].received.load(), kCount - sides[i].refused) << "side " << i << "'s posts";
    }
}

}  // namespace
}  // namespace IPCTest
