// The frames by which the two ends of a connection agree to carry its posts
// through a shared-memory ring (docs/internals.md, "Shared-memory rings").
//
// The consumer (the accepting end) speaks first, in a frame that today's
// connector provably drops: a Reply of correlation ID 0, which no request
// waits for (correlation IDs start at 1), so its reader discards it as a late
// reply. msgId names the control message; the bodies are little-endian:
//
//   RingOffer   offset size
//                    0    4 lowest capability version the consumer speaks
//                    4    4 highest
//                    8    4 ring capacity (bytes of data, a power of two)
//                   12    4 largest body the consumer takes through the ring
//
// A longer body is one of a later version (its first 16 bytes mean the same);
// a shorter one, or one whose versions or sizes are impossible, is refused.
//
// The producer answers only a consumer that offered, so in a frame of kind
// Control, which a peer that offered nothing drops the stream for:
//
//   RingAccept  offset size
//                    0    4 the version both speak, within the offer's
//
// Then the consumer makes the ring and names it, a correlation-0 reply again
// (POSIX: the region's and the doorbells' descriptors ride on its bytes, and
// the tokens are 0; Windows: the tokens are the handles' values in the
// producer's process):
//
//   RingSwitch  the accept's body, a Control frame: the producer's last frame
//               before its posts go through the ring (so the consumer reads
//               the ring only once it delivered everything sent before)
//
//   RingAttach  offset size
//                    0    4 the version accepted
//                    4    4 ring capacity, as offered
//                    8    4 largest body, as offered
//                   12    4 zero
//                   16    8 token of the region
//                   24    8 token of the consumer's doorbell (the producer rings it)
//                   32    8 token of the producer's doorbell (the consumer rings it)
#pragma once

#include "IPCMessage.h"
#include "frame.h"

#include <cstddef>
#include <cstdint>

namespace VeltrosaIPC {
namespace Ring {

constexpr std::uint32_t kCapabilityVersion = 1;
// Posts a connection delivers before the consumer offers a ring: one that
// carries nothing, or only requests and a handshake, costs no shared memory.
// The first post is enough: a host posts in bursts (64 of them at once, each
// a few hundred posts), and a ring that comes up only after some of a burst
// comes up after all of it, the consumer being busy with the others'. The
// producer looks for the offer once it wrote that many posts.
constexpr std::uint64_t kOfferAfterPosts = 1;

// msgId of a correlation-0 reply: which control message it is.
enum class ControlMessage : std::int32_t {
    Offer = 1,   // consumer -> producer, a correlation-0 reply
    Attach = 2,  // consumer -> producer, a correlation-0 reply
    Accept = 3,  // producer -> consumer, a Control frame
    Switch = 4,  // producer -> consumer, a Control frame: the last before the ring carries posts
};

constexpr std::size_t kOfferBodySize = 16;
constexpr std::size_t kOfferFrameSize = kFrameHeaderSize + kOfferBodySize;

struct Offer {
    std::uint32_t lowestVersion = kCapabilityVersion;
    std::uint32_t highestVersion = kCapabilityVersion;
    std::uint32_t capacity = 0;
    std::uint32_t largestBody = 0;
};

// True for a frame that travels consumer -> producer as ring control, not as
// the answer to a request.
inline bool IsControlReply(const FrameHeader& header) noexcept
{
    return header.kind == FrameKind::Reply && header.correlationId == 0;
}

// The item of a control frame encoded whole into `frame` (header, then
// `bodySize` bytes): its message and its body, for a writer that sends items.
inline TagIPCMessageItem ControlItem(ControlMessage message, unsigned char* frame, std::size_t bodySize) noexcept
{
    TagIPCMessageItem item;
    item.msgId = static_cast<std::int32_t>(message);
    item.dataLen = static_cast<std::int32_t>(bodySize);
    item.data = reinterpret_cast<char*>(frame + kFrameHeaderSize);
    return item;
}

// The whole frame of an offer: header and body.
void EncodeOffer(const Offer& offer, unsigned char (&out)[kOfferFrameSize]) noexcept;

// Reads the body of an offer frame; false when it is not one a producer may
// take (too short, versions or sizes impossible).
bool DecodeOffer(const unsigned char* body, std::size_t size, Offer& offer) noexcept;

// The version both speak, or 0 when they share none.
std::uint32_t AgreedVersion(const Offer& offer) noexcept;

constexpr std::size_t kAcceptBodySize = 4;
constexpr std::size_t kAcceptFrameSize = kFrameHeaderSize + kAcceptBodySize;

void EncodeAccept(std::uint32_t version, unsigned char (&out)[kAcceptFrameSize]) noexcept;

// The version of an accept frame's body, when it is one the consumer offered
// (within [offer.lowestVersion, offer.highestVersion]); else 0.
std::uint32_t DecodeAccept(const unsigned char* body, std::size_t size, const Offer& offer) noexcept;

// RingSwitch has the accept's body (the version), under its own msgId.
void EncodeSwitch(std::uint32_t version, unsigned char (&out)[kAcceptFrameSize]) noexcept;
bool DecodeSwitch(const unsigned char* body, std::size_t size, std::uint32_t version) noexcept;

constexpr std::size_t kAttachBodySize = 40;
constexpr std::size_t kAttachFrameSize = kFrameHeaderSize + kAttachBodySize;

struct Attach {
    std::uint32_t version = 0;
    std::uint32_t capacity = 0;
    std::uint32_t largestBody = 0;
    std::uint64_t regionToken = 0;
    std::uint64_t consumerBellToken = 0;
    std::uint64_t producerBellToken = 0;
};

void EncodeAttach(const Attach& attach, unsigned char (&out)[kAttachFrameSize]) noexcept;

// Reads an attach frame's body for the producer that accepted `version` of
// `offer`: false unless it is exactly that version's body, naming the ring
// that was offered (the consumer may not change its sizes).
bool DecodeAttach(const unsigned char* body, std::size_t size, const Offer& offer, std::uint32_t version,
                  Attach& attach) noexcept;

}  // namespace Ring
}  // namespace VeltrosaIPC
