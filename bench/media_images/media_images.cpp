// Image acceptance against the libraries called directly on the same
// bytes: a 24-MP JPEG (tjDecompress2 + tjCompress2 at quality 90), a
// 4000 x 3000 PNG (libpng's simplified read and write) and a WebP
// (WebPDecodeRGBA + WebPEncodeLosslessRGBA). Then the Lanczos resize of
// 12000 x 8000 to 512 beside Pillow's resize(LANCZOS), timed inside Python,
// and the peak memory of accepting the largest images the limits allow.
//
//   bench_media_images            the pairs, then the Pillow and memory lines
//   bench_media_images --rss      only the memory lines
#include <benchmark/benchmark.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../bench_main.hpp"
#include "core/media/image.hpp"
#include "core/media/resize.hpp"

namespace {

using namespace core::media;
using Bytes8 = std::vector<std::uint8_t>;

// Photo-like content: gradients, edges and a little noise.
DecodedImage photo(std::uint32_t w, std::uint32_t h, std::size_t ch) {
  // ch must be 3 or 4: anything but 4 is labelled Rgb8, and the buffer is sized by ch.
  DecodedImage im{w, h, ch == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8, Bytes8(std::size_t{w} * h * ch)};
  std::mt19937 rng(1);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &im.pixels[(std::size_t{y} * w + x) * ch];
      // The cast keeps the low 8 bits, so bright edges wrap: at x = 5999 of 6000 the gradient is
      // 254, and 254 + 6 = 260 is stored as 4.
      p[0] = static_cast<std::uint8_t>(x * 255 / w + rng() % 7);
      p[1] = static_cast<std::uint8_t>(y * 255 / h + rng() % 7);
      // Tiles of 97 x 89 pixels alternate between 196..200 and 40..44. At x = 100, y = 0 the sum
      // is 1 + 0, which is odd, so the pixel is bright.
      p[2] = static_cast<std::uint8_t>((x / 97 + y / 89) % 2 ? 200 - rng() % 5 : 40 + rng() % 5);
      if (ch == 4) p[3] = 255;
    }
  return im;
}

// Screenshot-like content: flat panels and text-like strokes; its PNG stays
// under the second-encoding threshold, so acceptance is one decode and one encode.
DecodedImage screenshot(std::uint32_t w, std::uint32_t h) {
  DecodedImage im{w, h, PixelLayout::Rgb8, Bytes8(std::size_t{w} * h * 3, 245)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &im.pixels[(std::size_t{y} * w + x) * 3];
      if (x < w / 5) p[0] = 40, p[1] = 44, p[2] = 52;
      // Strokes fill rows 4 to 13 of every 24, with a gap of 80 columns after each 520. On the
      // first line x = 0 gives 0 and x = 2 gives 14 % 11 = 3, both drawn, while x = 1 gives 7 and
      // is not. This comes after the panel's colour, so strokes cross the panel too.
      if ((y % 24 < 14) && (y % 24 > 3) && ((x * 7 + y / 24 * 13) % 11 < 4) && x % 600 < 520) p[0] = p[1] = p[2] = 30;
    }
  return im;
}

// Returns a copy of the encoded bytes. The encoding is expected to succeed, as the result is
// dereferenced directly.
Bytes8 encode(const DecodedImage& im, ImageFormat f) { return *encode_image(im, f, "x")->bytes; }

struct Inputs {
  Bytes8 jpeg, png, webp;
  Inputs()
      : jpeg(encode(photo(6000, 4000, 3), ImageFormat::Jpeg)),
        png(encode(screenshot(4000, 3000), ImageFormat::Png)),
        webp(encode(photo(1024, 768, 4), ImageFormat::WebP)) {}
};
// One set of encoded files, built on first use and shared, so both sides of a pair work on
// identical bytes.
const Inputs& inputs() {
  static const Inputs in;
  return in;
}

