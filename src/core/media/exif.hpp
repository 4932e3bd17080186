#pragma once
// The EXIF orientation of an encoded image, read from its bytes before any
// pixel is decoded, and its application to decoded pixels.
#include <cstdint>
#include <optional>
#include <span>

namespace core::media {

enum class ImageFormat : std::uint8_t { Png, Jpeg, Gif, WebP };

// The orientation value of a TIFF structure (the body of an EXIF block):
// tag 0x0112 of the first directory, a SHORT of 1 to 8; none otherwise.
std::optional<std::uint8_t> exif_orientation(std::span<const std::uint8_t> tiff) noexcept;

// Where each format carries EXIF: a JPEG's APP1 "Exif" segment before its
// scan, a PNG's eXIf chunk before its image data, a WebP's EXIF chunk.
// None when there is no readable orientation.
std::optional<std::uint8_t> read_orientation(std::span<const std::uint8_t> bytes, ImageFormat format) noexcept;

}  // namespace core::media
