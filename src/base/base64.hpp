#pragma once
// base64url without padding, strict: the URL alphabet only, no "=", no white
// space, and the unused bits of the last character zero.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

std::string b64url_encode(std::span<const std::uint8_t> bytes);
// The length of the text that b64url_encode gives for n bytes.
std::size_t b64url_encoded_size(std::size_t n) noexcept;
// Encodes into out, which holds exactly b64url_encoded_size(bytes.size()) characters.
void b64url_encode_into(std::span<const std::uint8_t> bytes, std::span<char> out) noexcept;

// The number of bytes a text of n characters decodes to; none for a length
// that no valid text has (a final group of one character).
std::optional<std::size_t> b64url_decoded_size(std::size_t n) noexcept;
// Decodes into out, which holds exactly b64url_decoded_size(text.size())
// bytes, so the caller can decode straight into the buffer it keeps. False
// on any fault of the text (out's contents are then unspecified).
bool b64url_decode_into(std::string_view text, std::span<std::uint8_t> out) noexcept;

}  // namespace base
