// Peers that stop reading: a writer loses only its deadline, an answer that is
// not read holds delivery up only briefly, and a full outbound stream that the
// delivery loop watches is reported once it drains.
#include "ipc_posix_support.h"
#include "client_core.h"
#include "frame.h"
#include "ipc_inbox.h"
#include "transport.h"
#include "write_all.h"

#include <memory>
#include <thread>

#include <sys/un.h>
#include <unistd.h>

namespace IPCTest {
namespace {

// A peer that accepts but never reads: the writer gives up at its deadline and
// does not write on the half-written connection again.
TEST_F(IpcPosix, PeerThatStopsReadingCostsAWriterOnlyItsDeadline)
{
    const std::string path = EndpointPath(kPeer);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = AddressOf(path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);

    IPCMessageClient client(kSelf, false, false);
    client.Start();
    std::string body(8 * 1024 * 1024, 'b');  // far more than a socket buffer holds
    TagIPCMessageItem item = MakeItem(kPeer, kSelf, kPeer + 1);
    item.dataLen = static_cast<std::int32_t>(body.size());
    item.data = &body[0];

    TagIPCMessageItem reply;
    auto start = Clock::now();
    EXPECT_FALSE(client.SendIPCMessage(item, reply, 300));
    auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    EXPECT_EQ(reply.data, nullptr);

    start = Clock::now();
    EXPECT_FALSE(client.PostIPCMessage(item));  // its own limit of a second
    elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(4));

