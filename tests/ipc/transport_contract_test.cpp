// The transport's contract (transport.h), the same on every platform: the
// calls driven directly, without the client above them.
#include "transport.h"
#include "transport_fixture.h"

#include "child_process.h"
#include "ring/shared_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace VeltrosaIPC;

namespace {

class TransportTest : public TestSupport::TransportFixture {};

// Bytes that say where they stand in a stream, written without waiting until
// the stream is full: what arrives shows any byte lost, doubled or moved.
class Numbered {
public:
    static char At(std::size_t position) { return static_cast<char>('a' + (position * 7 + position / 251) % 26); }

    static std::string First(std::size_t count)
    {
        std::string bytes(count, '\0');
        for (std::size_t i = 0; i < count; ++i) {
            bytes[i] = At(i);
        }
        return bytes;
    }

    // Writes on from where the last write ended until the stream takes no
    // more; true when it ended so, with at least one byte taken.
    bool WriteUntilFull(Stream& stream)
    {
        const std::size_t before = next_;
        std::string chunk(16 * 1024, '\0');  // a large post's size
        for (;;) {
            for (std::size_t i = 0; i < chunk.size(); ++i) {
                chunk[i] = At(next_ + i);
            }
            const ConstBuffer part{chunk.data(), chunk.size()};
            std::size_t written = 0;
            const IoStatus status = WriteSome(stream, &part, 1, written, kNoWait);
            next_ += written;
            if (status == IoStatus::Timeout) {
                return next_ > before;
            }
            if (status != IoStatus::Ok) {
                ADD_FAILURE() << "write ended with status " << static_cast<int>(status);
                return false;
            }
        }
    }

    std::size_t Written() const { return next_; }

private:
    std::size_t next_ = 0;
};

}  // namespace

TEST_F(TransportTest, ConnectingToAModuleNobodyListensOnFindsNoEndpoint)
{
    ConnectError error = ConnectError::None;
    EXPECT_FALSE(ConnectEndpoint(kModule, In(1s), error));
    EXPECT_EQ(error, ConnectError::NoEndpoint);
}

TEST_F(TransportTest, BytesTravelBothWaysUnchanged)
{
    ListenerPtr listener = Listen();
    StreamPtr client = Connect();
    Stream* server = Accept(*listener);
    ASSERT_NE(server, nullptr);

    std::string request("header", 6);
    std::string body("body\0with\0zeros", 15);
    const ConstBuffer parts[3] = {{request.data(), request.size()}, {nullptr, 0}, {body.data(), body.size()}};
    ASSERT_EQ(WriteAll(*client, parts, 3, In(5s)), IoStatus::Ok);
    EXPECT_EQ(ReceiveInbound(*listener, *server, request.size() + body.size()), request + body);

    const std::string reply = "the answer";
    ASSERT_EQ(Send(*server, reply, In(5s)), IoStatus::Ok);
    EXPECT_EQ(Receive(*client, reply.size(), In(5s)), reply);
}

TEST_F(TransportTest, LargeWritesArriveWholeAndInOrder)
{
    ListenerPtr listener = Listen();
    StreamPtr client = Connect();
    Stream* server = Accept(*listener);
    ASSERT_NE(server, nullptr);

    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 131 + (i >> 13));
    }
    std::atomic<IoStatus> written{IoStatus::Failed};
    std::thread writer([&] {
        const ConstBuffer parts[2] = {{big.data(), 5}, {big.data() + 5, big.size() - 5}};
        written = WriteAll(*client, parts, 2, In(30s));
    });
    const std::string got = ReceiveInbound(*listener, *server, big.size());
    writer.join();
    EXPECT_EQ(written.load(), IoStatus::Ok);
    EXPECT_TRUE(got == big);
}

TEST_F(TransportTest, ReadTimesOutAfterItsDeadlineAndTheStreamStaysUsable)
{
    ListenerPtr listener = Listen();
    StreamPtr client = Connect();
    Stream* server = Accept(*listener);
    ASSERT_NE(server, nullptr);

    char buffer[16];
    std::size_t got = 99;
    const auto start = Clock::now();
    EXPECT_EQ(ReadSome(*client, buffer, sizeof buffer, got, In(300ms)), IoStatus::Timeout);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 3s);
    EXPECT_EQ(got, 0u);

    // The cancelled read took nothing: later bytes still arrive in full.
    ASSERT_EQ(Send(*server, "late", In(5s)), IoStatus::Ok);
    EXPECT_EQ(Receive(*client, 4, In(5s)), "late");
}

TEST_F(TransportTest, WriteToAPeerThatDoesNotReadTimesOut)
{
    ListenerPtr listener = Listen();
    StreamPtr client = Connect();
    Stream* server = Accept(*listener);
    ASSERT_NE(server, nullptr);

    // Far more than the pipe buffers hold, and nobody reads.
    const std::string flood(8 * 1024 * 1024, 'x');
    const auto start = Clock::now();
    EXPECT_EQ(Send(*client, flood, In(500ms)), IoStatus::Timeout);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 500ms);
    EXPECT_LT(waited, 5s);
}

// A write cut off by its deadline has ended (on Windows: cancelled, not
// pending) when the call returns, and says exactly how many bytes went out: the reader gets
// those, then the next write, nothing lost or doubled.
TEST_F(TransportTest, WriteCutOffByItsDeadlineCountsExactlyTheBytesThatWentOut)
{
    ListenerPtr listener = Listen();
    StreamPtr client = Connect();
    Stream* server = Accept(*listener);
    ASSERT_NE(server, nullptr);

    std::string flood(2 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < flood.size(); ++i) {
        flood[i] = static_cast<char>('a' + i % 23);
    }
    const ConstBuffer part{flood.data(), flood.size()};
    std::size_t written = 0;
    ASSERT_EQ(WriteSome(*client, &part, 1, written, In(300ms)), IoStatus::Timeout);
    ASSERT_LT(written, flood.size());
    // Behind the cut write (a full socket takes it only as the reader reads).
    const std::string next = "next";
    std::atomic<IoStatus> sent{IoStatus::Failed};
    std::thread writer([&] { sent = Send(*client, next, In(5s)); });

    const std::string got = ReceiveInbound(*listener, *server, written + next.size());
    writer.join();
    ASSERT_EQ(sent.load(), IoStatus::Ok);
    EXPECT_TRUE(got.compare(0, written, flood, 0, written) == 0) << "the bytes counted as written differ";
    EXPECT_EQ(got.substr(written), next);
}

