// IPCMessageClient against a peer in another process, over the real transport:
// posts and requests in both directions, wait limits, concurrency, and calls
// made from inside handlers.
#include "IPCMessage.h"
#include "frame.h"
#include "ipc_inbox.h"
#include "ipc_test_peer_process.h"
#include "scoped_runtime_dir.h"
#include "transport.h"
#include "write_all.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace IPCTest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSelf = 0x960000;
constexpr int kPeer = 0x970000;
constexpr int kPeerRequestId = kPeer + 1;  // the peer answers requests for this ID

struct BodyCase {
    const char* name;
    std::string bytes;
};

const BodyCase kBodies[] = {
    {"text", "hello"},
    {"zero bytes inside", std::string("\0a\0b\0", 5)},
    {"one zero byte", std::string(1, '\0')},
    {"empty", ""},
    {"all byte values",
     [] {
         std::string all;
         for (int i = 0; i < 256; ++i) {
             all += static_cast<char>(i);
         }
         return all;
     }()},
};

// Distinct values in every field, edge values included.
TagIPCMessageItem UnusualFields(int dst, int src, int msgId, int variant)
{
    TagIPCMessageItem item;
    item.dstModuleId = dst;
    item.srcModuleId = src;
    item.msgId = msgId;
    item.syncMsgId = variant % 2 == 0 ? INT_MIN : 0x860001;
    item.reserved = variant % 2 == 0 ? INT_MAX : -1;
    item.tickCount = variant % 2 == 0 ? UINT32_MAX : 123456789u;
    item.itemFlag = static_cast<std::uint8_t>(variant % 2 == 0 ? 255 : 1);
    return item;
}

// A connection of our own to a module's endpoint, as a peer would make it.
VeltrosaIPC::StreamPtr ConnectByHand(int moduleId)
{
    VeltrosaIPC::ConnectError error = VeltrosaIPC::ConnectError::Failed;
    return VeltrosaIPC::ConnectEndpoint(moduleId, Clock::now() + std::chrono::seconds(5), error);
}

// Writes one frame (its header, then body unless empty) by hand.
VeltrosaIPC::IoStatus WriteFrame(VeltrosaIPC::Stream& stream, VeltrosaIPC::FrameKind kind, std::uint64_t correlationId,
                                 TagIPCMessageItem item, const std::string& body, std::chrono::seconds limit)
{
    item.dataLen = static_cast<std::int32_t>(body.size());
    unsigned char header[VeltrosaIPC::kFrameHeaderSize];
    VeltrosaIPC::EncodeFrameHeader(kind, correlationId, item, header);
    const VeltrosaIPC::ConstBuffer parts[2] = {{header, sizeof header}, {body.data(), body.size()}};
    return VeltrosaIPC::WriteAll(stream, parts, body.empty() ? 1 : 2, Clock::now() + limit);
}

class IpcExchange : public ::testing::Test {
protected:
    TestSupport::ScopedRuntimeDir runtimeDir_;
};

TEST_F(IpcExchange, PostsCarryEveryFieldAndByteInBothDirections)
{
    PeerProcess peer(kPeer);
    Inbox inbox;
    IPCMessageClient client(kSelf, false, false);
    client.RegisterHandler(kSelf + 1, inbox.Handler());
    client.Start();

    int variant = 0;
    for (const BodyCase& body : kBodies) {
        SCOPED_TRACE(body.name);
        ++variant;
        // Ours to the peer.
        TagIPCMessageItem out = UnusualFields(kPeer, kSelf, kPeer + 7, variant);
        std::string copy = body.bytes;
        out.dataLen = static_cast<std::int32_t>(copy.size());
        out.data = copy.empty() ? nullptr : &copy[0];
        ASSERT_TRUE(client.PostIPCMessage(out));
        copy.assign(copy.size(), 'X');  // the post must not depend on the body afterwards
        PeerItem seen = peer.NextItem();
        EXPECT_EQ(seen.kind, "post");
        ExpectSameFields(seen.fields, out);
        EXPECT_EQ(seen.hex, ToHex(body.bytes));

        // The peer's to us.
        TagIPCMessageItem in = UnusualFields(kSelf, kPeer, kSelf + 1, variant + 1);
        in.dataLen = static_cast<std::int32_t>(body.bytes.size());
        ASSERT_TRUE(peer.Post(in, body.bytes));
        auto got = inbox.Next();
        ASSERT_TRUE(got.has_value());
        ExpectSameFields(got->fields, in);
        EXPECT_EQ(got->bytes, body.bytes);
        EXPECT_EQ(got->fields.data == nullptr, body.bytes.empty());
        EXPECT_EQ(got->afterBody, body.bytes.empty() ? -1 : 0);  // a C string in place
    }
    peer.Quit();
}

