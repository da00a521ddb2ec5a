// DecodeFrame on arbitrary bytes: it reads only the bytes it is given, and what
// it accepts is exactly what EncodeFrameHeader writes.
#include "frame.h"
#include "fuzz_support.h"

#include <cstring>

using namespace VeltrosaIPC;
using FuzzSupport::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A copy of exactly size bytes, so that ASan sees any read past the end.
    FuzzSupport::Bytes bytes(data, data + size);
    const DecodeResult result = DecodeFrame(bytes.data(), bytes.size());
    switch (result.status) {
    case DecodeResult::Status::Malformed:
        // Garbage stays garbage however many bytes follow.
        if (size != 0) {
            bytes.push_back(0);
            Require(DecodeFrame(bytes.data(), bytes.size()).status == DecodeResult::Status::Malformed,
                    "more bytes turned garbage into a frame");
        }
        break;
    case DecodeResult::Status::NeedMore:
        Require(result.needed > size, "asks for bytes it already has");
        Require(result.needed <= kFrameHeaderSize + static_cast<std::size_t>(kMaxBodySize), "asks for too much");
        break;
    case DecodeResult::Status::Frame: {
        const TagIPCMessageItem& item = result.header.item;
        Require(item.dataLen >= 0 && item.dataLen <= kMaxBodySize, "body length out of range");
        Require(result.frameSize == kFrameHeaderSize + static_cast<std::size_t>(item.dataLen), "frame size");
        Require(result.frameSize <= size, "frame longer than its bytes");
        unsigned char again[kFrameHeaderSize];
        EncodeFrameHeader(result.header.kind, result.header.correlationId, item, again);
        Require(std::memcmp(again, bytes.data(), kFrameHeaderSize) == 0, "header does not encode back to its bytes");
        // Every shorter prefix is a frame still coming, never garbage.
        for (std::size_t prefix = 0; prefix < result.frameSize && prefix <= kFrameHeaderSize + 8; ++prefix) {
            const DecodeResult part = DecodeFrame(bytes.data(), prefix);
            Require(part.status == DecodeResult::Status::NeedMore, "a prefix of a frame is not NeedMore");
            Require(prefix < kFrameHeaderSize || part.needed == result.frameSize, "a prefix needs another size");
        }
        break;
    }
    }
    return 0;
}