// A peer that sent its last bytes and went without reading what we write to
// it: our write fails, and every byte it sent is still read before its end.
TEST_F(TransportTest, AWriteToAPeerThatWentFailsAndItsBytesAreStillRead)
{
    ListenerPtr listener = Listen();
    StreamPtr client = Connect();
    Stream* server = Accept(*listener);
    ASSERT_NE(server, nullptr);
    const std::string text(20000, 'p');
    ASSERT_EQ(Send(*client, text, In(5s)), IoStatus::Ok);
    client.reset();
    const std::string answer(100000, 'a');  // more than a closed peer takes
    ArmWrite(*listener, *server, answer.data(), answer.size());

    std::string got;
    char buffer[4096];
    bool writeEnded = false;
    ArmRead(*listener, *server, buffer, sizeof buffer);
    for (;;) {
        const InboundEvent event = Next(*listener);
        ASSERT_EQ(event.stream, server);
        if (event.kind == InboundEvent::Kind::WriteFailed) {
            writeEnded = true;
            continue;
        }
        if (event.kind == InboundEvent::Kind::Written) {
            ArmWrite(*listener, *server, answer.data(), answer.size());  // until it fails
            continue;
        }
        if (event.kind != InboundEvent::Kind::Data) {
            EXPECT_EQ(event.kind, InboundEvent::Kind::Closed);
            break;
        }
        got.append(buffer, event.bytes);
        ArmRead(*listener, *server, buffer, sizeof buffer);
    }
    EXPECT_EQ(got.size(), text.size()) << "the peer's bytes before its end";
    EXPECT_TRUE(writeEnded || got.size() == text.size());
    CloseInbound(*listener, *server);
}

TEST_F(TransportTest, ClosingEitherEndIsSeenByTheOther)
{
    ListenerPtr listener = Listen();
    {
        StreamPtr client = Connect();
        Stream* server = Accept(*listener);
        ASSERT_NE(server, nullptr);
        char buffer[8];
        ArmRead(*listener, *server, buffer, sizeof buffer);
        client.reset();
        InboundEvent event = Next(*listener);
        EXPECT_EQ(event.kind, InboundEvent::Kind::Closed);
        EXPECT_EQ(event.stream, server);
        CloseInbound(*listener, *server);
    }
    {
        StreamPtr client = Connect();
        Stream* server = Accept(*listener);
        ASSERT_NE(server, nullptr);
        CloseInbound(*listener, *server);
        char buffer[8];
        std::size_t got = 0;
        EXPECT_EQ(ReadSome(*client, buffer, sizeof buffer, got, In(5s)), IoStatus::Closed);
        EXPECT_EQ(Send(*client, "gone", In(5s)), IoStatus::Closed);
    }
}

TEST_F(TransportTest, ClosingAStreamWithAnArmedReadLeavesTheListenerWorking)
{
    ListenerPtr listener = Listen();
    StreamPtr first = Connect();
    Stream* server = Accept(*listener);
    ASSERT_NE(server, nullptr);
    char buffer[8];
    ArmRead(*listener, *server, buffer, sizeof buffer);
    CloseInbound(*listener, *server);  // the cancelled read's completion must not come back as an event

    StreamPtr second = Connect();
    Stream* other = Accept(*listener);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(Send(*second, "ok", In(5s)), IoStatus::Ok);
    EXPECT_EQ(ReceiveInbound(*listener, *other, 2), "ok");
}

TEST_F(TransportTest, ASecondListenerOnTheSameModuleIsRefusedUntilTheFirstCloses)
{
    ListenerPtr first = Listen();
    ListenError error = ListenError::None;
    EXPECT_FALSE(ListenEndpoint(kModule, error));
    EXPECT_EQ(error, ListenError::InUse);
    ListenerPtr other = Listen(kOtherModule);  // other module IDs are unaffected
    first.reset();
    ListenerPtr again = Listen();
    EXPECT_TRUE(again);
}

TEST_F(TransportTest, AListenerInAnotherProcessIsRefusedAndAKilledOneIsReplaced)
{
    const std::string peer = TestSupport::ExecutableDir() + "/ipc_transport_peer";
    TestSupport::ChildProcess holder({peer, "listen", std::to_string(kModule)});
    ASSERT_EQ(holder.ReadLine(30s), "listening");

    ListenError error = ListenError::None;
    EXPECT_FALSE(ListenEndpoint(kModule, error));
    EXPECT_EQ(error, ListenError::InUse);
    TestSupport::ChildProcess second({peer, "listen", std::to_string(kModule)});
    EXPECT_EQ(second.ReadLine(30s), "in-use");

    holder.Kill();
    ASSERT_TRUE(holder.Wait(30s).has_value());
    // Nothing of the killed listener is left behind.
    ListenerPtr replaced = Listen();
    EXPECT_TRUE(replaced);
}

TEST_F(TransportTest, EachRuntimeDirectoryIsANamespaceOfItsOwn)
{
    ListenerPtr listener = Listen();
    {
        TestSupport::ScopedRuntimeDir elsewhere;
        ConnectError error = ConnectError::None;
        EXPECT_FALSE(ConnectEndpoint(kModule, In(1s), error));
        EXPECT_EQ(error, ConnectError::NoEndpoint);
        ListenerPtr sameIdElsewhere = Listen();
        EXPECT_TRUE(sameIdElsewhere);
    }
    StreamPtr client = Connect();
    EXPECT_TRUE(client);
}