// The library adds the terminator: the peer sees the text and one zero byte,
// counted in dataLen, as if the caller had copied the text to terminate it.
TEST_F(IpcExchange, TerminatedPostSendsTheTextAndOneZeroByteAfterIt)
{
    PeerProcess peer(kPeer);
    IPCMessageClient client(kSelf, false, false);
    client.Start();
    int variant = 0;
    for (const BodyCase& body : kBodies) {
        SCOPED_TRACE(body.name);
        for (bool nullWhenEmpty : {false, true}) {
            TagIPCMessageItem out = UnusualFields(kPeer, kSelf, kPeer + 7, ++variant);
            std::string text = body.bytes + "Z";  // a byte after the text that must not go out
            out.dataLen = static_cast<std::int32_t>(body.bytes.size() + 1);
            out.data = body.bytes.empty() && nullWhenEmpty ? nullptr : &text[0];
            ASSERT_TRUE(client.PostIPCMessageTerminated(out));
            PeerItem seen = peer.NextItem();
            EXPECT_EQ(seen.kind, "post");
            ExpectSameFields(seen.fields, out);
            EXPECT_EQ(seen.hex, ToHex(body.bytes) + "00");
        }
    }
    // Nothing of the text to send, not even room for the terminator.
    char byte = 'x';
    for (std::int32_t dataLen : {0, -1, 64 * 1024 * 1024 + 1}) {
        SCOPED_TRACE(dataLen);
        TagIPCMessageItem item = MakeItem(kPeer, kSelf, kPeer + 7);
        item.dataLen = dataLen;
        item.data = &byte;
        EXPECT_FALSE(client.PostIPCMessageTerminated(item));
    }
    TagIPCMessageItem textMissing = MakeItem(kPeer, kSelf, kPeer + 7);
    textMissing.dataLen = 2;
    EXPECT_FALSE(client.PostIPCMessageTerminated(textMissing));
    // None of those went out: the next item the peer sees is this one.
    ASSERT_TRUE(client.PostIPCMessage(MakeItem(kPeer, kSelf, kPeer + 3)));
    EXPECT_EQ(peer.NextItem().fields.msgId, kPeer + 3);
}

TEST_F(IpcExchange, RequestGetsItsReplyWithEveryField)
{
    PeerProcess peer(kPeer);
    IPCMessageClient client(kSelf, false, false);
    client.Start();
    int variant = 0;
    for (const BodyCase& body : kBodies) {
        SCOPED_TRACE(body.name);
        TagIPCMessageItem request = UnusualFields(kPeer, kSelf, kPeerRequestId, ++variant);
        std::string copy = body.bytes;
        request.dataLen = static_cast<std::int32_t>(copy.size());
        request.data = copy.empty() ? nullptr : &copy[0];
        TagIPCMessageItem reply;
        ASSERT_TRUE(client.SendIPCMessage(request, reply, 5000));

        TagIPCMessageItem expected = request;  // the peer echoes, swapping the two module IDs
        expected.dstModuleId = kSelf;
        expected.srcModuleId = kPeer;
        ExpectSameFields(reply, expected);
        // Every answer has a buffer, an empty one too: it is not "no answer".
        ASSERT_NE(reply.data, nullptr);
        EXPECT_EQ(std::string(reply.data, static_cast<std::size_t>(reply.dataLen)), body.bytes);
        delete[] reply.data;

        PeerItem seen = peer.NextItem();
        EXPECT_EQ(seen.kind, "request");
        ExpectSameFields(seen.fields, request);
        EXPECT_EQ(seen.hex, ToHex(body.bytes));
    }
    peer.Quit();
}

TEST_F(IpcExchange, LargeBodyMakesTheRoundTrip)
{
    PeerProcess peer(kPeer);
    IPCMessageClient client(kSelf, false, false);
    client.Start();
    std::string body(6 * 1024 * 1024 + 13, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>(i * 7919 >> 3);
    }
    TagIPCMessageItem request = MakeItem(kPeer, kSelf, kPeerRequestId);
    request.dataLen = static_cast<std::int32_t>(body.size());
    request.data = &body[0];
    TagIPCMessageItem reply;
    ASSERT_TRUE(client.SendIPCMessage(request, reply, 20000));
    ASSERT_EQ(reply.dataLen, request.dataLen);
    EXPECT_TRUE(std::string(reply.data, static_cast<std::size_t>(reply.dataLen)) == body);
    delete[] reply.data;
}

TEST_F(IpcExchange, SilentPeerRunsOutTheWaitLimitAndLeavesTheReplyAlone)
{
    PeerProcess peer(kPeer);
    peer.SetMode("silent");
    IPCMessageClient client(kSelf, false, false);
    client.Start();
    TagIPCMessageItem request = MakeItem(kPeer, kSelf, kPeerRequestId);
    TagIPCMessageItem reply;
    reply.msgId = 4242;
    char sentinel = 0;
    reply.data = &sentinel;
    reply.dataLen = 77;

    const auto start = Clock::now();
    EXPECT_FALSE(client.SendIPCMessage(request, reply, 300));
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    EXPECT_EQ(reply.msgId, 4242);
    EXPECT_EQ(reply.data, &sentinel);
    EXPECT_EQ(reply.dataLen, 77);
    EXPECT_EQ(peer.NextItem().kind, "request");  // it did arrive
}

