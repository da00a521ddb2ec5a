#include "frame.h"

#include "little_endian.h"

#include <cstring>

namespace VeltrosaIPC {
namespace {

using namespace LittleEndian;

constexpr unsigned char kMagic[4] = {0x56, 0x49, 0x50, 0x43};  // "VIPC"

std::int32_t GetSigned32(const unsigned char* in) noexcept
{
    // Two's complement by definition of the format; memcpy avoids an
    // implementation-defined narrowing conversion.
    std::uint32_t raw = Get32(in);
    std::int32_t value;
    std::memcpy(&value, &raw, sizeof value);
    return value;
}

bool IsKnownKind(std::uint16_t kind) noexcept
{
    return kind >= static_cast<std::uint16_t>(FrameKind::Post) &&
           kind <= static_cast<std::uint16_t>(FrameKind::Control);
}

DecodeResult Malformed() noexcept
{
    DecodeResult result;
    result.status = DecodeResult::Status::Malformed;
    return result;
}

}  // namespace

bool IsSendable(const TagIPCMessageItem& item, BodyEnd end) noexcept
{
    if (item.dataLen < (end == BodyEnd::AddZero ? 1 : 0) || !BodyFits(static_cast<std::size_t>(item.dataLen))) {
        return false;
    }
    return GivenBytes(item, end) == 0 || item.data != nullptr;
}

void EncodeFrameHeader(FrameKind kind, std::uint64_t correlationId, const TagIPCMessageItem& item,
                       unsigned char (&out)[kFrameHeaderSize]) noexcept
{
    std::memcpy(out, kMagic, sizeof kMagic);
    Put16(out + 4, kFrameVersion);
    Put16(out + 6, static_cast<std::uint16_t>(kind));
    Put64(out + 8, correlationId);
    Put32(out + 16, static_cast<std::uint32_t>(item.dstModuleId));
    Put32(out + 20, static_cast<std::uint32_t>(item.srcModuleId));
    Put32(out + 24, static_cast<std::uint32_t>(item.msgId));
    Put32(out + 28, static_cast<std::uint32_t>(item.syncMsgId));
    Put32(out + 32, static_cast<std::uint32_t>(item.reserved));
    Put32(out + 36, item.tickCount);
    Put32(out + 40, static_cast<std::uint32_t>(item.dataLen));
    out[44] = item.itemFlag;
    out[45] = out[46] = out[47] = 0;
}

DecodeResult DecodeFrame(const unsigned char* bytes, std::size_t size) noexcept
{
    // Reject garbage as soon as its first bytes show it, so that a peer cannot
    // hold a connection open with a few wrong bytes.
    if (size == 0) {
        return DecodeResult{};
    }
    const std::size_t magicSeen = size < sizeof kMagic ? size : sizeof kMagic;
    if (std::memcmp(bytes, kMagic, magicSeen) != 0) {
        return Malformed();
    }
    if (size >= 6 && Get16(bytes + 4) != kFrameVersion) {
        return Malformed();
    }
    if (size >= 8 && !IsKnownKind(Get16(bytes + 6))) {
        return Malformed();
    }
    if (size < kFrameHeaderSize) {
        return DecodeResult{};
    }

    DecodeResult result;
    FrameHeader& header = result.header;
    header.kind = static_cast<FrameKind>(Get16(bytes + 6));
    header.correlationId = Get64(bytes + 8);
    header.item.dstModuleId = GetSigned32(bytes + 16);
    header.item.srcModuleId = GetSigned32(bytes + 20);
    header.item.msgId = GetSigned32(bytes + 24);
    header.item.syncMsgId = GetSigned32(bytes + 28);
    header.item.reserved = GetSigned32(bytes + 32);
    header.item.tickCount = Get32(bytes + 36);
    header.item.dataLen = GetSigned32(bytes + 40);
    header.item.itemFlag = bytes[44];
    if (header.item.dataLen < 0 || !BodyFits(static_cast<std::size_t>(header.item.dataLen))) {
        return Malformed();
    }
    if (bytes[45] != 0 || bytes[46] != 0 || bytes[47] != 0) {
        return Malformed();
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

}  // namespace VeltrosaIPC
