#pragma once
// The pure content rules the text and media code share: how stored content
// is named, which types its leading bytes make it, the MIME texts the client
// uses, and the image extension of an uploaded file's name. No state, no I/O.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace core::media {

inline constexpr std::string_view kPng = "image/png";
inline constexpr std::string_view kJpeg = "image/jpeg";
inline constexpr std::string_view kGif = "image/gif";
inline constexpr std::string_view kWebp = "image/webp";
inline constexpr std::string_view kOctetStream = "application/octet-stream";
inline constexpr std::string_view kWebm = "video/webm";
inline constexpr std::string_view kMp4 = "video/mp4";

// The only MIME texts attachments carry, in their fixed order.
inline constexpr std::string_view kCanonicalMimes[] = {kPng, kJpeg, kGif, kWebp, kOctetStream, kWebm, kMp4};

using Bytes = std::span<const std::uint8_t>;

// Exactly 64 characters, each 0-9 or a-f (upper case is refused).
bool is_sha256_hex(std::string_view text) noexcept;
// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(Bytes bytes);

bool is_image_mime(std::string_view mime) noexcept;
// The same canonical text when it is one, compared byte for byte.
std::optional<std::string_view> canonical_mime(std::string_view mime) noexcept;

// The general detector: the first signature of a fixed table that matches
// names the type; only an image answer counts. Executables, certificates,
// disk images and e-books stand before the (loose) image signatures.
std::optional<std::string_view> detect_image_mime(Bytes bytes) noexcept;
// The strict image test: full PNG signature, GIF87a/GIF89a, RIFF....WEBP.
std::optional<std::string_view> sniff_image_mime(Bytes bytes) noexcept;
// One of the seven canonical texts, never nothing.
std::string_view sniff_attachment_mime(Bytes bytes) noexcept;

// The name given the extension of its image type unless it already has it.
std::string image_extension(std::string_view name, std::string_view mime);

inline Bytes as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace core::media