TEST_F(IpcExchange, LateReplyIsNotTakenForTheNextRequest)
{
    PeerProcess peer(kPeer);
    peer.SetMode("delay 600");
    IPCMessageClient client(kSelf, false, false);
    client.Start();

    std::string first = "first";
    TagIPCMessageItem request = MakeItem(kPeer, kSelf, kPeerRequestId);
    request.dataLen = static_cast<std::int32_t>(first.size());
    request.data = &first[0];
    TagIPCMessageItem reply;
    EXPECT_FALSE(client.SendIPCMessage(request, reply, 200));

    // The answer to "first" is still to come when "second" goes out on the
    // same connection.
    peer.SetMode("echo");
    std::string second = "second";
    request.dataLen = static_cast<std::int32_t>(second.size());
    request.data = &second[0];
    ASSERT_TRUE(client.SendIPCMessage(request, reply, 5000));
    EXPECT_EQ(std::string(reply.data, static_cast<std::size_t>(reply.dataLen)), "second");
    delete[] reply.data;
}

// The first caller reads for both and gives up; the second takes over the
// reading, skips the first one's late answer and gets its own.
TEST_F(IpcExchange, WaiterThatGivesUpHandsTheReadingOn)
{
    PeerProcess peer(kPeer);
    peer.SetMode("delay 300");
    IPCMessageClient client(kSelf, false, false);
    client.Start();
    auto ask = [&](std::string body, unsigned waitMs, std::string& answer) {
        TagIPCMessageItem request = MakeItem(kPeer, kSelf, kPeerRequestId);
        request.dataLen = static_cast<std::int32_t>(body.size());
        request.data = &body[0];
        TagIPCMessageItem reply;
        const bool ok = client.SendIPCMessage(request, reply, waitMs);
        if (ok) {
            answer.assign(reply.data, static_cast<std::size_t>(reply.dataLen));
            delete[] reply.data;
        }
        return ok;
    };
    std::string first;
    std::string second;
    bool firstOk = true;
    bool secondOk = false;
    std::thread impatient([&] { firstOk = ask("impatient", 100, first); });
    std::this_thread::sleep_for(20ms);
    std::thread patient([&] { secondOk = ask("patient", 5000, second); });
    impatient.join();
    patient.join();
    EXPECT_FALSE(firstOk);
    EXPECT_TRUE(secondOk);
    EXPECT_EQ(second, "patient");
}

TEST_F(IpcExchange, ConcurrentRequestsAndPostsEachGetTheirOwnAnswerInOrder)
{
    PeerProcess peer(kPeer);
    IPCMessageClient client(kSelf, false, false);
    client.Start();
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::atomic<int> wrongReplies{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kRounds; ++n) {
                std::string body = "r" + std::to_string(t) + "-" + std::to_string(n);
                TagIPCMessageItem request = MakeItem(kPeer, kSelf, kPeerRequestId);
                request.dataLen = static_cast<std::int32_t>(body.size());
                request.data = &body[0];
                TagIPCMessageItem reply;
                if (!client.SendIPCMessage(request, reply, 10000)) {
                    ++failures;
                    continue;
                }
                if (std::string(reply.data, static_cast<std::size_t>(reply.dataLen)) != body) {
                    ++wrongReplies;
                }
                delete[] reply.data;

                std::string text = std::to_string(t) + " " + std::to_string(n);
                TagIPCMessageItem item = MakeItem(kPeer, kSelf, kPeer + 9);
                item.dataLen = static_cast<std::int32_t>(text.size());
                item.data = &text[0];
                if (!client.PostIPCMessage(item)) {
                    ++failures;
                }
            }
        });
    }
    // Read the peer's report while the threads run, so its output never blocks.
    std::map<int, int> nextPost;  // thread -> next expected round
    int requests = 0;
    int posts = 0;
    bool inOrder = true;
    while (requests + posts < 2 * kThreads * kRounds) {
        PeerItem seen = peer.Item(10s);
        if (seen.kind.empty()) {
            break;
        }
        if (seen.kind == "request") {
            ++requests;
            continue;
        }
        ++posts;
        std::string text;
        for (std::size_t i = 0; i + 1 < seen.hex.size(); i += 2) {
            text += static_cast<char>(std::stoi(seen.hex.substr(i, 2), nullptr, 16));
        }
        const int t = std::stoi(text.substr(0, text.find(' ')));
        const int n = std::stoi(text.substr(text.find(' ') + 1));
        inOrder = inOrder && nextPost[t] == n;
        nextPost[t] = n + 1;
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(wrongReplies.load(), 0);
    EXPECT_EQ(requests, kThreads * kRounds);
    EXPECT_EQ(posts, kThreads * kRounds);
    EXPECT_TRUE(inOrder) << "one thread's posts arrived out of order";
}