void BM_Accept_jpeg_24mp(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(accept_attachment_image(inputs().jpeg));
}
void BM_TurboJpeg_24mp(benchmark::State& s) {
  const auto& in = inputs().jpeg;
  // The handles are reused for all iterations, so their setup is not in the measured time.
  tjhandle d = tjInitDecompress(), c = tjInitCompress();
  for (auto _ : s) {
    int w = 0, h = 0, sub = 0, cs = 0;
    tjDecompressHeader3(d, in.data(), in.size(), &w, &h, &sub, &cs);
    // Three bytes per pixel with no row padding, 72,000,000 bytes for 6000 x 4000; the pitch of 0
    // passed below means just that.
    Bytes8 rgb(std::size_t(w) * h * 3);
    tjDecompress2(d, in.data(), in.size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
    // A null pointer with size 0 makes tjCompress2 allocate the output itself, which is why each
    // iteration has to call tjFree.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(c, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
    benchmark::DoNotOptimize(size);
    tjFree(out);
  }
  tjDestroy(d);
  tjDestroy(c);
}

void BM_Accept_png_4000x3000(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(accept_attachment_image(inputs().png));
}
void BM_LibpngSimplified_4000x3000(benchmark::State& s) {
  const auto& in = inputs().png;
  for (auto _ : s) {
    png_image im{};
    im.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&im, in.data(), in.size());
    // The format must be set after the header is read, which fills it with the file's own, and
    // before PNG_IMAGE_SIZE, which depends on it.
    im.format = PNG_FORMAT_RGB;
    Bytes8 px(PNG_IMAGE_SIZE(im));
    png_image_finish_read(&im, nullptr, px.data(), 0, nullptr);
    png_alloc_size_t size = 0;
    // With no output buffer this call only finds the size, but it compresses the image to do so;
    // the peer's time therefore holds two compressions.
    png_image_write_to_memory(&im, nullptr, &size, 0, px.data(), 0, nullptr);
    Bytes8 out(size);
    png_image_write_to_memory(&im, out.data(), &size, 0, px.data(), 0, nullptr);
    png_image_free(&im);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Accept_webp_1024x768(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(accept_attachment_image(inputs().webp));
}
void BM_LibwebpSimple_1024x768(benchmark::State& s) {
  const auto& in = inputs().webp;
  for (auto _ : s) {
    int w = 0, h = 0;
    std::uint8_t* rgba = WebPDecodeRGBA(in.data(), in.size(), &w, &h);
    std::uint8_t* out = nullptr;
    // The stride is in bytes, 4 per pixel: 4096 for a width of 1024. The library allocates both
    // buffers, so both go back through WebPFree.
    benchmark::DoNotOptimize(WebPEncodeLosslessRGBA(rgba, w, h, w * 4, &out));
    WebPFree(out);
    WebPFree(rgba);
  }
}

void BM_Lanczos_12000x8000_to_512(benchmark::State& s) {
  // 288,000,000 bytes of pixels, made once and before the timed loop. Being static, they stay in
  // memory until the process ends.
  static const DecodedImage big = photo(12000, 8000, 3);
  const auto [w, h] = fit_within(big.width, big.height, 512);
  for (auto _ : s) benchmark::DoNotOptimize(resize_lanczos3(big, w, h));
}

BENCHMARK(BM_Accept_jpeg_24mp)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_TurboJpeg_24mp)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Accept_png_4000x3000)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_LibpngSimplified_4000x3000)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Accept_webp_1024x768)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_LibwebpSimple_1024x768)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Lanczos_12000x8000_to_512)->Unit(benchmark::kMillisecond)->MinTime(3);

// Pillow's resize of the same size, best of five, in ms; negative when Pillow is missing.
double pillow_lanczos_ms() {
  // The target of 512 x 341 is 12000 x 8000 scaled to a width of 512 (8000 * 512 / 12000 = 341.3).
  // Making the noise image lies outside the timed part.
  const char* script =
      "/usr/bin/python3 -c \"\n"
      "import time\n"
      "from PIL import Image\n"
      "im = Image.effect_noise((12000, 8000), 40).convert('RGB')\n"
      "best = 1e9\n"
      "for _ in range(5):\n"
      "    t = time.perf_counter(); im.resize((512, 341), Image.LANCZOS); best = min(best, time.perf_counter() - t)\n"
      "print(best * 1000)\" 2>/dev/null";
  FILE* p = popen(script, "r");
  if (!p) return -1;
  double ms = -1;
  // popen starts a shell, so it succeeds even without Python or Pillow. Their absence shows here,
  // as output with no number in it.
  if (std::fscanf(p, "%lf", &ms) != 1) ms = -1;
  pclose(p);
  return ms;
}

