// Hex text for item bodies: lowercase on output, either case on input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace BrevaneService {

// Two lowercase hex digits per byte.
std::string ToHex(const void* data, std::size_t size);

// Decodes an even number of hex digits (the empty text gives no bytes). On
// failure returns false, leaves bytes empty and says why in error.
bool FromHex(std::string_view text, std::vector<std::uint8_t>& bytes, std::string& error);

}  // namespace BrevaneService