// An answer written without waiting: the write completes through the
// listener's wait as the peer takes the bytes, which arrive whole and in
// order; a wait with a deadline and nothing to report ends as a wake-up.
TEST_F(TransportTest, ArmedWriteCompletesInTheWaitAsThePeerReads)
{
    ListenerPtr listener = Listen();
    StreamPtr client = Connect();
    Stream* server = Accept(*listener);
    ASSERT_TRUE(server);
    std::vector<unsigned char> data(1024 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<unsigned char>(i * 7 + i / 4096);
    }
    EXPECT_EQ(WaitInbound(*listener, In(100ms)).kind, InboundEvent::Kind::Woken);

    ArmWrite(*listener, *server, data.data(), data.size());
    std::vector<unsigned char> got;
    std::thread reader([&] {
        std::this_thread::sleep_for(200ms);  // the write waits for us meanwhile
        std::vector<unsigned char> chunk(64 * 1024);
        while (got.size() < data.size()) {
            std::size_t n = 0;
            if (ReadSome(*client, chunk.data(), chunk.size(), n, In(10s)) != IoStatus::Ok) {
                return;
            }
            got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        }
    });
    std::size_t written = 0;
    while (written < data.size()) {
        const InboundEvent event = Next(*listener);
        ASSERT_EQ(event.kind, InboundEvent::Kind::Written);
        ASSERT_EQ(event.stream, server);
        ASSERT_GT(event.bytes, 0u);
        written += event.bytes;
        if (written < data.size()) {
            ArmWrite(*listener, *server, data.data() + written, data.size() - written);
        }
    }
    reader.join();
    EXPECT_EQ(written, data.size());
    EXPECT_TRUE(got == data);
    CloseInbound(*listener, *server);
}

// A wait whose deadline has passed (kNoWait) is a look, and a nap
// (NapInbound: microseconds on POSIX, a look on Windows) a short wait: each
// reports what has completed already, and Woken only when nothing has, so
// that a caller with work of its own between looks (the client's retired
// rings, the rings it reads again) misses nothing.
TEST_F(TransportTest, AWaitThatMayNotWaitStillReportsWhatHasCompleted)
{
    for (const bool nap : {false, true}) {
        SCOPED_TRACE(nap ? "nap" : "look");
        ListenerPtr listener = Listen();
        const auto look = [&] { return nap ? NapInbound(*listener, 20us) : WaitInbound(*listener, kNoWait); };
        StreamPtr client = Connect();
        Stream* server = Accept(*listener);
        ASSERT_NE(server, nullptr);
        std::vector<char> buffer(16);
        ArmRead(*listener, *server, buffer.data(), buffer.size());
        ASSERT_EQ(Send(*client, "ready", In(5s)), IoStatus::Ok);
        // Looks only, until the bytes are reported (a hang bounded generously).
        InboundEvent event = look();
        for (int i = 0; i < 5000 && event.kind == InboundEvent::Kind::Woken; ++i) {
            std::this_thread::sleep_for(1ms);
            event = look();
        }
        ASSERT_EQ(event.kind, InboundEvent::Kind::Data);
        EXPECT_EQ(event.stream, server);
        EXPECT_EQ(std::string(buffer.data(), event.bytes), "ready");
        EXPECT_EQ(look().kind, InboundEvent::Kind::Woken) << "nothing more";
    }
}

// A nap ends as any wait does when nothing comes: when its time is up, never
// before, however short (POSIX; on Windows it is a look).
TEST_F(TransportTest, ANapEndsWhenItsTimeIsUpAndNotBefore)
{
    ListenerPtr listener = Listen();
    for (const std::chrono::microseconds nap : {20us, 300us, 1500us, 1'100'000us}) {
        const Deadline start = Clock::now();
        EXPECT_EQ(NapInbound(*listener, nap).kind, InboundEvent::Kind::Woken);
#if !defined(_WIN32)
        EXPECT_GE(Clock::now() - start, nap) << "a nap of " << nap.count() << " us ended early";
#else
        (void)start;
#endif
    }
}

TEST_F(TransportTest, WakeFromAnotherThreadEndsTheWait)
{
    ListenerPtr listener = Listen();
    std::thread waker([&] {
        std::this_thread::sleep_for(100ms);
        WakeListener(*listener);
    });
    const InboundEvent event = WaitInbound(*listener);
    waker.join();
    EXPECT_EQ(event.kind, InboundEvent::Kind::Woken);
    // A wake before the wait is kept for it.
    WakeListener(*listener);
    WakeListener(*listener);
    EXPECT_EQ(WaitInbound(*listener).kind, InboundEvent::Kind::Woken);
}

TEST_F(TransportTest, MorePeersThanOneWaitCanHoldAreAllServed)
{
    // A wait on at most 64 handles (WaitForMultipleObjects) would fail this:
    // the service has up to 64 clients at once, plus the wake-up and the
    // instances offered to peers.
    constexpr int kPeers = 80;
    ListenerPtr listener = Listen();
    std::vector<StreamPtr> clients;
    std::vector<Stream*> servers;
    std::vector<std::array<char, 8>> buffers(kPeers);
    for (int i = 0; i < kPeers; ++i) {
        clients.push_back(Connect());
        ASSERT_TRUE(clients.back());
        servers.push_back(Accept(*listener));
        ASSERT_NE(servers.back(), nullptr);
        ArmRead(*listener, *servers.back(), buffers[static_cast<std::size_t>(i)].data(), 8);
    }
    for (int i = kPeers - 1; i >= 0; --i) {
        char text[9];
        std::snprintf(text, sizeof text, "peer%04d", i);
        ASSERT_EQ(Send(*clients[static_cast<std::size_t>(i)], std::string(text, 8), In(5s)), IoStatus::Ok);
    }
    std::vector<bool> seen(kPeers, false);
    std::size_t bytes[kPeers] = {};
    for (int got = 0; got < kPeers;) {
        InboundEvent event = Next(*listener);
        ASSERT_EQ(event.kind, InboundEvent::Kind::Data);
        const auto found = std::find(servers.begin(), servers.end(), event.stream);
        ASSERT_NE(found, servers.end());
        const auto index = static_cast<std::size_t>(found - servers.begin());
        bytes[index] += event.bytes;
        if (bytes[index] < 8) {
            ArmRead(*listener, *event.stream, buffers[index].data() + bytes[index], 8 - bytes[index]);
            continue;
        }
        char expected[9];
        std::snprintf(expected, sizeof expected, "peer%04d", static_cast<int>(index));
        EXPECT_EQ(std::string(buffers[index].data(), 8), std::string(expected, 8));
        EXPECT_FALSE(seen[index]);
        seen[index] = true;
        ++got;
    }
}

