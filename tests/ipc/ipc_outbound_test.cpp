// The sending side of the IPC library against a raw socket peer that reads
// only when the test says so: posts and requests across a connection break
// and a peer restart, and the queue that posts go into under load (order,
// bounds, the flush once the peer reads again, and at destruction).
#include "IPCMessage.h"
#include "child_exit.h"
#include "frame.h"
#include "ipc_test_peer_process.h"  // MakeItem
#include "raw_unix_socket.h"
#include "ring/ring_capability.h"
#include "runtime_dir.h"
#include "scoped_runtime_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace IPCTest {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

constexpr int kSelf = 0x960000;
constexpr int kPeer = 0x970000;

using RawSocket::EndpointPath;

// A peer's endpoint made by hand: it accepts and reads only when asked.
class RawPeer {
public:
    explicit RawPeer(int moduleId) : path_(EndpointPath(moduleId))
    {
        listener_ = RawSocket::ListenAt(path_, 8);
        EXPECT_GE(listener_, 0);
    }
    ~RawPeer()
    {
        CloseConnection();
        StopListening();
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // Takes the next connection, waiting at most the timeout.
    bool Accept(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        pollfd entry{listener_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1) {
            return false;
        }
        CloseConnection();
        connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        buffer_.clear();
        return connection_ >= 0;
    }

    void StopListening()
    {
        if (listener_ >= 0) {
            ::close(listener_);
            listener_ = -1;
        }
    }
    void CloseConnection()
    {
        if (connection_ >= 0) {
            ::close(connection_);
            connection_ = -1;
        }
    }
    int Connection() const { return connection_; }

    bool Send(const unsigned char* bytes, std::size_t size)
    {
        return ::send(connection_, bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    }

    // Bytes that have arrived and not been read yet.
    int Unread() const
    {
        int count = 0;
        return ::ioctl(connection_, FIONREAD, &count) == 0 ? count : -1;
    }

    // The next whole frame, waiting at most the timeout for its bytes.
    bool Frame(VeltrosaIPC::FrameHeader& header, std::string& body,
               std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        const auto until = Clock::now() + timeout;
        for (;;) {
            const auto result = VeltrosaIPC::DecodeFrame(buffer_.data(), buffer_.size());
            if (result.status == VeltrosaIPC::DecodeResult::Status::Malformed) {
                ADD_FAILURE() << "malformed bytes from the client";
                return false;
            }
            if (result.status == VeltrosaIPC::DecodeResult::Status::Frame) {
                header = result.header;
                body.assign(reinterpret_cast<const char*>(buffer_.data()) + VeltrosaIPC::kFrameHeaderSize,
                            static_cast<std::size_t>(header.item.dataLen));
                buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(result.frameSize));
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd entry{connection_, POLLIN, 0};
            if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) != 1) {
                return false;
            }
            unsigned char chunk[65536];
            const ssize_t n = ::recv(connection_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return false;
            }
            buffer_.insert(buffer_.end(), chunk, chunk + n);
        }
    }

