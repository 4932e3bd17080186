#pragma once
// Resampling with a separable Lanczos filter of radius 3.
#include <cstdint>

#include "core/media/image.hpp"

namespace core::media {

// The image at the new size (both at least 1), in its own layout. Colour is
// filtered premultiplied by alpha, so transparent pixels do not bleed.
DecodedImage resize_lanczos3(const DecodedImage& image, std::uint32_t width, std::uint32_t height);

// The size that fits within bound x bound keeping the aspect ratio; the
// image's own size when it fits already.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t bound);

}  // namespace core::media
