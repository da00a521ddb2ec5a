// Hex text for item bodies: lowercase on output, either case on input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brevane {

// Two lowercase hex digits per byte.
std::string toHex(const void* data, std::size_t size);

// Decodes an even number of hex digits (the empty text gives no bytes). On
// failure returns false, leaves bytes empty and says why in error.
bool fromHex(std::string_view text, std::vector<std::uint8_t>& bytes, std::string& error);

}  // namespace brevane
