// Test support: bytes as lowercase hex digits and back, the way the test
// processes and the reference service write bodies on their text lines.
#pragma once

#include <cstddef>
#include <string>

namespace TestSupport {

inline std::string ToHex(const char* data, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

inline std::string ToHex(const std::string& bytes)
{
    return ToHex(bytes.data(), bytes.size());
}

// Pairs of hex digits to bytes (a last odd digit is ignored); throws
// std::invalid_argument on a pair that is not hex.
inline std::string FromHex(const std::string& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

}  // namespace TestSupport