    // A small post goes out whole on a connection of its own.
    TagIPCMessageItem small = MakeItem(kPeer, kSelf, kPeer + 2);
    EXPECT_TRUE(client.PostIPCMessage(small));
    int connections = 0;
    bool sawSmall = false;
    for (;;) {
        pollfd entry{listener, POLLIN, 0};
        if (::poll(&entry, 1, 200) <= 0) {
            break;
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        ++connections;
        unsigned char header[VeltrosaIPC::kFrameHeaderSize];
        pollfd data{fd, POLLIN, 0};
        if (::poll(&data, 1, 200) > 0 && ::recv(fd, header, sizeof header, MSG_WAITALL) == sizeof header) {
            const auto decoded = VeltrosaIPC::DecodeFrame(header, sizeof header);
            sawSmall = sawSmall || (decoded.status == VeltrosaIPC::DecodeResult::Status::Frame &&
                                    decoded.header.item.msgId == kPeer + 2);
        }
        ::close(fd);
    }
    EXPECT_TRUE(sawSmall);
    EXPECT_EQ(connections, 3);  // one per write that did not complete, one for the small post
    ::close(listener);
}

// A requester that does not read its answer holds the delivery thread up not
// at all: the answer waits in its connection's queue, and the connection goes
// once the peer took nothing of it for a while.
TEST_F(IpcPosix, RequesterThatStopsReadingHoldsUpDeliveryOnlyBriefly)
{
    static std::string answer(4 * 1024 * 1024, 'a');
    Inbox inbox;
    auto client = std::make_unique<IPCMessageClient>(kSelf, false, false);
    client->RegisterRequestHandler(kSelf + 1, [](TagIPCMessageItem& request, TagIPCMessageItem& reply) {
        reply = request;
        reply.dataLen = static_cast<std::int32_t>(answer.size());
        reply.data = &answer[0];
        return true;
    });
    client->RegisterHandler(kSelf + 2, inbox.Handler());
    client->Start();

    const int hog = ConnectTo(EndpointPath(kSelf));
    ASSERT_GE(hog, 0);
    Bytes request = PostFrame(kSelf + 1, "");
    request[6] = static_cast<unsigned char>(VeltrosaIPC::FrameKind::Request);
    ASSERT_TRUE(SendAll(hog, request));

    const int other = ConnectTo(EndpointPath(kSelf));
    ASSERT_GE(other, 0);
    ASSERT_TRUE(SendAll(other, PostFrame(kSelf + 2, "meanwhile")));
    auto got = inbox.Next(std::chrono::seconds(5));
    ASSERT_TRUE(got.has_value()) << "delivery stayed blocked by the requester that does not read";
    EXPECT_EQ(got->bytes, "meanwhile");

    // The hog's connection is closed after part of the answer, once it took
    // nothing for longer than the client lets an answer stall.
    std::this_thread::sleep_for(VeltrosaIPC::ClientCore::kReplyStallTimeout * 2);
    std::size_t drained = 0;
    bool closed = false;
    std::vector<char> sink(64 * 1024);
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!closed && Clock::now() < until) {
        pollfd entry{hog, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(hog, sink.data(), sink.size(), 0);
        if (n > 0) {
            drained += static_cast<std::size_t>(n);
        } else {
            closed = true;
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(drained, VeltrosaIPC::kFrameHeaderSize + answer.size());

    // A second hog while the client is destroyed: the destructor waits at most
    // for that write limit.
    const int hog2 = ConnectTo(EndpointPath(kSelf));
    ASSERT_GE(hog2, 0);
    ASSERT_TRUE(SendAll(hog2, request));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    client.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    ::close(hog);
    ::close(hog2);
    ::close(other);
}

// An outbound stream the delivery loop watches is reported once it can take
// bytes again, and not before.
TEST_F(IpcPosix, WatchedOutboundStreamIsReportedWhenItDrains)
{
    VeltrosaIPC::ListenError listenError = VeltrosaIPC::ListenError::Failed;
    VeltrosaIPC::ListenerPtr listener = VeltrosaIPC::ListenEndpoint(kSelf, listenError);
    ASSERT_NE(listener, nullptr);
    VeltrosaIPC::ConnectError connectError = VeltrosaIPC::ConnectError::Failed;
    VeltrosaIPC::StreamPtr out =
        VeltrosaIPC::ConnectEndpoint(kSelf, Clock::now() + std::chrono::seconds(5), connectError);
    ASSERT_NE(out, nullptr);
    const VeltrosaIPC::InboundEvent accepted = VeltrosaIPC::WaitInbound(*listener);
    ASSERT_EQ(accepted.kind, VeltrosaIPC::InboundEvent::Kind::Accepted);

    std::vector<unsigned char> chunk(64 * 1024, 'w');
    const VeltrosaIPC::ConstBuffer part{chunk.data(), chunk.size()};
    std::size_t filled = 0;
    while (VeltrosaIPC::WriteAll(*out, &part, 1, Clock::now() + std::chrono::milliseconds(20)) ==
           VeltrosaIPC::IoStatus::Ok) {
        filled += chunk.size();
        ASSERT_LT(filled, 64u * 1024 * 1024) << "the socket never filled";
    }

    VeltrosaIPC::WatchWritable(*listener, *out);
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        VeltrosaIPC::WakeListener(*listener);
    });
    EXPECT_EQ(VeltrosaIPC::WaitInbound(*listener).kind, VeltrosaIPC::InboundEvent::Kind::Woken)
        << "reported while full";
    waker.join();

    std::vector<unsigned char> sink(256 * 1024);
    VeltrosaIPC::ArmRead(*listener, *accepted.stream, sink.data(), sink.size());
    bool writable = false;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!writable && Clock::now() < until) {
        const VeltrosaIPC::InboundEvent event = VeltrosaIPC::WaitInbound(*listener);
        if (event.kind == VeltrosaIPC::InboundEvent::Kind::Data) {
            VeltrosaIPC::ArmRead(*listener, *accepted.stream, sink.data(), sink.size());
        }
        writable = event.kind == VeltrosaIPC::InboundEvent::Kind::Writable && event.stream == out.get();
        ASSERT_NE(event.kind, VeltrosaIPC::InboundEvent::Kind::Closed);
    }
    EXPECT_TRUE(writable);
    VeltrosaIPC::CloseInbound(*listener, *accepted.stream);
}

}  // namespace
}  // namespace IPCTest
