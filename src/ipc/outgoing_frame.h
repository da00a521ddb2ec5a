// Frames on their way out: the encoded header and the parts of one frame.
#pragma once

#include "frame.h"
#include "transport.h"

#include <cstddef>

namespace VeltrosaIPC {

// One frame as the pieces that go on the wire: the header, the caller's body
// bytes (not copied) and, with BodyEnd::AddZero, one zero byte. The item must
// be sendable (IsSendable with the same end) and its data must outlive the
// frame.
class OutgoingFrame {
public:
    OutgoingFrame(FrameKind kind, std::uint64_t correlationId, const TagIPCMessageItem& item, BodyEnd end) noexcept;
    OutgoingFrame(const OutgoingFrame&) = delete;
    OutgoingFrame& operator=(const OutgoingFrame&) = delete;

    FrameKind Kind() const noexcept { return kind_; }
    std::size_t size() const noexcept { return size_; }

    // The parts of the bytes from `offset` on (at most 3), into out; their count.
    std::size_t PartsFrom(std::size_t offset, ConstBuffer* out) const noexcept;

private:
    FrameKind kind_;
    unsigned char header_[kFrameHeaderSize];
    ConstBuffer parts_[3];
    std::size_t size_ = 0;
};

}  // namespace VeltrosaIPC
