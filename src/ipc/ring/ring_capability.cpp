/*
 * Writes the ring's control messages as whole frames and checks their bodies when they arrive. The
 * encoders fill a caller's array whose size is part of its type, header first; the decoders see
 * only the body, so the caller must already have told the messages apart by their header. Nothing
 * is kept between calls: the offer is passed in again to check the accept and the attach, so each
 * end has to hold on to it until then.
 */
#include "ring_capability.h"

#include "byte_ring.h"
#include "little_endian.h"

#include <cstring>

namespace VeltrosaIPC {
namespace Ring {

using namespace LittleEndian;

void EncodeOffer(const Offer& offer, unsigned char (&out)[kOfferFrameSize]) noexcept
{
    TagIPCMessageItem item;
    item.msgId = static_cast<std::int32_t>(ControlMessage::Offer);
    item.dataLen = static_cast<std::int32_t>(kOfferBodySize);
    unsigned char header[kFrameHeaderSize];
    EncodeFrameHeader(FrameKind::Reply, 0, item, header);
    std::memcpy(out, header, sizeof header);
    unsigned char* body = out + kFrameHeaderSize;
    Put32(body, offer.lowestVersion);
    Put32(body + 4, offer.highestVersion);
    Put32(body + 8, offer.capacity);
    Put32(body + 12, offer.largestBody);
}

bool DecodeOffer(const unsigned char* body, std::size_t size, Offer& offer) noexcept
{
    // Only a minimum, so a longer body passes and its extra bytes are ignored. The four reads
    // below need all 16 bytes.
    if (body == nullptr || size < kOfferBodySize) {
        return false;
    }
    // Filled apart from the caller's offer, which stays untouched when the body is refused.
    Offer read;
    read.lowestVersion = Get32(body);
    read.highestVersion = Get32(body + 4);
    read.capacity = Get32(body + 8);
    read.largestBody = Get32(body + 12);
    // A body larger than the frame rule allows, or than a ring's data, could
    // never be taken whole: the consumer is confused, and no ring is made.
    if (read.lowestVersion == 0 || read.lowestVersion > read.highestVersion || !ValidCapacity(read.capacity) ||
        read.largestBody == 0 || !BodyFits(read.largestBody)) {
        return false;
    }
    offer = read;
    return true;
}

std::uint32_t AgreedVersion(const Offer& offer) noexcept
{
    if (offer.lowestVersion > kCapabilityVersion) {
        return 0;  // a consumer that has given up every version we speak
    }
    // The lower of the two highest versions. With ours at 1, an offer of 1 to 3 gives 1, and one
    // of 2 to 3 has already returned 0 above. DecodeOffer refuses a lowest version of 0, so 0 is
    // free to mean no agreement.
    return offer.highestVersion < kCapabilityVersion ? offer.highestVersion : kCapabilityVersion;
}

namespace {

// Accept and switch differ only in msgId, so both are built here.
void EncodeVersionControl(ControlMessage message, std::uint32_t version,
                          unsigned char (&out)[kAcceptFrameSize]) noexcept
{
    TagIPCMessageItem item;
    item.msgId = static_cast<std::int32_t>(message);
    item.dataLen = static_cast<std::int32_t>(kAcceptBodySize);
    unsigned char header[kFrameHeaderSize];
    EncodeFrameHeader(FrameKind::Control, 0, item, header);
    std::memcpy(out, header, sizeof header);
    Put32(out + kFrameHeaderSize, version);
}

}  // namespace

void EncodeAccept(std::uint32_t version, unsigned char (&out)[kAcceptFrameSize]) noexcept
{
    EncodeVersionControl(ControlMessage::Accept, version, out);
}

void EncodeSwitch(std::uint32_t version, unsigned char (&out)[kAcceptFrameSize]) noexcept
{
    EncodeVersionControl(ControlMessage::Switch, version, out);
}

// The version must equal the one accepted; being within the offered range is not enough.
bool DecodeSwitch(const unsigned char* body, std::size_t size, std::uint32_t version) noexcept
{
    return body != nullptr && size == kAcceptBodySize && Get32(body) == version;
}

std::uint32_t DecodeAccept(const unsigned char* body, std::size_t size, const Offer& offer) noexcept
{
    if (body == nullptr || size != kAcceptBodySize) {
        return 0;
    }
    const std::uint32_t version = Get32(body);
    // With an offer of 1 to 1, an accept of 2 returns 0, just as a body of the wrong size does.
    return version >= offer.lowestVersion && version <= offer.highestVersion ? version : 0;
}

void EncodeAttach(const Attach& attach, unsigned char (&out)[kAttachFrameSize]) noexcept
{
    TagIPCMessageItem item;
    item.msgId = static_cast<std::int32_t>(ControlMessage::Attach);
    item.dataLen = static_cast<std::int32_t>(kAttachBodySize);
    unsigned char header[kFrameHeaderSize];
    EncodeFrameHeader(FrameKind::Reply, 0, item, header);
    std::memcpy(out, header, sizeof header);
    unsigned char* body = out + kFrameHeaderSize;
    Put32(body, attach.version);
    Put32(body + 4, attach.capacity);
    Put32(body + 8, attach.largestBody);
    // Fills the gap before the tokens, which puts them at offsets 16, 24 and 32. DecodeAttach
    // refuses anything but zero here.
    Put32(body + 12, 0);
    Put64(body + 16, attach.regionToken);
    Put64(body + 24, attach.consumerBellToken);
    Put64(body + 32, attach.producerBellToken);
}

bool DecodeAttach(const unsigned char* body, std::size_t size, const Offer& offer, std::uint32_t version,
                  Attach& attach) noexcept
{
    // Version 0 is AgreedVersion's answer for no common version, so no attach can be taken after
    // it.
    if (body == nullptr || size != kAttachBodySize || version == 0) {
        return false;
    }
    Attach read;
    read.version = Get32(body);
    read.capacity = Get32(body + 4);
    read.largestBody = Get32(body + 8);
    read.regionToken = Get64(body + 16);
    read.consumerBellToken = Get64(body + 24);
    read.producerBellToken = Get64(body + 32);
    // The sizes must repeat the offer's, so those that passed DecodeOffer still hold. The tokens
    // are not judged here; taking over the objects does that.
    if (read.version != version || read.capacity != offer.capacity || read.largestBody != offer.largestBody ||
        Get32(body + 12) != 0) {
        return false;
    }
    attach = read;
    return true;
}

}  // namespace Ring
}  // namespace VeltrosaIPC
