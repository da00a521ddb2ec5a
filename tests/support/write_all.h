// For tests that write whole buffers to a transport stream: the library
// itself writes through WriteSome only.
#pragma once

#include "transport.h"

namespace VeltrosaIPC {

// Writes every byte of the parts before the deadline, as one gathered write
// where the stream takes it.
inline IoStatus WriteAll(Stream& stream, const ConstBuffer* parts, std::size_t count, Deadline deadline) noexcept
{
    std::size_t written = 0;
    return WriteSome(stream, parts, count, written, deadline);
}

}  // namespace VeltrosaIPC
