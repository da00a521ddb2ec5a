#include "frame_io.h"

namespace ipcmsg {

IoStatus writeFrame(Stream& stream, FrameKind kind, std::uint64_t correlationId, const TagIPCMessageItem& item,
                    Deadline deadline) noexcept
{
    unsigned char header[kFrameHeaderSize];
    encodeFrameHeader(kind, correlationId, item, header);
    const ConstBuffer parts[2] = {
        {header, sizeof header},
        {item.data, static_cast<std::size_t>(item.dataLen)},
    };
    return writeAll(stream, parts, 2, deadline);
}

}  // namespace ipcmsg
