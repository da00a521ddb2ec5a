// The frames of the ring capability: an offer is a frame today's decoder
// takes whole (a reply of correlation ID 0), its body is read strictly, and
// the two ends agree on a version or on none.
#include "ring/byte_ring.h"
#include "ring/ring_capability.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace VeltrosaIPC {
namespace Ring {
namespace {

using Bytes = std::vector<unsigned char>;

// Builds an offer body by hand, so the tests can also make ones that are not valid. The four words
// are little-endian: a capacity of 1 << 20 becomes the bytes 00 00 10 00 at offsets 8 to 11.
Bytes Body(std::uint32_t lowest, std::uint32_t highest, std::uint32_t capacity, std::uint32_t largest)
{
    Bytes body(kOfferBodySize);
    const std::uint32_t words[4] = {lowest, highest, capacity, largest};
    for (int w = 0; w < 4; ++w) {
        for (int i = 0; i < 4; ++i) {
            body[static_cast<std::size_t>(4 * w + i)] = static_cast<unsigned char>(words[w] >> (8 * i));
        }
    }
    return body;
}

TEST(RingCapability, AnOfferIsAWholeReplyOfCorrelationZeroThatTodaysDecoderTakes)
{
    // Only the two sizes are set; the versions keep their defaults, which the decoded offer must
    // show as kCapabilityVersion.
    Offer offer;
    offer.capacity = 1u << 20;
    offer.largestBody = 1u << 20;
    unsigned char frame[kOfferFrameSize];
    EncodeOffer(offer, frame);

    const DecodeResult result = DecodeFrame(frame, sizeof frame);
    ASSERT_EQ(result.status, DecodeResult::Status::Frame);
    // The frame size covers the whole buffer, so a decoder reading a stream leaves no bytes behind
    // that it would take for the next frame.
    EXPECT_EQ(result.frameSize, sizeof frame);
    EXPECT_TRUE(IsControlReply(result.header));
    EXPECT_EQ(result.header.item.msgId, static_cast<std::int32_t>(ControlMessage::Offer));

    Offer read;
    ASSERT_TRUE(DecodeOffer(frame + kFrameHeaderSize, kOfferBodySize, read));
    EXPECT_EQ(read.lowestVersion, kCapabilityVersion);
    EXPECT_EQ(read.highestVersion, kCapabilityVersion);
    EXPECT_EQ(read.capacity, offer.capacity);
    EXPECT_EQ(read.largestBody, offer.largestBody);
}

// Both the kind and the ID count. Each refused case gets just one of them wrong, so a check that
// looks at only one would fail here.
TEST(RingCapability, OnlyAReplyOfCorrelationZeroIsControl)
{
    const struct {
        FrameKind kind;
        std::uint64_t correlationId;
        bool control;
    } cases[] = {
        {FrameKind::Reply, 0, true},
        {FrameKind::Reply, 1, false},  // the answer to a request
        {FrameKind::Post, 0, false},
        {FrameKind::Request, 0, false},
    };
    for (const auto& c : cases) {
        FrameHeader header;
        header.kind = c.kind;
        header.correlationId = c.correlationId;
        EXPECT_EQ(IsControlReply(header), c.control)
            << "kind " << static_cast<int>(c.kind) << ", correlation " << c.correlationId;
    }
}

TEST(RingCapability, AnOfferBodyIsReadStrictly)
{
    const std::uint32_t mib = 1u << 20;
    Bytes shortened = Body(1, 1, mib, mib);
    shortened.pop_back();
    Bytes later = Body(1, 3, mib, mib);
    // An offer may be longer than this version knows, so that later versions can add fields at the
    // end. Its range of 1 to 3 still includes this version.
    later.resize(32, 0xEE);  // what a later version adds is not read
    // Each refused body breaks one rule and keeps to the others. For example, mib + 8 is large
    // enough and a multiple of 8, so only the power-of-two rule can refuse it.
    const struct {
        const char* what;
        Bytes body;
        bool taken;
    } cases[] = {
        {"this version", Body(1, 1, mib, mib), true},
        {"a later version's longer body", later, true},
        {"the smallest ring", Body(1, 1, kMinCapacity, 1), true},
        {"one byte short", shortened, false},
        {"empty", Bytes{}, false},
        {"version 0", Body(0, 1, mib, mib), false},
        {"lowest above highest", Body(2, 1, mib, mib), false},
        {"capacity not a power of two", Body(1, 1, mib + 8, mib), false},
        {"capacity below the smallest", Body(1, 1, kMinCapacity / 2, 1), false},
        {"no body can pass", Body(1, 1, mib, 0), false},
        {"a body larger than any frame's", Body(1, 1, mib, static_cast<std::uint32_t>(kMaxBodySize + 1)), false},
    };
    for (const auto& c : cases) {
        Offer offer;
        EXPECT_EQ(DecodeOffer(c.body.data(), c.body.size(), offer), c.taken) << c.what;
    }
    // 77 is not a capacity an offer could carry, so it can only still be there if the decoder left
    // the output alone.
    Offer untouched;
    untouched.capacity = 77;
    // The length is right and only the pointer is null, so the length check alone would let this
    // through.
    EXPECT_FALSE(DecodeOffer(nullptr, kOfferBodySize, untouched));
    EXPECT_EQ(untouched.capacity, 77u) << "a refused offer leaves the output alone";
}

// The result is the version to use, or 0 for none. 0 is free for that because an offer naming
// version 0 is refused. A range of 2 to 5 leaves out version 1, so it gives 0.
TEST(RingCapability, TheEndsAgreeOnTheHighestVersionBothSpeak)
{
    const struct {
        std::uint32_t lowest, highest, agreed;
    } cases[] = {
        {1, 1, 1},
        {1, 5, kCapabilityVersion},  // a later consumer that still speaks ours
        {2, 5, 0},                   // one that no longer does: the socket stays
    };
    for (const auto& c : cases) {
        Offer offer;
        offer.lowestVersion = c.lowest;
        offer.highestVersion = c.highest;
        EXPECT_EQ(AgreedVersion(offer), c.agreed) << c.lowest << ".." << c.highest;
    }
}

TEST(RingCapability, AnAcceptIsAControlFrameOfAVersionTheConsumerOffered)
{
    unsigned char frame[kAcceptFrameSize];
    EncodeAccept(1, frame);
    const DecodeResult result = DecodeFrame(frame, sizeof frame);
    ASSERT_EQ(result.status, DecodeResult::Status::Frame);
    // An accept has a frame kind of its own, while an offer and an attach are replies of
    // correlation ID 0.
    EXPECT_EQ(result.header.kind, FrameKind::Control);
    EXPECT_EQ(result.header.item.msgId, static_cast<std::int32_t>(ControlMessage::Accept));

    // The answer is checked against the range that was offered, 1 to 2 here: 1 is taken, 3 lies
    // above it and 0 below it.
    Offer offer;
    offer.lowestVersion = 1;
    offer.highestVersion = 2;
    const unsigned char* body = frame + kFrameHeaderSize;
    EXPECT_EQ(DecodeAccept(body, kAcceptBodySize, offer), 1u);
    unsigned char three[kAcceptFrameSize];
    EncodeAccept(3, three);
    EXPECT_EQ(DecodeAccept(three + kFrameHeaderSize, kAcceptBodySize, offer), 0u) << "not offered";
    unsigned char zero[kAcceptFrameSize];
    EncodeAccept(0, zero);
    EXPECT_EQ(DecodeAccept(zero + kFrameHeaderSize, kAcceptBodySize, offer), 0u);
    EXPECT_EQ(DecodeAccept(body, kAcceptBodySize - 1, offer), 0u) << "short";
    // Unlike an offer, an accept must have its exact length. The extra byte lies outside the body,
    // so the refusal has to come from the length, before anything is read.
    EXPECT_EQ(DecodeAccept(body, kAcceptBodySize + 1, offer), 0u) << "long";
    EXPECT_EQ(DecodeAccept(nullptr, kAcceptBodySize, offer), 0u);
}

TEST(RingCapability, AnAttachNamesTheOfferedRingAtTheAcceptedVersion)
{
    Offer offer;
    offer.capacity = 1u << 20;
    offer.largestBody = 1u << 16;
    Attach attach;
    attach.version = 1;
    attach.capacity = offer.capacity;
    attach.largestBody = offer.largestBody;
    // Three different tokens, two of them using the upper 32 bits, so that a token cut to 32 bits
    // or swapped with another shows after decoding.
    attach.regionToken = 0x1122334455667788ull;
    attach.consumerBellToken = 0x99;
    attach.producerBellToken = 0xFFFFFFFF00000001ull;
    unsigned char frame[kAttachFrameSize];
    EncodeAttach(attach, frame);
    const DecodeResult result = DecodeFrame(frame, sizeof frame);
    ASSERT_EQ(result.status, DecodeResult::Status::Frame);
    EXPECT_TRUE(IsControlReply(result.header));
    EXPECT_EQ(result.header.item.msgId, static_cast<std::int32_t>(ControlMessage::Attach));

    Attach read;
    // Decoding needs the offer and the accepted version, because an attach is taken only if it
    // repeats both.
    ASSERT_TRUE(DecodeAttach(frame + kFrameHeaderSize, kAttachBodySize, offer, 1, read));
    EXPECT_EQ(read.regionToken, attach.regionToken);
    EXPECT_EQ(read.consumerBellToken, attach.consumerBellToken);
    EXPECT_EQ(read.producerBellToken, attach.producerBellToken);

    // Each call copies the good body afresh and changes one byte, so every case differs from a
    // valid attach in one field only.
    auto patched = [&](std::size_t offset, unsigned char value) {
        Bytes body(frame + kFrameHeaderSize, frame + sizeof frame);
        body[offset] = value;
        return body;
    };
    // The version starts at byte 0, the capacity at 4, the largest body at 8 and the reserved word
    // at 12. Setting byte 6 to 0x20 turns 1 << 20 into 1 << 21, a valid capacity but not the
    // offered one; byte 10 turns 1 << 16 into 1 << 17 in the same way.
    const struct {
        const char* what;
        Bytes body;
        std::uint32_t accepted;
    } refused[] = {
        {"another version", patched(0, 2), 1},
        {"another capacity", patched(6, 0x20), 1},
        {"another largest body", patched(10, 0x02), 1},
        {"a non-zero reserved word", patched(12, 1), 1},
        {"nothing accepted", Bytes(frame + kFrameHeaderSize, frame + sizeof frame), 0},
        {"one byte short", Bytes(frame + kFrameHeaderSize, frame + sizeof frame - 1), 1},
    };
    for (const auto& c : refused) {
        Attach untouched;
        EXPECT_FALSE(DecodeAttach(c.body.data(), c.body.size(), offer, c.accepted, untouched)) << c.what;
        // A token of 0 is the default, so none of the refused body's tokens may have reached the
        // output before the refusal.
        EXPECT_EQ(untouched.regionToken, 0u) << c.what;
    }
}

}  // namespace
}  // namespace Ring
}  // namespace VeltrosaIPC