// Eight threads post at once and the client goes right after the last post
// returned: every post reaches the peer, each thread's in the order it posted
// them (those still queued are sent by the destructor).
TEST_F(IpcExchange, PostsOfManyThreadsArriveInOrderWhenTheClientGoesRightAfter)
{
    PeerProcess peer(kPeer);
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::map<int, int> nextPost;  // thread -> next expected round
    int posts = 0;
    bool inOrder = true;
    // The peer reports every item on a line: read them meanwhile, so that its
    // output never stops it from reading ours.
    std::thread reader([&] {
        while (posts < kThreads * kRounds + 1) {
            PeerItem seen = peer.Item(10s);
            if (seen.kind != "post") {
                break;
            }
            std::string text;
            for (std::size_t i = 0; i + 1 < seen.hex.size(); i += 2) {
                text += static_cast<char>(std::stoi(seen.hex.substr(i, 2), nullptr, 16));
            }
            const int t = std::stoi(text.substr(0, text.find(' ')));
            const int n = std::stoi(text.substr(text.find(' ') + 1));
            inOrder = inOrder && nextPost[t] == n;
            nextPost[t] = n + 1;
            ++posts;
        }
    });
    std::atomic<int> refused{0};
    {
        IPCMessageClient client(kSelf, false, false);
        client.Start();
        TagIPCMessageItem first = MakeItem(kPeer, kSelf, kPeer + 9);
        std::string hello = "-1 0";
        first.dataLen = static_cast<std::int32_t>(hello.size());
        first.data = &hello[0];
        EXPECT_TRUE(client.PostIPCMessage(first));  // one connection for all
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int n = 0; n < kRounds; ++n) {
                    std::string text = std::to_string(t) + " " + std::to_string(n);
                    TagIPCMessageItem item = MakeItem(kPeer, kSelf, kPeer + 9);
                    item.dataLen = static_cast<std::int32_t>(text.size());
                    item.data = &text[0];
                    refused += client.PostIPCMessage(item) ? 0 : 1;
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    reader.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(posts, kThreads * kRounds + 1);
    EXPECT_TRUE(inOrder) << "one thread's posts arrived out of order";
    EXPECT_EQ(nextPost.size(), static_cast<std::size_t>(kThreads + 1));
}

// Items a peer sends between the construction and the binding of the handlers
// wait for Start and then all arrive, in order; the client's own posts and
// requests work before it.
TEST_F(IpcExchange, ItemsSentBeforeStartWaitForItAndArriveInOrder)
{
    PeerProcess peer(kPeer);
    IPCMessageClient client(kSelf, false, false);
    constexpr int kItems = 40;
    for (int n = 0; n < kItems; ++n) {
        ASSERT_TRUE(peer.Post(MakeItem(kSelf, kPeer, kSelf + 1 + n % 2), std::to_string(n)));
    }
    ASSERT_TRUE(client.PostIPCMessage(MakeItem(kPeer, kSelf, kPeer + 7)));
    EXPECT_EQ(peer.NextItem().fields.msgId, kPeer + 7);
    TagIPCMessageItem request = MakeItem(kPeer, kSelf, kPeerRequestId);
    TagIPCMessageItem reply;
    ASSERT_TRUE(client.SendIPCMessage(request, reply, 5000));
    delete[] reply.data;
    // Time for a client that delivers before Start to have read and dropped them.
    std::this_thread::sleep_for(200ms);

    Inbox odd;
    Inbox even;
    client.RegisterHandler(kSelf + 1, even.Handler());
    client.RegisterHandler(kSelf + 2, odd.Handler());
    client.Start();
    client.Start();  // once is enough; a second call changes nothing
    for (int n = 0; n < kItems; ++n) {
        auto got = (n % 2 == 0 ? even : odd).Next();
        ASSERT_TRUE(got.has_value()) << "item " << n << " was lost";
        EXPECT_EQ(got->bytes, std::to_string(n));
    }
    ASSERT_TRUE(peer.Post(MakeItem(kSelf, kPeer, kSelf + 1), "after"));
    auto after = even.Next();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->bytes, "after");
    EXPECT_EQ(even.Count() + odd.Count(), kItems + 1);
}

// A client never started goes at once, whatever peers sent it, and leaves its
// endpoint free; nothing of it reaches the next client there.
TEST_F(IpcExchange, ClientNeverStartedIsDestroyedAtOnceAndFreesItsEndpoint)
{
    PeerProcess peer(kPeer);
    for (int round = 0; round < 3; ++round) {
        auto unstarted = std::make_unique<IPCMessageClient>(kSelf, false, false);
        std::atomic<bool> called{false};
        unstarted->RegisterHandler(kSelf + 1, [&called](TagIPCMessageItem&) { called = true; });
        ASSERT_TRUE(peer.Post(MakeItem(kSelf, kPeer, kSelf + 1), "unread"));
        unstarted.reset();
        EXPECT_FALSE(called);
    }
    Inbox inbox;
    IPCMessageClient client(kSelf, false, false);
    client.RegisterHandler(kSelf + 1, inbox.Handler());
    client.Start();
    ASSERT_TRUE(peer.Post(MakeItem(kSelf, kPeer, kSelf + 1), "fresh"));
    auto got = inbox.Next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, "fresh");
    EXPECT_FALSE(inbox.Next(300ms).has_value());
}

