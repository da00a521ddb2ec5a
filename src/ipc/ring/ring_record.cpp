/*
 * Ring records reuse the socket's frame codec: encoding passes the socket count in as the
 * correlation ID, and both readers rest on what DecodeFrame makes of the bytes.
 */
#include "ring_record.h"

namespace VeltrosaIPC {
namespace Ring {

void EncodeRecordHeader(const TagIPCMessageItem& item, std::uint64_t socketCount,
                        unsigned char (&out)[kFrameHeaderSize]) noexcept
{
    EncodeFrameHeader(FrameKind::Post, socketCount, item, out);
}

std::size_t AnnouncedFrameSize(const unsigned char* first, std::size_t length) noexcept
{
    if (first == nullptr || length < kFrameHeaderSize) {
        return 0;
    }
    const DecodeResult result = DecodeFrame(first, length);
    switch (result.status) {
    // A header whose body is not all in first ends here; a frame already complete takes the next
    // case.
    case DecodeResult::Status::NeedMore:
        return result.needed;
    case DecodeResult::Status::Frame:
        return result.frameSize;
    default:
        return 0;
    }
}

bool DecodeRecord(const unsigned char* bytes, std::size_t size, std::size_t largestBody, RingRecord& record) noexcept
{
    if (bytes == nullptr) {
        return false;
    }
    const DecodeResult result = DecodeFrame(bytes, size);
    // Equal sizes rule out trailing bytes: a 100-byte frame in a 120-byte record fails.
    if (result.status != DecodeResult::Status::Frame || result.frameSize != size ||
        result.header.kind != FrameKind::Post || static_cast<std::size_t>(result.header.item.dataLen) > largestBody) {
        return false;
    }
    record.header = result.header;
    record.socketCount = result.header.correlationId;
    // Not a copy: bytes must outlive the use of record.body.
    record.body = bytes + kFrameHeaderSize;
    return true;
}

}  // namespace Ring
}  // namespace VeltrosaIPC
