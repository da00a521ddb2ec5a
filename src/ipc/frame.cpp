#include "frame.h"

#include <cstring>

namespace ipcmsg {
namespace {

constexpr unsigned char kMagic[4] = {0x56, 0x49, 0x50, 0x43};  // "VIPC"

void put16(unsigned char* out, std::uint16_t value) noexcept
{
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
}

void put32(unsigned char* out, std::uint32_t value) noexcept
{
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

void put64(unsigned char* out, std::uint64_t value) noexcept
{
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

std::uint16_t get16(const unsigned char* in) noexcept
{
    return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}

std::uint32_t get32(const unsigned char* in) noexcept
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | in[i];
    }
    return value;
}

std::uint64_t get64(const unsigned char* in) noexcept
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | in[i];
    }
    return value;
}

std::int32_t getSigned32(const unsigned char* in) noexcept
{
    // Two's complement by definition of the format; memcpy avoids an
    // implementation-defined narrowing conversion.
    std::uint32_t raw = get32(in);
    std::int32_t value;
    std::memcpy(&value, &raw, sizeof value);
    return value;
}

bool isKnownKind(std::uint16_t kind) noexcept
{
    return kind >= static_cast<std::uint16_t>(FrameKind::Post) && kind <= static_cast<std::uint16_t>(FrameKind::Reply);
}

DecodeResult malformed() noexcept
{
    DecodeResult result;
    result.status = DecodeResult::Status::Malformed;
    return result;
}

}  // namespace

bool isSendable(const TagIPCMessageItem& item, BodyEnd end) noexcept
{
    if (item.dataLen < (end == BodyEnd::AddZero ? 1 : 0) || !bodyFits(static_cast<std::size_t>(item.dataLen))) {
        return false;
    }
    return givenBytes(item, end) == 0 || item.data != nullptr;
}

void encodeFrameHeader(FrameKind kind, std::uint64_t correlationId, const TagIPCMessageItem& item,
                       unsigned char (&out)[kFrameHeaderSize]) noexcept
{
    std::memcpy(out, kMagic, sizeof kMagic);
    put16(out + 4, kFrameVersion);
    put16(out + 6, static_cast<std::uint16_t>(kind));
    put64(out + 8, correlationId);
    put32(out + 16, static_cast<std::uint32_t>(item.dstModuleId));
    put32(out + 20, static_cast<std::uint32_t>(item.srcModuleId));
    put32(out + 24, static_cast<std::uint32_t>(item.msgId));
    put32(out + 28, static_cast<std::uint32_t>(item.syncMsgId));
    put32(out + 32, static_cast<std::uint32_t>(item.reserved));
    put32(out + 36, item.tickCount);
    put32(out + 40, static_cast<std::uint32_t>(item.dataLen));
    out[44] = item.itemFlag;
    out[45] = out[46] = out[47] = 0;
}

DecodeResult decodeFrame(const unsigned char* bytes, std::size_t size) noexcept
{
    // Reject garbage as soon as its first bytes show it, so that a peer cannot
    // hold a connection open with a few wrong bytes.
    if (size == 0) {
        return DecodeResult{};
    }
    const std::size_t magicSeen = size < sizeof kMagic ? size : sizeof kMagic;
    if (std::memcmp(bytes, kMagic, magicSeen) != 0) {
        return malformed();
    }
    if (size >= 6 && get16(bytes + 4) != kFrameVersion) {
        return malformed();
    }
    if (size >= 8 && !isKnownKind(get16(bytes + 6))) {
        return malformed();
    }
    if (size < kFrameHeaderSize) {
        return DecodeResult{};
    }

    DecodeResult result;
    FrameHeader& header = result.header;
    header.kind = static_cast<FrameKind>(get16(bytes + 6));
    header.correlationId = get64(bytes + 8);
    header.item.dstModuleId = getSigned32(bytes + 16);
    header.item.srcModuleId = getSigned32(bytes + 20);
    header.item.msgId = getSigned32(bytes + 24);
    header.item.syncMsgId = getSigned32(bytes + 28);
    header.item.reserved = getSigned32(bytes + 32);
    header.item.tickCount = get32(bytes + 36);
    header.item.dataLen = getSigned32(bytes + 40);
    header.item.itemFlag = bytes[44];
    if (header.item.dataLen < 0 || !bodyFits(static_cast<std::size_t>(header.item.dataLen))) {
        return malformed();
    }
    if (bytes[45] != 0 || bytes[46] != 0 || bytes[47] != 0) {
        return malformed();
    }

    const std::size_t total = kFrameHeaderSize + static_cast<std::size_t>(header.item.dataLen);
    if (size < total) {
        result.status = DecodeResult::Status::NeedMore;
        result.needed = total;
        return result;
    }
    result.status = DecodeResult::Status::Frame;
    result.frameSize = total;
    return result;
}

}  // namespace ipcmsg
