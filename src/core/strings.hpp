#pragma once
// Small text helpers that many parts of the core share.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace core {

// The host of an https URL in ASCII lower case (no port, no path): the key of
// the pin table and of the profile's hosts. None for a text that does not
// parse, another scheme, or no host.
std::optional<std::string> origin_https_host(std::string_view origin);

// The first n characters (Unicode scalar values, not bytes); all of it when shorter.
std::string truncate_chars(std::string_view text, std::size_t n);

// Each byte as two lower-case hexadecimal digits.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// n bytes from the system's cryptographic generator as 2n hexadecimal digits.
std::string random_hex(std::size_t n);

bool is_utf8(std::string_view text);

}  // namespace core
