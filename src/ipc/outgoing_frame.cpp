/*
 * Describes one frame as pointer and size pairs and cuts that list at any byte offset.
 */
#include "outgoing_frame.h"

namespace VeltrosaIPC {
namespace {

const unsigned char kZeroByte = 0;

}  // namespace

OutgoingFrame::OutgoingFrame(FrameKind kind, std::uint64_t correlationId, const TagIPCMessageItem& item,
                             BodyEnd end) noexcept
    : kind_(kind)
{
    EncodeFrameHeader(kind, correlationId, item, header_);
    // Points into this object, so a copy would refer to the original's header.
    parts_[0] = {header_, sizeof header_};
    parts_[1] = {item.data, GivenBytes(item, end)};
    parts_[2] = {&kZeroByte, end == BodyEnd::AddZero ? 1u : 0u};
    size_ = sizeof header_ + static_cast<std::size_t>(item.dataLen);
}

std::size_t OutgoingFrame::PartsFrom(std::size_t offset, ConstBuffer* out) const noexcept
{
    std::size_t count = 0;
    for (const ConstBuffer& part : parts_) {
        // Empty parts are skipped too. With parts of 20, 10 and 1 bytes, offset 25 yields 5 bytes,
        // then 1.
        if (offset >= part.size) {
            offset -= part.size;
            continue;
        }
        out[count++] = {static_cast<const unsigned char*>(part.data) + offset, part.size - offset};
        offset = 0;
    }
    return count;
}

}  // namespace VeltrosaIPC