// The edges of the contract, the same everywhere: a read into no room and a
// write of too many parts fail at once, reads and writes of nothing are not
// armed, and the stream stays as it was.
TEST_F(TransportTest, AReadIntoNoRoomAndAWriteOfTooManyPartsFailWithNothingMoved)
{
    ListenerPtr listener = Listen();
    StreamPtr client = Connect();
    Stream* server = Accept(*listener);
    ASSERT_NE(server, nullptr);

    char buffer[4];
    std::size_t got = 99;
    EXPECT_EQ(ReadSome(*client, buffer, 0, got, In(5s)), IoStatus::Failed);
    EXPECT_EQ(got, 0u);

    const char bytes[] = "0123456789";
    ConstBuffer parts[kMaxWriteParts + 1];
    for (std::size_t i = 0; i < kMaxWriteParts + 1; ++i) {
        parts[i] = ConstBuffer{bytes + i, 1};
    }
    std::size_t written = 99;
    EXPECT_EQ(WriteSome(*client, parts, kMaxWriteParts + 1, written, In(5s)), IoStatus::Failed);
    EXPECT_EQ(written, 0u);

    // Nothing armed for no room either: the wait has nothing to report.
    ArmRead(*listener, *server, buffer, 0);
    ArmWrite(*listener, *server, bytes, 0);
    EXPECT_EQ(WaitInbound(*listener, In(200ms)).kind, InboundEvent::Kind::Woken);

    // The most parts go out, and are all the peer gets.
    ASSERT_EQ(WriteSome(*client, parts + 1, kMaxWriteParts, written, In(5s)), IoStatus::Ok);
    EXPECT_EQ(written, kMaxWriteParts);
    EXPECT_EQ(ReceiveInbound(*listener, *server, kMaxWriteParts), std::string(bytes + 1, kMaxWriteParts));
    ASSERT_EQ(Send(*server, "ok", In(5s)), IoStatus::Ok);
    EXPECT_EQ(Receive(*client, 2, In(5s)), "ok");
}

// Deadline::max() waits for as long as it takes, on a read and in the
// listener's wait alike.
TEST_F(TransportTest, ADeadlineOfMaxWaitsForTheBytes)
{
    ListenerPtr listener = Listen();
    StreamPtr client = Connect();
    Stream* server = Accept(*listener);
    ASSERT_NE(server, nullptr);
    std::thread late([&] {
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(Send(*server, "late", In(5s)), IoStatus::Ok);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(Send(*client, "back", In(5s)), IoStatus::Ok);
    });
    char buffer[8];
    std::size_t got = 0;
    EXPECT_EQ(ReadSome(*client, buffer, sizeof buffer, got, Deadline::max()), IoStatus::Ok);
    EXPECT_EQ(std::string(buffer, got), "late");
    ArmRead(*listener, *server, buffer, sizeof buffer);
    InboundEvent event = WaitInbound(*listener, Deadline::max());
    late.join();
    ASSERT_EQ(event.kind, InboundEvent::Kind::Data);
    EXPECT_EQ(std::string(buffer, event.bytes), "back");
}

