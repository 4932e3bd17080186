#pragma once
// Bytes as lower-case hexadecimal text, two digits per byte.
#include <cstdint>
#include <span>
#include <string>

namespace base {

std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace base
