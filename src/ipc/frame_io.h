// Writing one frame to a stream: its header and body in one gathered write.
#pragma once

#include "frame.h"
#include "transport.h"

namespace ipcmsg {

// The item must be sendable (isSendable with the same end). Not serialised:
// callers that share a stream hold its write lock.
IoStatus writeFrame(Stream& stream, FrameKind kind, std::uint64_t correlationId, const TagIPCMessageItem& item,
                    BodyEnd end, Deadline deadline) noexcept;

}  // namespace ipcmsg
