#include "core/media/resize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace core::media {

namespace {

constexpr double kLanczosRadius = 3.0;

// Four samples of one pixel in one vector register: every layout is filtered
// as four channels (grey and missing alpha ride along unused).
typedef float Px __attribute__((vector_size(16)));

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos3(double x) { return (x > -kLanczosRadius && x < kLanczosRadius) ? sinc(x) * sinc(x / kLanczosRadius) : 0.0; }

// The taps of one axis: for every output position, its first input index
// and normalised weights (padded to a common count).
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<float> weights;  // `count` per output position
  std::size_t count = 0;
};

Taps make_taps(std::uint32_t in, std::uint32_t out) {
  const double scale = static_cast<double>(in) / out;
  const double filter_scale = std::max(scale, 1.0);  // widen the filter when shrinking
  const double support = kLanczosRadius * filter_scale;
  Taps t;
  // Every window has one width; a narrow image is read whole.
  t.count = std::min<std::size_t>(static_cast<std::size_t>(std::ceil(support)) * 2 + 1, in);
  t.first.resize(out);
  t.weights.assign(std::size_t{out} * t.count, 0.0f);
  std::vector<double> w(t.count);
  for (std::uint32_t o = 0; o < out; ++o) {
    const double center = (o + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support + 0.5)));
    const auto hi = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(center + support + 0.5)), in);
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(hi - lo, static_cast<std::int64_t>(t.count)));
    double sum = 0;
    for (std::size_t k = 0; k < n; ++k) {
      w[k] = lanczos3((static_cast<double>(lo + static_cast<std::int64_t>(k)) - center + 0.5) / filter_scale);
      sum += w[k];
    }
    // Keep the window inside the image: slide its start back at the right edge.
    const auto start = static_cast<std::uint32_t>(std::min<std::int64_t>(lo, in - static_cast<std::int64_t>(std::min<std::size_t>(t.count, in))));
    t.first[o] = start;
    const std::size_t shift = static_cast<std::size_t>(lo - start);
    for (std::size_t k = 0; k < n; ++k)
      t.weights[o * t.count + shift + k] = static_cast<float>(sum != 0 ? w[k] / sum : 0.0);
  }
  return t;
}

// One row's pixels as four floats each, colour premultiplied by alpha.
template <std::size_t Ch, bool Wide>
void load_row_as(const std::uint8_t* src, Px* row, std::uint32_t width) {
  constexpr bool kAlpha = Ch == 2 || Ch == 4;
  constexpr float kMax = Wide ? 65535.0f : 255.0f;
  // The vector is built from its lanes at once: lanes stored one by one and
  // read back whole would stall on every pixel.
  const auto at = [&](std::uint32_t x, std::size_t c) -> float {
    if constexpr (Wide) {
      std::uint16_t v;
      std::memcpy(&v, src + (std::size_t{x} * Ch + c) * 2, 2);
      return v;
    } else {
      return src[std::size_t{x} * Ch + c];
    }
  };
  for (std::uint32_t x = 0; x < width; ++x) {
    Px p;
    if constexpr (Ch == 1) p = Px{at(x, 0), 0, 0, 0};
    if constexpr (Ch == 2) p = Px{at(x, 0), at(x, 1), 0, 0};
    if constexpr (Ch == 3) p = Px{at(x, 0), at(x, 1), at(x, 2), 0};
    if constexpr (Ch == 4) p = Px{at(x, 0), at(x, 1), at(x, 2), at(x, 3)};
    if constexpr (kAlpha) {
      const float a = p[Ch - 1] / kMax;
      Px scale = {a, a, a, a};
      scale[Ch - 1] = 1.0f;
      p *= scale;
    }
    row[x] = p;
  }
}