TEST_F(IpcExchange, HandlerCanMakeARequest)
{
    PeerProcess peer(kPeer);
    IPCMessageClient client(kSelf, false, false);
    std::atomic<int> outcome{0};  // 0 pending, 1 right answer, 2 wrong or none
    client.RegisterHandler(kSelf + 2, [&](TagIPCMessageItem&) {
        std::string body = "from the handler";
        TagIPCMessageItem request = MakeItem(kPeer, kSelf, kPeerRequestId);
        request.dataLen = static_cast<std::int32_t>(body.size());
        request.data = &body[0];
        TagIPCMessageItem reply;
        bool ok = client.SendIPCMessage(request, reply, 5000);
        ok = ok && std::string(reply.data, static_cast<std::size_t>(reply.dataLen)) == body;
        delete[] reply.data;
        outcome = ok ? 1 : 2;
    });
    client.Start();
    ASSERT_TRUE(peer.Post(MakeItem(kSelf, kPeer, kSelf + 2), ""));
    const auto until = Clock::now() + 10s;
    while (outcome == 0 && Clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(outcome.load(), 1);
}

TEST_F(IpcExchange, DestructorFromInsideAHandlerStopsDelivery)
{
    PeerProcess peer(kPeer);
    auto client = std::make_unique<IPCMessageClient>(kSelf, false, false);
    std::atomic<int> calls{0};
    std::atomic<bool> destroyed{false};
    std::mutex clientMutex;
    client->RegisterHandler(kSelf + 1, [&](TagIPCMessageItem&) {
        ++calls;
        std::unique_ptr<IPCMessageClient> doomed;
        {
            std::lock_guard<std::mutex> lock(clientMutex);
            doomed = std::move(client);
        }
        doomed.reset();  // ~IPCMessageClient on its own delivery thread
        destroyed = true;
    });
    client->Start();
    // Two items in quick succession: the second must never reach the handler.
    ASSERT_TRUE(peer.Post(MakeItem(kSelf, kPeer, kSelf + 1), "one"));
    peer.Post(MakeItem(kSelf, kPeer, kSelf + 1), "two");
    const auto until = Clock::now() + 10s;
    while (!destroyed && Clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(destroyed.load());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls.load(), 1);

    // The endpoint went with the client: nobody listens, and it can be taken again.
    EXPECT_FALSE(peer.Post(MakeItem(kSelf, kPeer, kSelf + 1), "three"));
    Inbox inbox;
    IPCMessageClient again(kSelf, false, false);
    again.RegisterHandler(kSelf + 1, inbox.Handler());
    again.Start();
    ASSERT_TRUE(peer.Post(MakeItem(kSelf, kPeer, kSelf + 1), "four"));
    auto got = inbox.Next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, "four");
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(IpcExchange, SecondLiveListenerIsRefused)
{
    PeerProcess peer(kPeer);
    // Another process on the peer's module ID.
    PeerProcess rival(kPeer, false);
    EXPECT_EQ(rival.Line(10s).value_or("").rfind("error ", 0), 0u);
    EXPECT_EQ(rival.Child().Wait(10s).value_or(-1000), 2);
    // This process, on the peer's ID and twice on its own.
    EXPECT_THROW(IPCMessageClient(kPeer, false, false), std::system_error);
    {
        IPCMessageClient first(kSelf, false, false);
        first.Start();
        EXPECT_THROW(IPCMessageClient(kSelf, false, false), std::system_error);
    }
    IPCMessageClient afterwards(kSelf, false, false);  // free again once the first is gone
    afterwards.Start();
    // The refused attempts left the live listener working.
    TagIPCMessageItem request = MakeItem(kPeer, kSelf, kPeerRequestId);
    TagIPCMessageItem reply;
    EXPECT_TRUE(afterwards.SendIPCMessage(request, reply, 5000));
    delete[] reply.data;
}

TEST_F(IpcExchange, PeerRestartIsBridgedByOneReconnect)
{
    IPCMessageClient client(kSelf, false, false);
    client.Start();
    TagIPCMessageItem item = MakeItem(kPeer, kSelf, kPeer + 5);
    {
        PeerProcess peer(kPeer);
        ASSERT_TRUE(client.PostIPCMessage(item));
        EXPECT_EQ(peer.NextItem().kind, "post");
        peer.Quit();
    }
    EXPECT_FALSE(client.PostIPCMessage(item));  // nobody there
    PeerProcess restarted(kPeer);
    EXPECT_TRUE(client.PostIPCMessage(item));
    EXPECT_EQ(restarted.NextItem().kind, "post");
    TagIPCMessageItem request = MakeItem(kPeer, kSelf, kPeerRequestId);
    TagIPCMessageItem reply;
    EXPECT_TRUE(client.SendIPCMessage(request, reply, 5000));
    delete[] reply.data;
}

// The cached connection of a peer that restarted is found broken by the next
// call itself, which then gets through on a new one: a request as well as a post.
TEST_F(IpcExchange, CachedConnectionToARestartedPeerIsReplacedWithinTheCall)
{
    IPCMessageClient client(kSelf, false, false);
    client.Start();
    TagIPCMessageItem request = MakeItem(kPeer, kSelf, kPeerRequestId);
    TagIPCMessageItem item = MakeItem(kPeer, kSelf, kPeer + 5);
    for (bool asRequest : {true, false}) {
        SCOPED_TRACE(asRequest ? "request" : "post");
        {
            PeerProcess peer(kPeer);
            TagIPCMessageItem reply;
            ASSERT_TRUE(client.SendIPCMessage(request, reply, 5000));  // cached from here on
            delete[] reply.data;
            EXPECT_EQ(peer.NextItem().kind, "request");
            peer.Quit();
        }
        PeerProcess restarted(kPeer);
        if (asRequest) {
            TagIPCMessageItem reply;
            EXPECT_TRUE(client.SendIPCMessage(request, reply, 5000));
            EXPECT_EQ(reply.srcModuleId, kPeer);
            delete[] reply.data;
            EXPECT_EQ(restarted.NextItem().kind, "request");
        } else {
            EXPECT_TRUE(client.PostIPCMessage(item));
            EXPECT_EQ(restarted.NextItem().kind, "post");
        }
        restarted.Quit();
    }
}

// Clients destroyed again and again while another one keeps posting and
// asking: no handler runs once a destructor has returned, every request gets
// an answer or a false, and nothing hangs.
TEST_F(IpcExchange, DestructorDuringInboundTrafficLeavesNoHandlerRunning)
{
    IPCMessageClient sender(kPeer, false, false);
    sender.Start();
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> traffic;
    for (int t = 0; t < 3; ++t) {
        traffic.emplace_back([&, t] {
            while (!stop) {
                TagIPCMessageItem item = MakeItem(kSelf, kPeer, t == 2 ? kSelf + 2 : kSelf + 1);
                if (t == 2) {
                    TagIPCMessageItem reply;
                    if (sender.SendIPCMessage(item, reply, 200)) {
                        ++answered;
                        delete[] reply.data;
                    }
                } else {
                    sender.PostIPCMessage(item);
                }
            }
        });
    }
    std::atomic<bool> gone{false};
    std::atomic<int> late{0};
    std::atomic<int> handled{0};
    // Rounds go on past 30 until traffic has reached a client (a slow thread
    // start, as under Wine, can make a short-lived client miss it).
    for (int round = 0; round < 30 || ((handled == 0 || answered == 0) && round < 300); ++round) {
        gone = false;
        auto client = std::make_unique<IPCMessageClient>(kSelf, false, false);
        client->RegisterHandler(kSelf + 1, [&](TagIPCMessageItem&) {
            late += gone ? 1 : 0;
            ++handled;
        });
        client->RegisterRequestHandler(kSelf + 2, [&](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
            late += gone ? 1 : 0;
            reply = request;
            return true;
        });
        client->Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 == 0 ? 0 : 5));
        client.reset();
        gone = true;
    }
    stop = true;
    for (auto& thread : traffic) {
        thread.join();
    }
    EXPECT_EQ(late.load(), 0);
    EXPECT_GT(handled.load(), 0);
    EXPECT_GT(answered.load(), 0);
}

