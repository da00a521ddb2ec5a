// What one body in a connection's ring holds: one frame as on the wire, of
// kind Post, whose correlation ID field (0 on the socket's posts) carries the
// producer's socket count when it was put (ring_order.h).
#pragma once

#include "IPCMessage.h"
#include "frame.h"

#include <cstddef>
#include <cstdint>

namespace VeltrosaIPC {
namespace Ring {

void EncodeRecordHeader(const TagIPCMessageItem& item, std::uint64_t socketCount,
                        unsigned char (&out)[kFrameHeaderSize]) noexcept;

struct RingRecord {
    FrameHeader header;
    std::uint64_t socketCount = 0;
    const unsigned char* body = nullptr;  // header.item.dataLen bytes within what was decoded
};

// The size of the frame whose first bytes (copied out of the ring) these
// are, as its header says; 0 when they hold no header of a frame. Only for
// making room: the body is checked whole with DecodeRecord.
std::size_t AnnouncedFrameSize(const unsigned char* first, std::size_t length) noexcept;

// Checks a body the consumer copied out of the ring: exactly one post, whole,
// with nothing after it and a body of at most largestBody bytes. False: the
// producer wrote what it cannot have meant; the connection goes.
bool DecodeRecord(const unsigned char* bytes, std::size_t size, std::size_t largestBody, RingRecord& record) noexcept;

}  // namespace Ring
}  // namespace VeltrosaIPC
