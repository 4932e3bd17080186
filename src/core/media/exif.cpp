/*
 * Finds the EXIF orientation in a JPEG, PNG or WebP without decoding pixels. read_orientation
 * picks a walker by format; the walker steps through segments or chunks until it meets the EXIF
 * block and hands the body to exif_orientation, which reads the first TIFF directory. Every length
 * taken from the data is checked against the bytes left before it is used, and malformed input
 * gives no value, not an error.
 */
#include "core/media/exif.hpp"

#include <cstring>
#include <string_view>

namespace core::media {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeShort = 3;
// Some writers start an EXIF chunk with the JPEG segment's own prefix.
constexpr std::string_view kExifPrefix{"Exif\0\0", 6};

// The position is compared first, so the subtraction cannot wrap and a position past the end is
// just a mismatch.
bool has(Bytes b, std::size_t at, std::string_view s) noexcept {
  return at <= b.size() && b.size() - at >= s.size() && std::memcmp(b.data() + at, s.data(), s.size()) == 0;
}

std::uint32_t be32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint32_t le32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

Bytes without_prefix(Bytes b) noexcept { return has(b, 0, kExifPrefix) ? b.subspan(kExifPrefix.size()) : b; }

std::optional<std::uint8_t> from_jpeg(Bytes b) noexcept {
  if (!has(b, 0, "\xFF\xD8")) return std::nullopt;
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) return std::nullopt;
    const std::uint8_t marker = b[at + 1];
    // Moves by one byte only: the second 0xFF may itself start the real marker.
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    // Segments without a length: TEM and the restart markers.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // scan or end: no EXIF before the pixels
    // The big-endian length counts its own two bytes but not the marker. A length of 10 means 8
    // bytes of body and a step of 12.
    const std::size_t len = std::size_t{b[at + 2]} << 8 | b[at + 3];
    if (len < 2 || at + 2 + len > b.size()) return std::nullopt;
    const Bytes body = b.subspan(at + 4, len - 2);
    // An APP1 segment without the prefix holds something else, so the walk goes on past it.
    if (marker == 0xE1 && has(body, 0, kExifPrefix)) return exif_orientation(body.subspan(kExifPrefix.size()));
    at += 2 + len;
  }
  return std::nullopt;
}

std::optional<std::uint8_t> from_png(Bytes b) noexcept {
  std::size_t at = 8;  // after the signature
  while (at + 12 <= b.size()) {
    const std::size_t len = be32(b.data() + at);
    // The loop condition guarantees at least 12 bytes here, for length, type and checksum, so the
    // subtraction cannot wrap. The checksum is not verified.
    if (len > b.size() - at - 12) return std::nullopt;
    const Bytes type = b.subspan(at + 4, 4);
    if (has(type, 0, "IDAT") || has(type, 0, "IEND")) return std::nullopt;
    if (has(type, 0, "eXIf")) return exif_orientation(without_prefix(b.subspan(at + 8, len)));
    at += 12 + len;
  }
  return std::nullopt;
}

std::optional<std::uint8_t> from_webp(Bytes b) noexcept {
  if (!has(b, 0, "RIFF") || !has(b, 8, "WEBP")) return std::nullopt;
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::size_t len = le32(b.data() + at + 4);
    if (len > b.size() - at - 8) return std::nullopt;
    if (has(b, at, "EXIF")) return exif_orientation(without_prefix(b.subspan(at + 8, len)));
    // A 5-byte chunk takes 8 + 5 + 1 = 14 bytes. Without the padding byte the next header would be
    // read one byte early.
    at += 8 + len + (len & 1);  // chunks are padded to an even length
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint8_t> exif_orientation(Bytes t) noexcept {
  bool little;
  if (has(t, 0, "II*\0"))
    little = true;
  else if (has(t, 0, std::string_view("MM\0*", 4)))
    little = false;
  else
    return std::nullopt;
  const auto u16 = [&](std::size_t at) -> std::uint16_t {
    return little ? static_cast<std::uint16_t>(t[at] | t[at + 1] << 8) : static_cast<std::uint16_t>(t[at] << 8 | t[at + 1]);
  };
  const auto u32 = [&](std::size_t at) { return little ? le32(t.data() + at) : be32(t.data() + at); };
  // Must come before the first u32 or u16, as neither lambda checks bounds.
  if (t.size() < 8) return std::nullopt;
  const std::size_t ifd = u32(4);
  if (ifd > t.size() || t.size() - ifd < 2) return std::nullopt;
  const std::size_t count = u16(ifd);
  for (std::size_t i = 0; i < count; ++i) {
    // Entries are 12 bytes each after the two-byte count, so with the directory at 8 the third
    // starts at 8 + 2 + 24 = 34.
    const std::size_t e = ifd + 2 + i * 12;
    if (e > t.size() || t.size() - e < 12) return std::nullopt;
    if (u16(e) != kOrientationTag) continue;
    if (u16(e + 2) != kTypeShort || u32(e + 4) < 1) return std::nullopt;
    // A SHORT sits at the start of the four-byte value field in either byte order, so two bytes
    // are read, not four.
    const std::uint16_t v = u16(e + 8);
    if (v < 1 || v > 8) return std::nullopt;
    return static_cast<std::uint8_t>(v);
  }
  return std::nullopt;
}

std::optional<std::uint8_t> read_orientation(Bytes bytes, ImageFormat format) noexcept {
  switch (format) {
    case ImageFormat::Jpeg:
      return from_jpeg(bytes);
    case ImageFormat::Png:
      return from_png(bytes);
    case ImageFormat::WebP:
      return from_webp(bytes);
    case ImageFormat::Gif:
      return std::nullopt;  // GIF has no orientation
  }
  return std::nullopt;
}

}  // namespace core::media