// Which handler an item reaches (both clients in this process, over the real
// transport): request handler, then message handler, then fallback.
TEST_F(IpcExchange, ItemsReachTheirHandlerAndOnlyBoundRequestsAreAnswered)
{
    IPCMessageClient sender(kSelf, false, false);
    sender.Start();
    IPCMessageClient receiver(kPeer, false, false);
    std::mutex mutex;
    std::vector<std::string> calls;
    auto record = [&](const char* who) {
        return [&, who](TagIPCMessageItem& item) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(std::string(who) + " " + std::to_string(item.msgId - kPeer));
        };
    };
    receiver.RegisterRequestHandler(kPeer + 1, [&](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
        record("answer")(request);
        reply = request;
        return true;
    });
    receiver.RegisterHandler(kPeer + 2, record("stale"));
    receiver.RegisterHandler(kPeer + 2, record("handler"));  // replaces the first
    receiver.RegisterHandler(kPeer + 4, [](TagIPCMessageItem&) { throw std::runtime_error("handler fault"); });
    receiver.Start();

    struct Case {
        const char* name;
        int index;  // msgId = kPeer + index
        bool request;
        bool answered;
        std::vector<std::string> expected;  // calls, fallback bound or not
    };
    const Case cases[] = {
        {"request with a request handler", 1, true, true, {"answer 1"}},
        {"request with a message handler only", 2, true, false, {"handler 2"}},
        {"request with no handler", 3, true, false, {"fallback 3"}},
        {"post where only a request handler is bound", 1, false, false, {"fallback 1"}},
        {"post with a message handler", 2, false, false, {"handler 2"}},
        {"post with a throwing handler", 4, false, false, {}},
        {"post with no handler", 3, false, false, {"fallback 3"}},
    };
    for (bool withFallback : {true, false}) {
        receiver.SetFallbackHandler(withFallback ? IPCMessageClient::Handler(record("fallback"))
                                                 : IPCMessageClient::Handler());
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (withFallback ? ", fallback bound" : ", no fallback"));
            {
                std::lock_guard<std::mutex> lock(mutex);
                calls.clear();
            }
            TagIPCMessageItem item = MakeItem(kPeer, kSelf, kPeer + c.index);
            if (c.request) {
                TagIPCMessageItem reply;
                EXPECT_EQ(sender.SendIPCMessage(item, reply, c.answered ? 5000 : 200), c.answered);
                EXPECT_EQ(reply.msgId, c.answered ? kPeer + c.index : -1);
                delete[] reply.data;
            } else {
                ASSERT_TRUE(sender.PostIPCMessage(item));
            }
            // On the same connection, this answer comes only after all that went before.
            TagIPCMessageItem marker = MakeItem(kPeer, kSelf, kPeer + 1);
            TagIPCMessageItem reply;
            ASSERT_TRUE(sender.SendIPCMessage(marker, reply, 5000));
            delete[] reply.data;
            std::vector<std::string> expected = c.expected;
            if (!withFallback && !expected.empty() && expected[0].rfind("fallback", 0) == 0) {
                expected.clear();  // dropped
            }
            expected.push_back("answer 1");
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(calls, expected);
        }
    }
}

