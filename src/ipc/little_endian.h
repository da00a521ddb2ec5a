// The wire's byte order, one byte at a time: the same on every host,
// whatever its own order and alignment.
#pragma once

#include <cstdint>

namespace VeltrosaIPC {
namespace LittleEndian {

inline void Put16(unsigned char* out, std::uint16_t value) noexcept
{
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
}

inline void Put32(unsigned char* out, std::uint32_t value) noexcept
{
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

inline void Put64(unsigned char* out, std::uint64_t value) noexcept
{
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

inline std::uint16_t Get16(const unsigned char* in) noexcept
{
    return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}

inline std::uint32_t Get32(const unsigned char* in) noexcept
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | in[i];
    }
    return value;
}

inline std::uint64_t Get64(const unsigned char* in) noexcept
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | in[i];
    }
    return value;
}

}  // namespace LittleEndian
}  // namespace VeltrosaIPC