void load_row(PixelLayout layout, const std::uint8_t* src, Px* row, std::uint32_t width) {
  switch (layout) {
    case PixelLayout::L8: return load_row_as<1, false>(src, row, width);
    case PixelLayout::La8: return load_row_as<2, false>(src, row, width);
    case PixelLayout::Rgb8: return load_row_as<3, false>(src, row, width);
    case PixelLayout::Rgba8: return load_row_as<4, false>(src, row, width);
    case PixelLayout::L16: return load_row_as<1, true>(src, row, width);
    case PixelLayout::La16: return load_row_as<2, true>(src, row, width);
    case PixelLayout::Rgb16: return load_row_as<3, true>(src, row, width);
    case PixelLayout::Rgba16: return load_row_as<4, true>(src, row, width);
  }
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t w, std::uint32_t h, std::uint32_t bound) {
  if (w <= bound && h <= bound) return {w, h};
  const double scale = std::min(static_cast<double>(bound) / w, static_cast<double>(bound) / h);
  const auto side = [&](std::uint32_t s) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(s * scale)));
  };
  return {side(w), side(h)};
}

DecodedImage resize_lanczos3(const DecodedImage& im, std::uint32_t ow, std::uint32_t oh) {
  const std::uint32_t iw = im.width, ih = im.height;
  const std::size_t ch = channels(im.layout);
  const bool wide = is_16bit(im.layout), alpha = has_alpha(im.layout);
  const std::size_t alpha_at = ch - 1;
  const float max = wide ? 65535.0f : 255.0f;
  const Taps tx = make_taps(iw, ow), ty = make_taps(ih, oh);

  // Horizontal pass, row by row, into premultiplied floats: only the input
  // rows that some output row reads are filtered.
  const std::uint32_t row_lo = ty.first.front();
  const std::uint32_t row_hi = std::min<std::uint32_t>(ih, ty.first.back() + static_cast<std::uint32_t>(ty.count));
  std::vector<Px> mid(std::size_t{ow} * (row_hi - row_lo));
  std::vector<Px> row(iw);
  const Px zero = {0, 0, 0, 0}, top = {max, max, max, max};
  const std::size_t stride = std::size_t{iw} * bytes_per_pixel(im.layout);
  for (std::uint32_t y = row_lo; y < row_hi; ++y) {
    load_row(im.layout, im.pixels.data() + y * stride, row.data(), iw);
    Px* out = mid.data() + std::size_t{y - row_lo} * ow;
    for (std::uint32_t o = 0; o < ow; ++o) {
      const float* w = tx.weights.data() + o * tx.count;
      const Px* in = row.data() + tx.first[o];
      Px acc = {0, 0, 0, 0};
      for (std::size_t k = 0; k < tx.count; ++k) acc += w[k] * in[k];
      // Lanczos rings past the range at sharp edges; the second pass starts from the clipped values.
      acc = acc < zero ? zero : acc;
      out[o] = acc > top ? top : acc;
    }
  }

  // Vertical pass, then back to the layout's samples.
  DecodedImage out{ow, oh, im.layout, {}};
  out.pixels.resize(std::size_t{ow} * oh * bytes_per_pixel(im.layout));
  std::vector<Px> acc(ow);
  for (std::uint32_t o = 0; o < oh; ++o) {
    std::fill(acc.begin(), acc.end(), Px{0, 0, 0, 0});
    const float* w = ty.weights.data() + o * ty.count;
    for (std::size_t k = 0; k < ty.count; ++k) {
      if (w[k] == 0.0f) continue;
      const Px* in = mid.data() + std::size_t{ty.first[o] + k - row_lo} * ow;
      const float wk = w[k];
      for (std::uint32_t x = 0; x < ow; ++x) acc[x] += wk * in[x];
    }
    std::uint8_t* dst = out.pixels.data() + std::size_t{o} * ow * bytes_per_pixel(im.layout);
    for (std::uint32_t x = 0; x < ow; ++x) {
      Px p = acc[x];
      if (alpha) {
        const float a = std::clamp(p[alpha_at], 0.0f, max);
        for (std::size_t c = 0; c < alpha_at; ++c) p[c] = a > 0 ? p[c] * max / a : 0.0f;
        p[alpha_at] = a;
      }
      for (std::size_t c = 0; c < ch; ++c) {
        const float v = std::clamp(std::nearbyint(p[c]), 0.0f, max);
        if (wide) {
          const auto s = static_cast<std::uint16_t>(v);
          std::memcpy(dst + (x * ch + c) * 2, &s, 2);
        } else {
          dst[x * ch + c] = static_cast<std::uint8_t>(v);
        }
      }
    }
  }
  return out;
}

}  // namespace core::media