TEST_F(IpcExchange, RefusedItemsAndMissingEndpointsGiveFalse)
{
    PeerProcess peer(kPeer);
    IPCMessageClient client(kSelf, false, false);
    client.Start();
    char byte = 'x';
    struct Case {
        const char* name;
        int dst;
        std::int32_t dataLen;
        char* data;
    };
    const Case cases[] = {
        {"nobody listens", 0xA00000, 1, &byte},
        {"negative dataLen", kPeer, -1, &byte},
        {"null data with a length", kPeer, 4, nullptr},
        {"body above the maximum", kPeer, 64 * 1024 * 1024 + 1, &byte},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TagIPCMessageItem item = MakeItem(c.dst, kSelf, c.dst == kPeer ? kPeerRequestId : c.dst + 1);
        item.dataLen = c.dataLen;
        item.data = c.data;
        EXPECT_FALSE(client.PostIPCMessage(item));
        TagIPCMessageItem reply;
        reply.msgId = 99;
        const auto start = Clock::now();
        EXPECT_FALSE(client.SendIPCMessage(item, reply, 3000));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << "failed only after the wait limit";
        EXPECT_EQ(reply.msgId, 99);
        EXPECT_EQ(reply.data, nullptr);
    }
    // None of it reached the peer, and the client still works.
    TagIPCMessageItem item = MakeItem(kPeer, kSelf, kPeer + 3);
    ASSERT_TRUE(client.PostIPCMessage(item));
    EXPECT_EQ(peer.NextItem().fields.msgId, kPeer + 3);
}

// Eight requesters that never read their answers, each far larger than a
// connection holds: the answers wait in their connections' queues, and a post
// of another peer is delivered meanwhile instead of after them.
TEST_F(IpcExchange, RequestersThatNeverReadTheirAnswersHoldUpNobody)
{
    static std::string answer(1024 * 1024, 'a');
    Inbox inbox;
    IPCMessageClient client(kSelf, false, false);
    client.RegisterRequestHandler(kSelf + 1, [](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
        reply = request;
        reply.dataLen = static_cast<std::int32_t>(answer.size());
        reply.data = &answer[0];
        return true;
    });
    client.RegisterHandler(kSelf + 2, inbox.Handler());
    client.Start();

    std::vector<VeltrosaIPC::StreamPtr> requesters;
    for (int i = 0; i < 8; ++i) {
        requesters.push_back(ConnectByHand(kSelf));
        ASSERT_TRUE(requesters.back());
        ASSERT_EQ(WriteFrame(*requesters.back(), VeltrosaIPC::FrameKind::Request, static_cast<std::uint64_t>(i + 1),
                             MakeItem(kSelf, kPeer, kSelf + 1), "", std::chrono::seconds(5)),
                  VeltrosaIPC::IoStatus::Ok);
    }
    PeerProcess peer(kPeer);
    ASSERT_TRUE(peer.Post(MakeItem(kSelf, kPeer, kSelf + 2), "meanwhile"));
    // Before, each answer held delivery for its one-second write limit.
    auto got = inbox.Next(std::chrono::seconds(3));
    ASSERT_TRUE(got.has_value()) << "delivery waited for the requesters that do not read";
    EXPECT_EQ(got->bytes, "meanwhile");
    peer.Quit();
}