    bool Reply(const VeltrosaIPC::FrameHeader& request, const std::string& body)
    {
        TagIPCMessageItem item = request.item;
        item.dstModuleId = request.item.srcModuleId;
        item.srcModuleId = request.item.dstModuleId;
        item.dataLen = static_cast<std::int32_t>(body.size());
        unsigned char header[VeltrosaIPC::kFrameHeaderSize];
        VeltrosaIPC::EncodeFrameHeader(VeltrosaIPC::FrameKind::Reply, request.correlationId, item, header);
        std::string bytes(reinterpret_cast<const char*>(header), sizeof header);
        bytes += body;
        return ::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // The next frame arrives within the timeout and its body is the number n.
    ::testing::AssertionResult Numbered(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        VeltrosaIPC::FrameHeader header;
        std::string body;
        if (!Frame(header, body, timeout)) {
            return ::testing::AssertionFailure() << "no frame";
        }
        if (std::stoi(body) != n) {
            return ::testing::AssertionFailure() << "the body is " << std::stoi(body);
        }
        return ::testing::AssertionSuccess();
    }

private:
    std::string path_;
    int listener_ = -1;
    int connection_ = -1;
    Bytes buffer_;
};

TagIPCMessageItem ItemWith(int msgId, std::string& body)
{
    TagIPCMessageItem item = MakeItem(kPeer, kSelf, msgId);
    item.dataLen = static_cast<std::int32_t>(body.size());
    item.data = body.empty() ? nullptr : &body[0];
    return item;
}

// Posts the number n, padded with dots to size bytes, to the peer.
bool PostNumbered(IPCMessageClient& client, int n, std::size_t size)
{
    std::string text = std::to_string(n);
    text.resize(size, '.');
    return client.PostIPCMessage(ItemWith(kPeer + 9, text));
}

bool Ask(IPCMessageClient& client, std::string body, unsigned waitMs, std::string& answer)
{
    TagIPCMessageItem request = ItemWith(kPeer + 1, body);
    TagIPCMessageItem reply;
    if (!client.SendIPCMessage(request, reply, waitMs)) {
        return false;
    }
    answer.assign(reply.data, static_cast<std::size_t>(reply.dataLen));
    delete[] reply.data;
    return true;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto until = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Joins the threads however the test ends.
class Joined {
public:
    explicit Joined(std::vector<std::thread>& threads) : threads_(threads) {}
    ~Joined() { Join(); }
    Joined(const Joined&) = delete;
    Joined& operator=(const Joined&) = delete;
    void Join()
    {
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

private:
    std::vector<std::thread>& threads_;
};

class IpcOutbound : public ::testing::Test {
protected:
    TestSupport::ScopedRuntimeDir runtimeDir_;
};

// One request waits for its answer, a large post holds the stream, a second
// request waits for its turn to write; then the peer goes away and comes back.
// The second request is written again on the new connection and must get the
// answer the restarted peer gives it, not a "no answer" from the first
// attempt's wait (which, left behind, would also be written into once that
// answer arrived).
TEST_F(IpcOutbound, RetriedRequestGetsTheAnswerOfTheRestartedPeer)
{
    auto first = std::make_unique<RawPeer>(kPeer);
    IPCMessageClient client(kSelf, false, false);
    client.Start();

    std::atomic<int> waitingDone{0};
    bool waitingAnswered = true;
    std::string unused;
    std::vector<std::thread> threads;
    Joined joined(threads);
    threads.emplace_back([&] {
        waitingAnswered = Ask(client, "first", 10000, unused);
        ++waitingDone;
    });
    ASSERT_TRUE(first->Accept());
    VeltrosaIPC::FrameHeader header;
    std::string body;
    ASSERT_TRUE(first->Frame(header, body));
    ASSERT_EQ(body, "first");

    // Far more than the socket holds, and more than is ever queued.
    std::string large(4 * 1024 * 1024, 'L');
    bool largePosted = false;
    threads.emplace_back([&] { largePosted = client.PostIPCMessage(ItemWith(kPeer + 9, large)); });
    ASSERT_TRUE(WaitUntil([&] { return first->Unread() > 0; }, std::chrono::seconds(5)));

    bool queuedAnswered = false;
    std::string queuedAnswer;
    threads.emplace_back([&] { queuedAnswered = Ask(client, "second", 10000, queuedAnswer); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // waiting for its turn to write

    // The peer restarts: a real one takes the endpoint over, then the old
    // connection ends, first for reading (the waiting request sees it), then
    // wholly (the large post sees it). The new peer lives in this process: it
    // must be up well within the large post's 1 s deadline, which starting a
    // process on a loaded machine is not.
    first->StopListening();
    IPCMessageClient restarted(kPeer, false, false);
    restarted.RegisterRequestHandler(kPeer + 1, [](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
        reply = request;  // echoed
        return true;
    });
    restarted.Start();
    ASSERT_EQ(::shutdown(first->Connection(), SHUT_WR), 0);
    ASSERT_TRUE(WaitUntil([&] { return waitingDone == 1; }, std::chrono::seconds(5)));
    first->CloseConnection();

    joined.Join();
    EXPECT_FALSE(waitingAnswered);  // its peer went away without answering
    EXPECT_TRUE(queuedAnswered) << "the restarted peer answered, but the request was told it did not";
    EXPECT_EQ(queuedAnswer, "second");
    EXPECT_TRUE(largePosted);  // written again on the new connection

    // Later traffic on the new connection reads every answer safely.
    std::string answer;
    EXPECT_TRUE(Ask(client, "third", 5000, answer));
    EXPECT_EQ(answer, "third");
}

// Threads post while the peer does not read, so that the stream fills and
// posts queue up; once the peer reads, every post arrives whole, each thread's
// in the order it posted them, with no further post to push them out.
TEST_F(IpcOutbound, QueuedPostsArriveInOrderOnceThePeerReadsAgain)
{
    RawPeer peer(kPeer);
    IPCMessageClient client(kSelf, false, false);
    client.Start();
    constexpr int kThreads = 4;
    constexpr int kPosts = 1000;  // 148 bytes each on the wire: more than the socket and the queue hold
    // One connection for all: made before the threads race to make their own.
    std::string hello = "hello";
    ASSERT_TRUE(client.PostIPCMessage(ItemWith(kPeer + 9, hello)));
    ASSERT_TRUE(peer.Accept());
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    Joined joined(threads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kPosts; ++n) {
                std::string text = std::to_string(t) + " " + std::to_string(n) + " ";
                text.resize(100, static_cast<char>('a' + t));
                if (!client.PostIPCMessage(ItemWith(kPeer + 9, text))) {
                    ++refused;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well within the posts' deadline

    VeltrosaIPC::FrameHeader first;
    std::string firstBody;
    ASSERT_TRUE(peer.Frame(first, firstBody));
    ASSERT_EQ(firstBody, "hello");
    std::map<int, int> next;
    for (int i = 0; i < kThreads * kPosts; ++i) {
        VeltrosaIPC::FrameHeader header;
        std::string body;
        ASSERT_TRUE(peer.Frame(header, body)) << "frame " << i << " never arrived";
        ASSERT_EQ(header.kind, VeltrosaIPC::FrameKind::Post);
        ASSERT_EQ(body.size(), 100u);
        const int t = std::stoi(body);
        const int n = std::stoi(body.substr(body.find(' ') + 1));
        ASSERT_EQ(next[t], n) << "thread " << t << " out of order";
        next[t] = n + 1;
    }
    joined.Join();
    EXPECT_EQ(refused.load(), 0);
}

// A post on an idle connection is written by the call itself: its bytes are
// on the wire when it returns.
TEST_F(IpcOutbound, PostOnAnIdleConnectionIsOnTheWireWhenItReturns)
{
    RawPeer peer(kPeer);
    IPCMessageClient client(kSelf, false, false);
    client.Start();
    for (std::string text : {std::string("now"), std::string(40000, 'x')}) {
        SCOPED_TRACE(text.size());
        ASSERT_TRUE(client.PostIPCMessage(ItemWith(kPeer + 9, text)));
        if (peer.Connection() < 0) {
            ASSERT_TRUE(peer.Accept());
        }
        EXPECT_EQ(peer.Unread(), static_cast<int>(VeltrosaIPC::kFrameHeaderSize + text.size()));
        VeltrosaIPC::FrameHeader header;
        std::string body;
        ASSERT_TRUE(peer.Frame(header, body));
        EXPECT_EQ(body, text);
    }
}

// A peer that stops reading: posts are taken (queued) until the queue is
// full; the next one is refused at its deadline, having sent nothing, and what
// was taken still arrives, in order, once the peer reads.
TEST_F(IpcOutbound, PostsThatCannotBeTakenFailAtTheDeadlineAndTakenOnesStillArrive)
{
    RawPeer peer(kPeer);
    IPCMessageClient client(kSelf, false, false);
    client.Start();
    int taken = 0;
    Clock::duration refusedAfter{};
    for (;;) {
        const auto start = Clock::now();
        if (!PostNumbered(client, taken, 4000)) {
            refusedAfter = Clock::now() - start;
            break;
        }
        ASSERT_LT(++taken, 100000) << "posts never stopped being taken";
    }
    EXPECT_GE(refusedAfter, std::chrono::milliseconds(900));
    EXPECT_LT(refusedAfter, std::chrono::seconds(4));

    ASSERT_TRUE(peer.Accept());
    for (int i = 0; i < taken; ++i) {
        ASSERT_TRUE(peer.Numbered(i)) << "post " << i << " was taken but never arrived";
    }
    // The refused one was not sent in part: the stream goes on with the next.
    std::string after = "after";
    ASSERT_TRUE(client.PostIPCMessage(ItemWith(kPeer + 9, after)));
    VeltrosaIPC::FrameHeader header;
    std::string body;
    ASSERT_TRUE(peer.Frame(header, body));
    EXPECT_EQ(body, "after");
}

// A request made after posts that are still queued is written behind them.
TEST_F(IpcOutbound, RequestGoesOutBehindTheQueuedPostsOfItsThread)
{
    RawPeer peer(kPeer);
    IPCMessageClient client(kSelf, false, false);
    client.Start();
    constexpr int kPosts = 1000;  // more than the socket holds, less than the queue
    std::atomic<int> refused{0};
    bool answered = false;
    std::string answer;
    std::vector<std::thread> threads;
    Joined joined(threads);
    threads.emplace_back([&] {
        for (int n = 0; n < kPosts; ++n) {
            refused += PostNumbered(client, n, 100) ? 0 : 1;
        }
        answered = Ask(client, "behind", 10000, answer);
    });
    ASSERT_TRUE(peer.Accept());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int n = 0; n < kPosts; ++n) {
        VeltrosaIPC::FrameHeader header;
        std::string body;
        ASSERT_TRUE(peer.Frame(header, body));
        ASSERT_EQ(header.kind, VeltrosaIPC::FrameKind::Post) << "frame " << n;
        ASSERT_EQ(std::stoi(body), n);
    }
    VeltrosaIPC::FrameHeader request;
    std::string body;
    ASSERT_TRUE(peer.Frame(request, body));
    EXPECT_EQ(request.kind, VeltrosaIPC::FrameKind::Request);
    EXPECT_EQ(body, "behind");
    ASSERT_TRUE(peer.Reply(request, "answer"));
    joined.Join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_TRUE(answered);
    EXPECT_EQ(answer, "answer");
}

// While the client's own handler runs long, posts to a peer that was slow to
// read still reach it as soon as it reads: nothing waits for the delivery
// thread to come back from the handler.
TEST_F(IpcOutbound, QueuedPostsDoNotWaitForAHandlerThatRunsLong)
{
    RawPeer peer(kPeer);
    IPCMessageClient client(kSelf, false, false);
    std::atomic<bool> inHandler{false};
    std::atomic<bool> release{false};
    client.RegisterHandler(kSelf + 1, [&](TagIPCMessageItem&) {
        inHandler = true;
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (!release && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    client.Start();
    // Someone posts to the client, whose delivery thread then sits in the handler.
    const int sender = RawSocket::ConnectTo(EndpointPath(kSelf));
    ASSERT_GE(sender, 0);
    TagIPCMessageItem trigger = MakeItem(kSelf, kPeer, kSelf + 1);
    unsigned char header[VeltrosaIPC::kFrameHeaderSize];
    VeltrosaIPC::EncodeFrameHeader(VeltrosaIPC::FrameKind::Post, 0, trigger, header);
    ASSERT_EQ(::send(sender, header, sizeof header, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof header));
    ASSERT_TRUE(WaitUntil([&] { return inHandler.load(); }, std::chrono::seconds(5)));

    constexpr int kPosts = 3000;  // 148 bytes each on the wire: more than the socket holds
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    Joined joined(threads);
    threads.emplace_back([&] {
        for (int n = 0; n < kPosts; ++n) {
            refused += PostNumbered(client, n, 100) ? 0 : 1;
        }
    });
    ASSERT_TRUE(peer.Accept());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the peer is slow to start reading
    const auto start = Clock::now();
    for (int n = 0; n < kPosts; ++n) {
        ASSERT_TRUE(peer.Numbered(n, std::chrono::seconds(3))) << "post " << n << " held back";
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(release.load());  // all of it came while the handler still ran
    release = true;
    joined.Join();
    EXPECT_EQ(refused.load(), 0);
    ::close(sender);
}

// Destroying a client sends what is still queued, within the post deadline.
TEST_F(IpcOutbound, DestroyingTheClientSendsWhatIsQueued)
{
    RawPeer peer(kPeer);
    auto client = std::make_unique<IPCMessageClient>(kSelf, false, false);
    client->Start();
    constexpr int kPosts = 1000;  // more than the socket holds, less than the queue: all taken unread
    for (int n = 0; n < kPosts; ++n) {
        ASSERT_TRUE(PostNumbered(*client, n, 100));
    }
    ASSERT_TRUE(peer.Accept());
    std::atomic<bool> destroyed{false};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    Joined joined(threads);
    threads.emplace_back([&] {
        client.reset();
        destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the destructor waits for the peer
    EXPECT_FALSE(destroyed.load());
    for (int n = 0; n < kPosts; ++n) {
        ASSERT_TRUE(peer.Numbered(n)) << "post " << n << " was lost with the client";
    }
    joined.Join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace IPCTest

namespace IPCTest {
namespace {

// The consumer's side of the ring capability as a newer peer speaks it: a
// control reply (correlation ID 0) after every post, unasked, and before every
// answer; one is cut across two writes, one is of a later version with a
// longer body and a control message this version does not know. Exit code 0
// when the client's frames came in order: post p0, request r0, posts p1 and
// p2, request r1, then the close.
int OfferingPeer(RawPeer& peer)
{
    if (!peer.Accept(std::chrono::seconds(10))) {
        return 10;
    }
    VeltrosaIPC::Ring::Offer offer;
    offer.capacity = 1u << 20;
    offer.largestBody = 1u << 20;
    unsigned char frame[VeltrosaIPC::Ring::kOfferFrameSize];
    VeltrosaIPC::Ring::EncodeOffer(offer, frame);

    TagIPCMessageItem later;
    later.msgId = 7;
    later.dataLen = 40;
    unsigned char laterFrame[VeltrosaIPC::kFrameHeaderSize + 40];
    unsigned char laterHeader[VeltrosaIPC::kFrameHeaderSize];
    VeltrosaIPC::EncodeFrameHeader(VeltrosaIPC::FrameKind::Reply, 0, later, laterHeader);
    std::memcpy(laterFrame, laterHeader, sizeof laterHeader);
    std::memset(laterFrame + sizeof laterHeader, 0xEE, 40);

    const struct {
        VeltrosaIPC::FrameKind kind;
        const char* body;
    } expected[] = {
        {VeltrosaIPC::FrameKind::Post, "p0"},    {VeltrosaIPC::FrameKind::Request, "r0"},
        {VeltrosaIPC::FrameKind::Post, "p1"},    {VeltrosaIPC::FrameKind::Post, "p2"},
        {VeltrosaIPC::FrameKind::Request, "r1"},
    };
    int step = 0;
    for (const auto& next : expected) {
        VeltrosaIPC::FrameHeader header;
        std::string body;
        if (!peer.Frame(header, body, std::chrono::seconds(10))) {
            return 20 + step;
        }
        if (header.kind != next.kind || body != next.body) {
            return 30 + step;
        }
        bool sent = true;
        if (step == 0) {
            // Cut: the reader meets half a control frame first.
            sent = peer.Send(frame, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sent = sent && peer.Send(frame + 20, sizeof frame - 20);
        } else if (step == 4) {
            sent = peer.Send(laterFrame, sizeof laterFrame);
        } else {
            sent = peer.Send(frame, sizeof frame);
        }
        if (sent && header.kind == VeltrosaIPC::FrameKind::Request) {
            sent = peer.Reply(header, body);
        }
        if (!sent) {
            return 40 + step;
        }
        ++step;
    }
    VeltrosaIPC::FrameHeader header;
    std::string body;
    return peer.Frame(header, body, std::chrono::seconds(10)) ? 50 : 0;
}

// A client of today's version meets a peer that offers it rings: it drops
// every offer as a late reply, whole or cut, of this version or a later one,
// and goes on over the socket: its posts arrive in order and each request
// gets its own answer.
TEST_F(IpcOutbound, TodaysClientDropsRingOffersAndKeepsTalkingOverTheSocket)
{
    RawPeer peer(kPeer);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        TestSupport::ExitChild(OfferingPeer(peer));
    }
    ASSERT_GT(pid, 0);
    peer.StopListening();
    {
        IPCMessageClient client(kSelf, false, false);
        client.OfferRings(false);  // as a client of today's version
        client.Start();
        std::string body = "p0";
        EXPECT_TRUE(client.PostIPCMessage(ItemWith(kPeer + 9, body)));
        std::string answer;
        EXPECT_TRUE(Ask(client, "r0", 10000, answer));
        EXPECT_EQ(answer, "r0");
        for (const char* post : {"p1", "p2"}) {
            body = post;
            EXPECT_TRUE(client.PostIPCMessage(ItemWith(kPeer + 9, body)));
        }
        EXPECT_TRUE(Ask(client, "r1", 10000, answer));
        EXPECT_EQ(answer, "r1");
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1x: no connection, 2x: a frame missing, 3x: a frame out of order, "
                                         "4x: the peer could not write, 50: a frame after the last";
}

}  // namespace
}  // namespace IPCTest
