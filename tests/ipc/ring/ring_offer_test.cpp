// The producer's side of the ring capability on a real connection: a reader
// of the outbound stream keeps the first offer of a version both speak and
// drops every other control reply, and the answers around them still reach
// their requests.
#include "outbound_connection.h"
#include "ring/ring_capability.h"
#include "transport_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace VeltrosaIPC {
namespace {

using namespace std::chrono_literals;

// Checks what an outbound connection does with ring control replies that share the stream with
// ordinary answers. One helper builds control frames, which are replies with correlation id 0, and
// the other builds an answer carrying a request's id. For each case the test sends the control
// frames and then the answer from the server end, waits for the answer, and asks the connection
// which offer it kept. That order matters: the answer follows the control frames on the same
// stream, so its arrival shows they have been read.
std::string ControlFrame(std::int32_t msgId, const std::vector<std::uint32_t>& words, std::size_t extra = 0)
{
    TagIPCMessageItem item;
    item.msgId = msgId;
    // The length covers the extra bytes too, so the frame stays well formed and the reader can
    // find the next one: four words and 24 extra bytes give 40.
    item.dataLen = static_cast<std::int32_t>(4 * words.size() + extra);
    unsigned char header[kFrameHeaderSize];
    EncodeFrameHeader(FrameKind::Reply, 0, item, header);
    std::string frame(reinterpret_cast<const char*>(header), sizeof header);
    for (std::uint32_t word : words) {
        for (int i = 0; i < 4; ++i) {
            // Low byte first, whatever the host's byte order: 0x00100000 goes out as 00 00 10 00.
            frame.push_back(static_cast<char>(word >> (8 * i)));
        }
    }
    frame.append(extra, '\xEE');
    return frame;
}

std::string Answer(std::uint64_t correlationId, const std::string& body)
{
    TagIPCMessageItem item;
    item.dataLen = static_cast<std::int32_t>(body.size());
    unsigned char header[kFrameHeaderSize];
    EncodeFrameHeader(FrameKind::Reply, correlationId, item, header);
    return std::string(reinterpret_cast<const char*>(header), sizeof header) + body;
}

constexpr std::int32_t kOffer = static_cast<std::int32_t>(Ring::ControlMessage::Offer);
constexpr std::uint32_t kMiB = 1u << 20;

class RingOffer : public TestSupport::TransportFixture {};

TEST_F(RingOffer, AReaderKeepsTheFirstOfferOfAVersionBothSpeak)
{
    // The first two words are the lowest and highest version offered, the third the capacity. So
    // {1, 4} is taken although it reaches beyond version 1, {2, 3} is not, and 1048577 fails for
    // not being a power of two.
    const struct {
        const char* what;
        std::string before;  // control frames ahead of the answer
        bool offered;
        std::uint32_t capacity;
    } cases[] = {
        {"no offer", "", false, 0},
        {"an offer", ControlFrame(kOffer, {1, 1, kMiB, kMiB}), true, kMiB},
        {"two offers: the first counts",
         ControlFrame(kOffer, {1, 1, kMiB, kMiB}) + ControlFrame(kOffer, {1, 1, 4096, 16}), true, kMiB},
        {"a later version's longer offer", ControlFrame(kOffer, {1, 4, 65536, 4096}, 24), true, 65536},
        {"an offer short of a word", ControlFrame(kOffer, {1, 1, kMiB}), false, 0},
        {"only later versions", ControlFrame(kOffer, {2, 3, kMiB, kMiB}), false, 0},
        {"an impossible capacity", ControlFrame(kOffer, {1, 1, kMiB + 1, kMiB}), false, 0},
        {"a control message this version does not know", ControlFrame(7, {1, 1, kMiB, kMiB}), false, 0},
        {"a malformed offer, then a good one",
         ControlFrame(kOffer, {0, 0, 0, 0}) + ControlFrame(kOffer, {1, 1, 8192, 100}), true, 8192},
    };
    for (const auto& c : cases) {
        // A new connection for each case, since a kept offer would otherwise carry over into the
        // next one.
        ListenerPtr listener = Listen();
        StreamPtr client = Connect();
        Stream* server = Accept(*listener);
        ASSERT_NE(server, nullptr) << c.what;
        OutboundConnection connection(std::move(client));
        {
            // Registered before the answer is sent, so that the answer finds its request waiting.
            OutboundConnection::ReplyWait wait(connection, 1);
            ASSERT_EQ(Send(*server, c.before + Answer(1, "the answer"), In(5s)), IoStatus::Ok) << c.what;
            TagIPCMessageItem reply;
            ASSERT_TRUE(wait.Await(reply, In(10s))) << c.what;
            EXPECT_EQ(std::string(reply.data, static_cast<std::size_t>(reply.dataLen)), "the answer") << c.what;
            // The reply's body belongs to the caller once Await has succeeded.
            delete[] reply.data;
        }
        Ring::Offer offer;
        EXPECT_EQ(connection.RingOffered(offer), c.offered) << c.what;
        if (c.offered) {
            // The capacity also tells which offer was kept: with two valid ones it must be 1 MiB,
            // not 4096.
            EXPECT_EQ(offer.capacity, c.capacity) << c.what;
        }
        // A refused offer costs only the ring; the connection must remain usable.
        EXPECT_FALSE(connection.IsBroken()) << c.what;
        CloseInbound(*listener, *server);
    }
}

}  // namespace
}  // namespace VeltrosaIPC
