// How much one item carries: the one size rule of the library, which the code
// that builds items for it asks too.
#pragma once

#include "IPCMessage.h"

#include <cstddef>
#include <cstdint>

namespace VeltrosaIPC {

// The largest body (dataLen) of one item. A peer announcing more is cut off,
// so a reader never buffers more than a frame header and this many bytes.
constexpr std::int32_t kMaxBodySize = 64 * 1024 * 1024;

// True when one item carries a body of this many bytes.
constexpr bool BodyFits(std::size_t bodySize) noexcept
{
    return bodySize <= static_cast<std::size_t>(kMaxBodySize);
}

// Where the last byte of a body comes from.
enum class BodyEnd : bool {
    AsGiven,  // item.data holds all dataLen bytes
    AddZero,  // item.data holds dataLen - 1 bytes; the library sends one zero byte after them
};

// How many of the body's bytes item.data holds; dataLen must not be negative.
constexpr std::size_t GivenBytes(const TagIPCMessageItem& item, BodyEnd end) noexcept
{
    return static_cast<std::size_t>(item.dataLen) - (end == BodyEnd::AddZero ? 1 : 0);
}

}  // namespace VeltrosaIPC