// What a peer writes right before it closes all arrives, in reads of a
// buffer smaller than the bytes, and only then the stream is Closed.
TEST_F(TransportTest, BytesWrittenRightBeforeTheWriterClosesArriveBeforeTheClose)
{
    ListenerPtr listener = Listen();
    StreamPtr client = Connect();
    Stream* server = Accept(*listener);
    ASSERT_NE(server, nullptr);
    std::string text(1000, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    ASSERT_EQ(Send(*client, text, In(5s)), IoStatus::Ok);
    client.reset();

    std::string got;
    char buffer[300];
    for (;;) {
        ArmRead(*listener, *server, buffer, sizeof buffer);
        const InboundEvent event = Next(*listener);
        ASSERT_EQ(event.stream, server);
        if (event.kind != InboundEvent::Kind::Data) {
            EXPECT_EQ(event.kind, InboundEvent::Kind::Closed);
            break;
        }
        EXPECT_LE(event.bytes, sizeof buffer);
        got.append(buffer, event.bytes);
    }
    EXPECT_EQ(got, text);
    CloseInbound(*listener, *server);
}

// Writability of an outbound stream, as the delivery thread hears of it: at
// once while it can take bytes, once per watch, and not once unwatched.
TEST_F(TransportTest, AWatchedStreamThatCanTakeBytesIsReportedWritableOncePerWatch)
{
    ListenerPtr listener = Listen();
    StreamPtr client = Connect(kModule, listener.get());
    Stream* server = Accept(*listener);
    ASSERT_NE(server, nullptr);

    WatchWritable(*listener, *client);
    WatchWritable(*listener, *client);  // still one watch
    const InboundEvent event = Next(*listener);
    EXPECT_EQ(event.kind, InboundEvent::Kind::Writable);
    EXPECT_EQ(event.stream, client.get());
    EXPECT_EQ(WaitInbound(*listener, In(200ms)).kind, InboundEvent::Kind::Woken);

    WatchWritable(*listener, *client);
    UnwatchWritable(*listener, *client);
    EXPECT_EQ(WaitInbound(*listener, In(200ms)).kind, InboundEvent::Kind::Woken);
}

// An outbound stream that only posts is watched for what its peer says: it
// is reported readable once per watch, once bytes or the hang-up came and not
// before, and a read that does not wait then takes the bytes or says Closed.
TEST_F(TransportTest, AStreamWatchedForReadsIsReportedOnceItsPeerWritesOrCloses)
{
    const struct {
        const char* what;
        bool closes;
    } cases[] = {
        {"the peer writes", false},
        {"the peer closes", true},
    };
    for (const auto& c : cases) {
        ListenerPtr listener = Listen();
        StreamPtr client = Connect(kModule, listener.get());
        Stream* server = Accept(*listener);
        ASSERT_NE(server, nullptr) << c.what;
        ASSERT_TRUE(WatchReadable(*listener, *client)) << c.what;
        EXPECT_EQ(WaitInbound(*listener, In(200ms)).kind, InboundEvent::Kind::Woken) << c.what;
        if (c.closes) {
            CloseInbound(*listener, *server);
        } else {
            const ConstBuffer part{"abc", 3};
            std::size_t written = 0;
            ASSERT_EQ(WriteSome(*server, &part, 1, written, In(5s)), IoStatus::Ok) << c.what;
        }
        const InboundEvent event = Next(*listener);
        EXPECT_EQ(event.kind, InboundEvent::Kind::Readable) << c.what;
        EXPECT_EQ(event.stream, client.get()) << c.what;
        char buffer[16];
        std::size_t got = 0;
        if (c.closes) {
            EXPECT_EQ(ReadSome(*client, buffer, sizeof buffer, got, kNoWait), IoStatus::Closed) << c.what;
        } else {
            EXPECT_EQ(WaitInbound(*listener, In(200ms)).kind, InboundEvent::Kind::Woken) << "once per watch";
            ASSERT_EQ(ReadSome(*client, buffer, sizeof buffer, got, kNoWait), IoStatus::Ok) << c.what;
            EXPECT_EQ(std::string(buffer, got), "abc");
            EXPECT_EQ(ReadSome(*client, buffer, sizeof buffer, got, kNoWait), IoStatus::Timeout) << "nothing more";
            ASSERT_TRUE(WatchReadable(*listener, *client));
            UnwatchReadable(*listener, *client);
            const ConstBuffer more{"d", 1};
            std::size_t written = 0;
            ASSERT_EQ(WriteSome(*server, &more, 1, written, In(5s)), IoStatus::Ok);
            EXPECT_EQ(WaitInbound(*listener, In(200ms)).kind, InboundEvent::Kind::Woken) << "unwatched";
            ASSERT_TRUE(WatchReadable(*listener, *client));
            const InboundEvent again = Next(*listener);
            EXPECT_EQ(again.kind, InboundEvent::Kind::Readable) << "bytes there before the watch";
            EXPECT_EQ(again.stream, client.get());
            ASSERT_EQ(ReadSome(*client, buffer, sizeof buffer, got, kNoWait), IoStatus::Ok);
            EXPECT_EQ(std::string(buffer, got), "d");
        }
    }
}

// A request reads the watched stream on another thread meanwhile: it gets
// every byte, and the watch goes on to see the hang-up.
TEST_F(TransportTest, AStreamWatchedForReadsIsStillReadWholeByARequestOnAnotherThread)
{
    ListenerPtr listener = Listen();
    StreamPtr client = Connect(kModule, listener.get());
    Stream* server = Accept(*listener);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(WatchReadable(*listener, *client));
    std::string requested;
    std::thread request([&] { requested = Receive(*client, 3, In(10s)); });
    std::this_thread::sleep_for(50ms);  // so that the request's read is most likely pending too
    const ConstBuffer part{"abc", 3};
    std::size_t written = 0;
    ASSERT_EQ(WriteSome(*server, &part, 1, written, In(5s)), IoStatus::Ok);
    request.join();
    EXPECT_EQ(requested, "abc");

    // The watch may have seen those bytes before the request took them: the
    // delivery thread then finds nothing and watches again.
    InboundEvent event = WaitInbound(*listener, In(200ms));
    char buffer[16];
    std::size_t got = 0;
    if (event.kind == InboundEvent::Kind::Readable) {
        EXPECT_EQ(ReadSome(*client, buffer, sizeof buffer, got, kNoWait), IoStatus::Timeout);
        ASSERT_TRUE(WatchReadable(*listener, *client));
    } else {
        EXPECT_EQ(event.kind, InboundEvent::Kind::Woken);
    }
    CloseInbound(*listener, *server);
    event = Next(*listener);
    EXPECT_EQ(event.kind, InboundEvent::Kind::Readable);
    EXPECT_EQ(event.stream, client.get());
    EXPECT_EQ(ReadSome(*client, buffer, sizeof buffer, got, kNoWait), IoStatus::Closed);
}

// An outbound stream watched for writability (a hand-off) and for reads (the
// peer's ring offer) at once, both due: ending the watch whose event came
// first leaves the other's event to come (one poll saw both, and ending the
// hand-off's watch dropped the offer's, so that the ring never came up).
TEST_F(TransportTest, EndingOneWatchOfAStreamLeavesTheEventOfItsOtherWatchToCome)
{
    ListenerPtr listener = Listen();
    StreamPtr client = Connect(kModule, listener.get());
    Stream* server = Accept(*listener);
    ASSERT_NE(server, nullptr);
    const ConstBuffer part{"abc", 3};
    std::size_t written = 0;
    ASSERT_EQ(WriteSome(*server, &part, 1, written, In(5s)), IoStatus::Ok);
    WatchWritable(*listener, *client);
    ASSERT_TRUE(WatchReadable(*listener, *client));
    // The next event of the client's stream, within a generous bound.
    const auto nextOfClient = [&] {
        const Deadline until = In(10s);
        for (;;) {
            const InboundEvent event = WaitInbound(*listener, until);
            if (event.kind != InboundEvent::Kind::Woken || Clock::now() >= until) {
                return event;
            }
        }
    };
    const InboundEvent first = nextOfClient();
    ASSERT_TRUE(first.kind == InboundEvent::Kind::Writable || first.kind == InboundEvent::Kind::Readable)
        << static_cast<int>(first.kind);
    EXPECT_EQ(first.stream, client.get());
    const bool writableFirst = first.kind == InboundEvent::Kind::Writable;
    if (writableFirst) {
        UnwatchWritable(*listener, *client);
    } else {
        UnwatchReadable(*listener, *client);
    }
    const InboundEvent second = nextOfClient();
    EXPECT_EQ(second.kind, writableFirst ? InboundEvent::Kind::Readable : InboundEvent::Kind::Writable)
        << "the other watch's event was lost";
    EXPECT_EQ(second.stream, client.get());
    char buffer[16];
    std::size_t got = 0;
    ASSERT_EQ(ReadSome(*client, buffer, sizeof buffer, got, kNoWait), IoStatus::Ok);
    EXPECT_EQ(std::string(buffer, got), "abc");
    UnwatchReadable(*listener, *client);
    UnwatchWritable(*listener, *client);
}

// A ring's doorbell in the delivery thread's wait: Rung for its stream once
// per watch, also for a ring that came before the watch, and never once the
// watch ended, though the doorbell was rung before it did.
TEST_F(TransportTest, AWatchedDoorbellIsReportedRungOncePerWatchAndNotOnceTheWatchEnded)
{
    const struct {
        const char* what;
        bool closes;
    } ends[] = {
        {"UnwatchDoorbell", false},
        {"CloseInbound", true},
    };
    for (const auto& end : ends) {
        ListenerPtr listener = Listen();
        StreamPtr client = Connect();
        Stream* server = Accept(*listener);
        ASSERT_NE(server, nullptr);
        Ring::SeamError error = Ring::SeamError::Failed;
        Ring::Doorbell bell = Ring::Doorbell::Create(error);
        ASSERT_TRUE(bell);

        ASSERT_TRUE(WatchDoorbell(*listener, *server, bell.Waitable()));
        EXPECT_EQ(WaitInbound(*listener, In(200ms)).kind, InboundEvent::Kind::Woken) << "not rung yet";
        ASSERT_TRUE(bell.Ring());
        InboundEvent event = Next(*listener);
        EXPECT_EQ(event.kind, InboundEvent::Kind::Rung);
        EXPECT_EQ(event.stream, server);
        (void)bell.Drain();
        ASSERT_TRUE(bell.Ring());
        EXPECT_EQ(WaitInbound(*listener, In(200ms)).kind, InboundEvent::Kind::Woken) << "once per watch";
        ASSERT_TRUE(WatchDoorbell(*listener, *server, bell.Waitable()));
        event = Next(*listener);
        EXPECT_EQ(event.kind, InboundEvent::Kind::Rung) << "rung before the watch";
        EXPECT_EQ(event.stream, server);
        (void)bell.Drain();

        ASSERT_TRUE(WatchDoorbell(*listener, *server, bell.Waitable()));
        ASSERT_TRUE(bell.Ring());
        std::this_thread::sleep_for(50ms);  // so that the ring has most likely been seen already
        if (end.closes) {
            CloseInbound(*listener, *server);
            EXPECT_EQ(WaitInbound(*listener, In(200ms)).kind, InboundEvent::Kind::Woken) << end.what;
            continue;
        }
        UnwatchDoorbell(*listener, *server);
        (void)bell.Drain();
        // Watched anew: the ring of the watch that ended is not this one's.
        ASSERT_TRUE(WatchDoorbell(*listener, *server, bell.Waitable()));
        EXPECT_EQ(WaitInbound(*listener, In(200ms)).kind, InboundEvent::Kind::Woken) << end.what;
        ASSERT_TRUE(bell.Ring());
        event = Next(*listener);
        EXPECT_EQ(event.kind, InboundEvent::Kind::Rung) << "watched anew";
        (void)bell.Drain();
        ASSERT_TRUE(WatchDoorbell(*listener, *server, bell.Waitable()));
        UnwatchDoorbell(*listener, *server);
        ASSERT_TRUE(bell.Ring());
        EXPECT_EQ(WaitInbound(*listener, In(200ms)).kind, InboundEvent::Kind::Woken) << "rung once unwatched";
        CloseInbound(*listener, *server);
    }
}

// A ring's objects go from the accepting side to the connector beside the
// stream's bytes; what the connector takes is the same region and doorbell.
TEST_F(TransportTest, ObjectsHandedOnAnAcceptedStreamAreTakenByTheConnectorAsTheSameRegionAndDoorbell)
{
    ListenerPtr listener = Listen();
    StreamPtr client = Connect();
    ExpectObjects(*client);
    Stream* server = Accept(*listener);
    ASSERT_NE(server, nullptr);
    constexpr std::size_t kSize = 64 * 1024;
    Ring::SeamError error = Ring::SeamError::Failed;
    Ring::SharedRegion region = Ring::SharedRegion::Create(kSize, error);
    ASSERT_TRUE(region);
    Ring::Doorbell bell = Ring::Doorbell::Create(error);
    ASSERT_TRUE(bell);

    const std::intptr_t objects[] = {region.Object(), bell.Waitable()};
    std::uint64_t tokens[2] = {};
    ASSERT_TRUE(HandObjects(*listener, *server, objects, 2, tokens));
    const std::string carrier = "attach";
    ArmWrite(*listener, *server, carrier.data(), carrier.size());
    const InboundEvent written = Next(*listener);
    ASSERT_EQ(written.kind, InboundEvent::Kind::Written);
    ASSERT_EQ(written.bytes, carrier.size());
    EXPECT_EQ(Receive(*client, carrier.size(), In(5s)), carrier);

    std::intptr_t taken[2] = {};
    ASSERT_TRUE(TakeObjects(*client, tokens, 2, taken));
    Ring::SharedRegion theirs = Ring::SharedRegion::Adopt(taken[0], kSize, error);
    ASSERT_TRUE(theirs) << static_cast<int>(error);
    Ring::Doorbell theirBell = Ring::Doorbell::Adopt(taken[1], error);
    ASSERT_TRUE(theirBell) << static_cast<int>(error);

    static const char kText[] = "written by the taker";
    std::memcpy(static_cast<char*>(theirs.Base()) + kSize - sizeof kText, kText, sizeof kText);
    EXPECT_STREQ(static_cast<const char*>(region.Base()) + kSize - sizeof kText, kText);
    ASSERT_TRUE(WatchDoorbell(*listener, *server, bell.Waitable()));
    ASSERT_TRUE(theirBell.Ring());
    const InboundEvent rung = Next(*listener);
    EXPECT_EQ(rung.kind, InboundEvent::Kind::Rung);
    EXPECT_EQ(rung.stream, server);
    CloseInbound(*listener, *server);
}

// The same across processes, as between a host and the service: the
// connector takes region and doorbell, writes into the one and rings the other.
TEST_F(TransportTest, ObjectsHandedToAConnectorInAnotherProcessAreItsRegionAndDoorbellThere)
{
    ListenerPtr listener = Listen();
    constexpr std::size_t kSize = 64 * 1024;
    Ring::SeamError error = Ring::SeamError::Failed;
    Ring::SharedRegion region = Ring::SharedRegion::Create(kSize, error);
    ASSERT_TRUE(region);
    Ring::Doorbell bell = Ring::Doorbell::Create(error);
    ASSERT_TRUE(bell);
    const std::string peer = TestSupport::ExecutableDir() + "/ipc_transport_peer";
    TestSupport::ChildProcess taker({peer, "take", std::to_string(kModule), std::to_string(kSize)});

    // Bounded: a taker that fails says why on its output instead of connecting.
    const auto nextWithin = [&](InboundEvent::Kind wanted) {
        const Deadline deadline = In(30s);
        for (;;) {
            const InboundEvent event = WaitInbound(*listener, deadline);
            if (event.kind == wanted || Clock::now() >= deadline) {
                return event;
            }
        }
    };
    const InboundEvent accepted = nextWithin(InboundEvent::Kind::Accepted);
    ASSERT_EQ(accepted.kind, InboundEvent::Kind::Accepted) << taker.ReadLine(1s).value_or("(nothing said)");
    Stream& server = *accepted.stream;
    const std::intptr_t objects[] = {region.Object(), bell.Waitable()};
    std::uint64_t tokens[2] = {};
    ASSERT_TRUE(HandObjects(*listener, server, objects, 2, tokens));
    ASSERT_TRUE(WatchDoorbell(*listener, server, bell.Waitable()));
    ArmWrite(*listener, server, tokens, sizeof tokens);  // the bytes that carry them

    const InboundEvent rung = nextWithin(InboundEvent::Kind::Rung);
    EXPECT_EQ(rung.kind, InboundEvent::Kind::Rung);
    EXPECT_EQ(rung.stream, &server);
    EXPECT_EQ(taker.ReadLine(30s), "rang");
    EXPECT_STREQ(static_cast<const char*>(region.Base()) + kSize - sizeof "written by the taker in its own process",
                 "written by the taker in its own process");
    taker.CloseInput();
    EXPECT_EQ(taker.Wait(30s), 0);
    CloseInbound(*listener, server);
}

// Nothing to hand, too much, or nothing handed to take: refused, nothing moved.
TEST_F(TransportTest, HandingNoneOrTooManyObjectsAndTakingWhatWasNeverHandedAreRefused)
{
    ListenerPtr listener = Listen();
    StreamPtr client = Connect();
    Stream* server = Accept(*listener);
    ASSERT_NE(server, nullptr);
    Ring::SeamError error = Ring::SeamError::Failed;
    Ring::Doorbell bell = Ring::Doorbell::Create(error);
    ASSERT_TRUE(bell);
    const std::intptr_t objects[kMaxHandedObjects + 1] = {bell.Waitable(), bell.Waitable(), bell.Waitable(),
                                                          bell.Waitable()};
    std::uint64_t tokens[kMaxHandedObjects + 1] = {};
    EXPECT_FALSE(HandObjects(*listener, *server, objects, 0, tokens));
    EXPECT_FALSE(HandObjects(*listener, *server, objects, kMaxHandedObjects + 1, tokens));

    // Bytes that carried no objects.
    const std::string plain = "plain";
    ArmWrite(*listener, *server, plain.data(), plain.size());
    ASSERT_EQ(Next(*listener).kind, InboundEvent::Kind::Written);
    EXPECT_EQ(Receive(*client, plain.size(), In(5s)), plain);
    const std::uint64_t none[1] = {};
    std::intptr_t taken[1] = {};
    EXPECT_FALSE(TakeObjects(*client, none, 1, taken));
    CloseInbound(*listener, *server);
}

// The hand-off's rounds: a write of the watching thread stops on a full
// stream, the stream is watched, and nothing is reported until the peer reads; then Writable comes,
// the next write goes on where the last one ended, and the peer gets every
// byte counted as written, once and in order.
TEST_F(TransportTest, AFullWatchedStreamIsReportedWritableOnceItsPeerReadsAndNoByteIsLostOrMoved)
{
    ListenerPtr listener = Listen();
    StreamPtr client = Connect(kModule, listener.get());
    Stream* server = Accept(*listener);
    ASSERT_NE(server, nullptr);

    // The delivery thread's order: a first watch (the stream can take bytes),
    // then writes until it is full, then a watch that waits for the peer.
    WatchWritable(*listener, *client);
    ASSERT_EQ(Next(*listener).kind, InboundEvent::Kind::Writable);
    Numbered bytes;
    std::string got;
    std::vector<char> buffer(64 * 1024);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(bytes.WriteUntilFull(*client));
        // Full: a write without waiting takes nothing more.
        const char more = 'x';
        const ConstBuffer part{&more, 1};
        std::size_t written = 99;
        EXPECT_EQ(WriteSome(*client, &part, 1, written, kNoWait), IoStatus::Timeout);
        EXPECT_EQ(written, 0u);

        WatchWritable(*listener, *client);
        if (round == 0) {
            // No read armed yet: nothing to report.
            EXPECT_EQ(WaitInbound(*listener, In(200ms)).kind, InboundEvent::Kind::Woken);
        }
        ArmRead(*listener, *server, buffer.data(), buffer.size());
        for (;;) {
            const InboundEvent event = Next(*listener);
            if (event.kind == InboundEvent::Kind::Writable) {
                ASSERT_EQ(event.stream, client.get());
                break;
            }
            ASSERT_EQ(event.kind, InboundEvent::Kind::Data) << "round " << round;
            ASSERT_EQ(event.stream, server);
            got.append(buffer.data(), event.bytes);
            ArmRead(*listener, *server, buffer.data(), buffer.size());
        }
    }
    ASSERT_LE(got.size(), bytes.Written());
    got += ReceiveInbound(*listener, *server, bytes.Written() - got.size());
    EXPECT_EQ(got.size(), bytes.Written());
    EXPECT_TRUE(got == Numbered::First(bytes.Written())) << "bytes lost, doubled or moved";
    CloseInbound(*listener, *server);
}