// The largest images the limits take: 12000 x 12000 RGB (432 MB decoded;
// RGBA at that size is over 512 MiB). The file is made here, then accepted
// in a child, which reports its peak RSS before and after, in KiB.
std::pair<long, long> peak_rss_kib(ImageFormat f) {
  Bytes8 file;
  {
    // The inner block frees these 432,000,000 bytes before the fork; otherwise the child would
    // start with them and its figures would include them.
    DecodedImage im{12000, 12000, PixelLayout::Rgb8, Bytes8(12000ull * 12000 * 3, 0)};
    // Only every 4099th byte is set, to the low byte of its index (4099 gives 3). The rest stays
    // 0, so the file is small beside its decoded size.
    for (std::size_t i = 0; i < im.pixels.size(); i += 4099) im.pixels[i] = static_cast<std::uint8_t>(i);
    file = encode(im, f);
  }
  int fds[2];
  if (pipe(fds) != 0) return {-1, -1};
  // A peak never goes down within a process, so each format is measured in a fresh child.
  const pid_t pid = fork();
  if (pid == 0) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const bool ok = accept_attachment_image(file).has_value();
    getrusage(RUSAGE_SELF, &after);
    // A refused image is reported as -1 in the first slot.
    const long out[2] = {ok ? before.ru_maxrss : -1, after.ru_maxrss};
    (void)!write(fds[1], out, sizeof out);
    // _exit skips the exit handlers and the flushing of stdio, so output the parent still had
    // buffered is not printed twice.
    _exit(0);
  }
  // The parent must drop its write end before reading. Otherwise a child that died without writing
  // would leave the read waiting forever; now it ends and both values stay -1.
  close(fds[1]);
  long in[2] = {-1, -1};
  (void)!read(fds[0], in, sizeof in);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return {in[0], in[1]};
}

class Reporter : public bench::FigureReporter {
 public:
  using FigureReporter::FigureReporter;
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::pair<const char*, const char*> rows[] = {
        {"BM_Accept_jpeg_24mp", "BM_TurboJpeg_24mp"},
        {"BM_Accept_png_4000x3000", "BM_LibpngSimplified_4000x3000"},
        {"BM_Accept_webp_1024x768", "BM_LibwebpSimple_1024x768"}};
    for (const auto& [ours, peer] : rows) {
      const Figure* o = figure(ours);
      const Figure* p = figure(peer);
      if (o && p)
        std::printf("%-28s %9.1f ms   %-30s %9.1f ms   ratio %.2f (target 1.15)\n", ours, o->real_ns / 1e6, peer,
                    p->real_ns / 1e6, o->real_ns / p->real_ns);
    }
    // Pillow is started only when the resize benchmark has run, so a filtered run does not wait
    // for it.
    if (const Figure* l = figure("BM_Lanczos_12000x8000_to_512")) {
      const double pil = pillow_lanczos_ms();
      if (pil > 0)
        std::printf("%-28s %9.1f ms   %-30s %9.1f ms   ratio %.2f (target 1.5)\n", "Lanczos 12000x8000 -> 512",
                    l->real_ns / 1e6, "Pillow resize(LANCZOS)", pil, l->real_ns / 1e6 / pil);
      else
        std::printf("Pillow missing: no comparison for the Lanczos resize\n");
    }
  }
};

void print_rss() {
  for (auto [f, name] : {std::pair{ImageFormat::Png, "RGB PNG"}, std::pair{ImageFormat::Jpeg, "JPEG"}}) {
    // The values are in KiB, so 512,000 prints as 500 MiB. A -1 divides to 0 and shows as 0 MiB.
    const auto [before, after] = peak_rss_kib(f);
    std::printf("peak RSS accepting a 12000x12000 %-8s %5ld MiB (process before: %ld MiB)\n", name, after / 1024,
                before / 1024);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The flag counts only as the first argument, and is handled before the benchmark library sees
  // the arguments.
  if (argc > 1 && std::strcmp(argv[1], "--rss") == 0) {
    print_rss();
    return 0;
  }
  const int rc = bench::run_benchmarks<Reporter>(argc, argv);
  // After a full run the children inherit the static images still held here, so "process before"
  // is higher than with --rss alone.
  print_rss();
  return rc;
}
