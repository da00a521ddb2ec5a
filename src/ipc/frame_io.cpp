#include "frame_io.h"

namespace ipcmsg {

namespace {

const unsigned char kZeroByte = 0;

}  // namespace

IoStatus writeFrame(Stream& stream, FrameKind kind, std::uint64_t correlationId, const TagIPCMessageItem& item,
                    BodyEnd end, Deadline deadline) noexcept
{
    unsigned char header[kFrameHeaderSize];
    encodeFrameHeader(kind, correlationId, item, header);
    const bool addZero = end == BodyEnd::AddZero;
    const ConstBuffer parts[3] = {
        {header, sizeof header},
        {item.data, static_cast<std::size_t>(item.dataLen) - (addZero ? 1 : 0)},
        {&kZeroByte, addZero ? 1u : 0u},
    };
    return writeAll(stream, parts, 3, deadline);
}

}  // namespace ipcmsg
