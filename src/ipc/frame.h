// The wire format of one message on a stream: a fixed 48-byte little-endian
// header, then dataLen body bytes.
//
//   offset size field
//        0    4 magic          "VIPC" (0x56 0x49 0x50 0x43)
//        4    2 version        kFrameVersion
//        6    2 kind           FrameKind
//        8    8 correlationId  pairs a reply with its request; 0 on posts
//       16    4 dstModuleId    the fields of TagIPCMessageItem, carried unchanged:
//       20    4 srcModuleId
//       24    4 msgId
//       28    4 syncMsgId
//       32    4 reserved
//       36    4 tickCount
//       40    4 dataLen        0 .. kMaxBodySize
//       44    1 itemFlag
//       45    3 padding        zero
//       48      body
#pragma once

#include "IPCMessage.h"
#include "frame_limits.h"

#include <cstddef>
#include <cstdint>

namespace VeltrosaIPC {

constexpr std::size_t kFrameHeaderSize = 48;
constexpr std::size_t kCorrelationOffset = 8;  // where the header holds correlationId
constexpr std::uint16_t kFrameVersion = 1;

enum class FrameKind : std::uint16_t {
    Post = 1,
    Request = 2,
    Reply = 3,
    // Ring control from a connector to the peer that offered it a ring
    // (ring/ring_capability.h); a peer that offered none drops the stream.
    Control = 4,
};

struct FrameHeader {
    FrameKind kind = FrameKind::Post;
    std::uint64_t correlationId = 0;
    TagIPCMessageItem item;  // every field but data
};

// True when item may go on the wire: one item carries dataLen bytes, and data
// is set whenever it has bytes to give (with AddZero, dataLen is at least 1).
bool IsSendable(const TagIPCMessageItem& item, BodyEnd end = BodyEnd::AsGiven) noexcept;

// Writes the header of a frame carrying item (item.data is not read).
void EncodeFrameHeader(FrameKind kind, std::uint64_t correlationId, const TagIPCMessageItem& item,
                       unsigned char (&out)[kFrameHeaderSize]) noexcept;

struct DecodeResult {
    enum class Status {
        NeedMore,   // no complete frame yet; `needed` is the total size to wait for
        Frame,      // `header` is valid; the body is the dataLen bytes at offset kFrameHeaderSize
        Malformed,  // the bytes cannot start a valid frame; drop the stream
    };
    Status status = Status::NeedMore;
    FrameHeader header;
    std::size_t needed = kFrameHeaderSize;  // NeedMore: bytes the whole frame takes (or at least)
    std::size_t frameSize = 0;              // Frame: header + body
};

// Looks at the start of bytes[0, size). Pure: reads only those bytes.
DecodeResult DecodeFrame(const unsigned char* bytes, std::size_t size) noexcept;

}  // namespace VeltrosaIPC
