// Fuzz target: the image decoders under their limits and the EXIF reader.
// The first byte picks the format; the rest is the file. Besides not
// crashing, a decoded image must have the size its pixel buffer says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/media/exif.hpp"
#include "core/media/image.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace core::media;
  if (size < 1) return 0;
  const std::span<const std::uint8_t> file(data + 1, size - 1);
  const auto format = static_cast<ImageFormat>(data[0] % 4);
  for (auto f : {ImageFormat::Png, ImageFormat::Jpeg, ImageFormat::WebP, ImageFormat::Gif}) {
    const auto o = read_orientation(file, f);
    require(!o || (*o >= 1 && *o <= 8));
  }
  const auto o = exif_orientation(file);
  require(!o || (*o >= 1 && *o <= 8));
  if (format == ImageFormat::Gif) {
    (void)check_gif(file);
    return 0;
  }
  const auto im = decode_limited(file, format);
  if (im) {
    require(im->width >= 1 && im->height >= 1 && im->width <= kMaxImageSide && im->height <= kMaxImageSide);
    require(im->pixels.size() == std::size_t{im->width} * im->height * bytes_per_pixel(im->layout));
  } else {
    require(im.error().code == core::CoreErrorCode::BadRequest);
  }
  return 0;
}
