#pragma once
// Image acceptance: only PNG, JPEG, WebP and GIF leave the client, each
// decoded under fixed limits, and all but GIF rebuilt from their pixels so
// that nothing but pixels (no metadata, no trailing bytes, the orientation
// applied) reaches a host. Every function here is CPU-bound and may take
// seconds: run it on the blocking pool.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/media/cache.hpp"
#include "core/media/exif.hpp"

namespace core::media {

// Limits of every decoder: no side above 12000 pixels, and no decoded
// image above 512 MiB, checked from the header before any pixel buffer is made.
inline constexpr std::uint32_t kMaxImageSide = 12000;
inline constexpr std::uint64_t kMaxDecodedBytes = 512ull * 1024 * 1024;
// A re-encoded PNG attachment above this size gets a second, smaller encoding.
inline constexpr std::size_t kPngSecondEncodingAbove = 2 * 1024 * 1024;
inline constexpr std::uint32_t kAvatarSide = 512;
inline constexpr int kJpegQuality = 90;

// Samples of 8 or 16 bits (16-bit ones in host byte order), channels interleaved.
enum class PixelLayout : std::uint8_t { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16 };

std::size_t channels(PixelLayout l) noexcept;
std::size_t bytes_per_pixel(PixelLayout l) noexcept;
bool has_alpha(PixelLayout l) noexcept;
bool is_16bit(PixelLayout l) noexcept;

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgb8;
  std::vector<std::uint8_t> pixels;  // rows top to bottom, no padding
};

// Decodes a PNG, JPEG or WebP under the limits and turns it upright by its
// EXIF orientation. An animated WebP is refused.
std::expected<DecodedImage, CoreError> decode_limited(std::span<const std::uint8_t> bytes, ImageFormat format);

// PNG in the image's own layout, JPEG at quality 90 from 8-bit RGB, lossless
// WebP from 8-bit RGBA; no metadata.
std::expected<MediaBlob, CoreError> encode_image(const DecodedImage& image, ImageFormat format, std::string_view mime);

// The first frame of a GIF decoded under the limits, row by row, to prove
// that it decodes; no frame is kept.
std::expected<void, CoreError> check_gif(std::span<const std::uint8_t> bytes);

// The width and height in an image's header (a GIF's logical screen), read
// without decoding any pixel and under the decoders' memory allowance;
// none when the header does not parse. `mime` is one of the four image types.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};
std::optional<ImageSize> read_image_size(std::span<const std::uint8_t> bytes, std::string_view mime);

std::expected<MediaBlob, CoreError> accept_attachment_image(std::span<const std::uint8_t> bytes);
// A still image fit within 512 x 512 and re-encoded in its own format.
std::expected<MediaBlob, CoreError> accept_avatar_image(std::span<const std::uint8_t> bytes);

// The eight EXIF orientations (1: as stored) applied to the pixels.
DecodedImage apply_orientation(DecodedImage image, std::uint8_t orientation);
DecodedImage to_rgb8(const DecodedImage& image);
DecodedImage to_rgba8(const DecodedImage& image);

}  // namespace core::media