// A full watched stream whose peer goes is reported too, and its next write
// says why.
TEST_F(TransportTest, AFullWatchedStreamWhosePeerClosesIsReportedAndItsNextWriteIsClosed)
{
    ListenerPtr listener = Listen();
    StreamPtr client = Connect(kModule, listener.get());
    Stream* server = Accept(*listener);
    ASSERT_NE(server, nullptr);
    WatchWritable(*listener, *client);  // this thread watches: its writes are the delivery thread's
    ASSERT_EQ(Next(*listener).kind, InboundEvent::Kind::Writable);
    Numbered bytes;
    ASSERT_TRUE(bytes.WriteUntilFull(*client));
    WatchWritable(*listener, *client);
    CloseInbound(*listener, *server);

    const InboundEvent event = Next(*listener);
    EXPECT_EQ(event.kind, InboundEvent::Kind::Writable);
    EXPECT_EQ(event.stream, client.get());
    const char more = 'x';
    const ConstBuffer part{&more, 1};
    std::size_t written = 0;
    EXPECT_EQ(WriteSome(*client, &part, 1, written, In(5s)), IoStatus::Closed);
}

// What a write that stopped on a full stream counted as written reaches the
// peer although the writer closes right after a write of nothing, which
// waits for it: then the peer sees the close.
TEST_F(TransportTest, AWriteOfNothingBeforeTheCloseKeepsEveryByteCountedAsWritten)
{
    ListenerPtr listener = Listen();
    StreamPtr client = Connect(kModule, listener.get());
    Stream* server = Accept(*listener);
    ASSERT_NE(server, nullptr);
    WatchWritable(*listener, *client);  // this thread watches: its writes are the delivery thread's
    ASSERT_EQ(Next(*listener).kind, InboundEvent::Kind::Writable);
    Numbered bytes;
    ASSERT_TRUE(bytes.WriteUntilFull(*client));

    std::atomic<IoStatus> drained{IoStatus::Failed};
    std::thread closer([&] {
        std::size_t none = 99;
        drained = WriteSome(*client, nullptr, 0, none, In(30s));
        client.reset();
    });
    std::string got;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        ArmRead(*listener, *server, buffer.data(), buffer.size());
        const InboundEvent event = Next(*listener);
        ASSERT_EQ(event.stream, server);
        if (event.kind != InboundEvent::Kind::Data) {
            EXPECT_EQ(event.kind, InboundEvent::Kind::Closed);
            break;
        }
        got.append(buffer.data(), event.bytes);
    }
    closer.join();
    EXPECT_EQ(drained.load(), IoStatus::Ok);
    EXPECT_EQ(got.size(), bytes.Written());
    EXPECT_TRUE(got == Numbered::First(bytes.Written())) << "bytes lost, doubled or moved";
    CloseInbound(*listener, *server);
}

// A thread that wrote until the stream was full and then ended leaves nothing
// behind that its end could drop: every byte it counted as written arrives.
TEST_F(TransportTest, AWriterThatStoppedOnAFullStreamAndEndedLosesNoByte)
{
    ListenerPtr listener = Listen();
    StreamPtr client = Connect(kModule, listener.get());
    Stream* server = Accept(*listener);
    ASSERT_NE(server, nullptr);
    Numbered bytes;
    bool full = false;
    std::thread writer([&] { full = bytes.WriteUntilFull(*client); });
    writer.join();
    ASSERT_TRUE(full);

    const std::string got = ReceiveInbound(*listener, *server, bytes.Written());
    EXPECT_TRUE(got == Numbered::First(bytes.Written())) << "bytes lost, doubled or moved";
    const ConstBuffer part{"!", 1};
    std::size_t written = 0;
    ASSERT_EQ(WriteSome(*client, &part, 1, written, In(5s)), IoStatus::Ok);
    EXPECT_EQ(ReceiveInbound(*listener, *server, 1), "!");
    CloseInbound(*listener, *server);
}