// Beyond its connection limit a client closes the connections that never
// sent a whole item, oldest first, and keeps the one a peer talks on.
TEST_F(IpcExchange, ConnectionsBeyondTheLimitCloseTheIdleOnes)
{
    Inbox inbox;
    IPCMessageClient client(kSelf, false, false);
    client.SetInboundLimits(4, 1024 * 1024);
    client.RegisterHandler(kSelf + 1, inbox.Handler());
    client.Start();
    PeerProcess peer(kPeer);
    ASSERT_TRUE(peer.Post(MakeItem(kSelf, kPeer, kSelf + 1), "first"));
    ASSERT_TRUE(inbox.Next().has_value());

    std::vector<VeltrosaIPC::StreamPtr> idle;
    for (int i = 0; i < 10; ++i) {
        idle.push_back(ConnectByHand(kSelf));
        ASSERT_TRUE(idle.back());
        // Each connection is accepted before the next one comes.
        ASSERT_TRUE(peer.Post(MakeItem(kSelf, kPeer, kSelf + 1), "between " + std::to_string(i)));
        auto got = inbox.Next();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->bytes, "between " + std::to_string(i));
    }
    // The peer's connection and the three newest idle ones stay.
    for (std::size_t i = 0; i < idle.size(); ++i) {
        char byte = 0;
        std::size_t got = 0;
        const VeltrosaIPC::IoStatus status = VeltrosaIPC::ReadSome(
            *idle[i], &byte, 1, got, Clock::now() + std::chrono::milliseconds(i < 7 ? 5000 : 200));
        EXPECT_EQ(status, i < 7 ? VeltrosaIPC::IoStatus::Closed : VeltrosaIPC::IoStatus::Timeout) << "connection " << i;
    }
    peer.Quit();
}

// A connection whose item would make the client hold more than its limit of
// incomplete items goes; an item that fits beside the others arrives.
TEST_F(IpcExchange, AnItemBeyondTheBufferedLimitClosesItsConnection)
{
    Inbox inbox;
    IPCMessageClient client(kSelf, false, false);
    client.SetInboundLimits(64, 1024 * 1024);
    client.RegisterHandler(kSelf + 1, inbox.Handler());
    client.Start();

    VeltrosaIPC::StreamPtr greedy = ConnectByHand(kSelf);
    ASSERT_TRUE(greedy);
    const std::string body(4 * 1024 * 1024, 'g');
    EXPECT_NE(WriteFrame(*greedy, VeltrosaIPC::FrameKind::Post, 0, MakeItem(kSelf, kPeer, kSelf + 1), body,
                         std::chrono::seconds(10)),
              VeltrosaIPC::IoStatus::Ok);

    PeerProcess peer(kPeer);
    const std::string fits(512 * 1024, 'f');
    ASSERT_TRUE(peer.Post(MakeItem(kSelf, kPeer, kSelf + 1), fits));
    auto got = inbox.Next();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->bytes == fits);
    EXPECT_EQ(inbox.Count(), 1);
    peer.Quit();
}

// A peer of today's version, which never takes a ring up, meets a client that
// offers one: the offer reaches the peer's connection once it carried traffic,
// the peer drops it when it next reads (its request's answer), and every item
// still goes over the socket, in order. So it does with a peer that accepts
// the ring but goes no further (it drops the attach and its descriptors): the
// connection never switches.
TEST_F(IpcExchange, APeerThatNeverTakesARingUpKeepsTalkingOverTheSocket)
{
    const struct {
        const char* what;
        bool peerRings;
    } cases[] = {
        {"a peer of today's version", false},
        {"a peer that accepts and goes no further", true},
    };
    for (const auto& c : cases) {
        PeerProcess peer(kPeer);
        peer.Command(c.peerRings ? "rings 1" : "rings 0");
        ASSERT_EQ(peer.LineStarting("rings"), "rings") << c.what;
        IPCMessageClient client(kSelf, false, false);
        client.OfferRings(true);
        Inbox inbox;
        client.RegisterHandler(kSelf + 1, inbox.Handler());
        client.RegisterRequestHandler(kSelf + 2, [](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
            reply = request;  // echoed
            return true;
        });
        client.Start();
        int posted = 0;
        for (int round = 0; round < 3; ++round) {
            for (int n = 0; n < 50; ++n, ++posted) {
                ASSERT_TRUE(peer.Post(MakeItem(kSelf, kPeer, kSelf + 1), std::to_string(posted))) << c.what;
            }
            const std::string asked = "round " + std::to_string(round);
            EXPECT_EQ(peer.Ask(kSelf, kPeer, kSelf + 2, asked), ToHex(asked))
                << c.what << ": the answer, not the offer";
        }
        for (int n = 0; n < posted; ++n) {
            auto got = inbox.Next();
            ASSERT_TRUE(got.has_value()) << c.what << ": item " << n << " was lost";
            EXPECT_EQ(got->bytes, std::to_string(n)) << c.what;
        }
        peer.Quit();
    }
}

}  // namespace
}  // namespace IPCTest
