#pragma once
// A picture made from a seed for the image tests: smooth gradients with a
// little noise and some hard edges, as a photograph has; large ones encode
// to big PNGs and much smaller JPEGs.
#include <cstddef>
#include <cstdint>
#include <random>

#include "core/media/image.hpp"

namespace core::media::testing {

inline DecodedImage photo(std::uint32_t w, std::uint32_t h, unsigned seed) {
  DecodedImage im{w, h, PixelLayout::Rgb8, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  std::mt19937 rng(seed);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &im.pixels[(std::size_t{y} * w + x) * 3];
      p[0] = static_cast<std::uint8_t>((x * 255 / w + rng() % 9) & 0xFF);
      p[1] = static_cast<std::uint8_t>((y * 255 / h + rng() % 9) & 0xFF);
      p[2] = static_cast<std::uint8_t>(((x + y) * 97 % 256 + (x / 50 % 2) * 60) & 0xFF);
    }
  return im;
}

}  // namespace core::media::testing
