/*
 * Tests the image rules end to end: each case feeds fixture files, or images made from a fixed
 * seed, to the accept and decode functions and checks either the exact refusal or the bytes that
 * come out. Output is checked in two ways: by walking the PNG, JPEG or WebP container to see which
 * parts it holds, and by decoding it again and comparing pixels. Orientation and avatar resizing
 * are also compared with Pillow, run as a separate process that exchanges files with the test in a
 * temporary directory. Helpers record a failure and go on with empty data, while the tests use
 * fatal assertions before they dereference a result.
 */
#include "core/media/image.hpp"
#include "core/media/testing/photo.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "core/media/resize.hpp"
#include "core/media/rules.hpp"
#include "platform/testing/peer.hpp"
#include "platform/testing/temp_dir.hpp"

namespace core::media::brindle_case_core_media_image_test {
namespace {

namespace fs = std::filesystem;
using Bytes8 = std::vector<std::uint8_t>;

// A file that cannot be opened records a failure under its name but does not stop the test, and
// the caller then gets an empty vector.
Bytes8 fixture(const std::string& name) {
  std::ifstream f(std::filesystem::path(BRINDLE_SOURCE_DIR) / "tests/fixtures/images" / name, std::ios::binary);
  EXPECT_TRUE(f) << name;
  return {std::istreambuf_iterator<char>(f), {}};
}

// Unlike fixture(), a file that cannot be opened is not reported here and gives an empty vector.
Bytes8 read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void write_file(const fs::path& p, std::span<const std::uint8_t> b) {
  // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
  // the file closed before another process opens it.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
}

// ---- Pillow as the peer: decodes, turns upright and resizes the same files.

const char* kPillow = R"PY(
import sys
from PIL import Image, ImageOps
cmd, src, dst = sys.argv[1:4]
im = Image.open(src)
if cmd == "upright":
    im = ImageOps.exif_transpose(im)
elif cmd == "lanczos":
    im = im.resize((int(sys.argv[4]), int(sys.argv[5])), Image.LANCZOS)
with open(dst, "wb") as f:
    f.write(("%d %d %s\n" % (im.width, im.height, im.mode)).encode())
    f.write(im.tobytes())
)PY";

// The pixels are what Pillow's tobytes() gives for the mode: for "RGB" that is three bytes a
// pixel, rows top to bottom without padding, so they compare directly with a DecodedImage in Rgb8.
struct PillowImage {
  std::uint32_t width = 0, height = 0;
  std::string mode;
  Bytes8 pixels;
};

// The probe starts a Python process, so its answer is kept in a static and computed once per test
// process. The path is checked first, and without it no process is started.
bool have_pillow() {
  static const bool ok = fs::exists("/usr/bin/python3") &&
                         std::system("/usr/bin/python3 -c 'import PIL.ImageOps' >/dev/null 2>&1") == 0;
  return ok;
}

// Runs one command of the script above on the input and parses what it wrote. The file names
// inside the work directory are fixed, so each call overwrites the last one's files and two calls
// must not share a directory at the same time. None means that the script failed or that its
// header line did not parse.
std::optional<PillowImage> pillow(const fs::path& work, const std::string& cmd, std::span<const std::uint8_t> input,
                                  const std::string& extra = "") {
  // The block around the script's stream closes it before Python is started; left open, the text
  // could still be sitting in the buffer and Python would read an empty file.
  const auto script = work / "pil.py", in = work / "in.img", out = work / "out.raw";
  { std::ofstream(script) << kPillow; }
  write_file(in, input);
  const auto line = "/usr/bin/python3 " + script.string() + " " + cmd + " " + in.string() + " " + out.string() + " " + extra;
  if (std::system(line.c_str()) != 0) return std::nullopt;
  const auto raw = read_file(out);
  // Only the first newline ends the header, as the pixel data after it may hold the byte 0x0A
  // anywhere.
  const auto nl = std::find(raw.begin(), raw.end(), '\n');
  PillowImage im;
  char mode[16] = {};
  // The width of 15 leaves room for the terminating zero in the 16-byte buffer. All three fields
  // must be read for the header to count.
  if (std::sscanf(std::string(raw.begin(), nl).c_str(), "%u %u %15s", &im.width, &im.height, mode) != 3) return std::nullopt;
  im.mode = mode;
  im.pixels.assign(nl + 1, raw.end());
  return im;
}

// Belongs before the first call of pillow() in a test, since pillow() itself does not ask whether
// Pillow is installed.
#define REQUIRE_PILLOW() \
  if (!have_pillow()) BRINDLE_PEER_MISSING("/usr/bin/python3 with python3-pil")

// ---- images made here from a seed

DecodedImage noise(std::uint32_t w, std::uint32_t h, PixelLayout layout, unsigned seed, int levels = 256) {
  DecodedImage im{w, h, layout, Bytes8(std::size_t{w} * h * bytes_per_pixel(layout))};
  std::mt19937 rng(seed);
  // With the default of 256 levels every byte value can occur. With 4 levels the bytes would be 0,
  // 64, 128 or 192. Samples of 16 bits are filled a byte at a time, so both of their halves are
  // random, and the same seed gives the same image on each run.
  for (auto& b : im.pixels) b = static_cast<std::uint8_t>(rng() % levels * (256 / levels));
  return im;
}

using core::media::testing::photo;

// Only the bytes are handed on, so the MIME type given to the encoder is a mere placeholder. A
// failed encoding is recorded and gives an empty vector, which lets the calling test run on.
Bytes8 encoded(const DecodedImage& im, ImageFormat f = ImageFormat::Png) {
  auto b = encode_image(im, f, "x");
  EXPECT_TRUE(b) << (b ? "" : to_string(b.error()));
  return b ? *b->bytes : Bytes8{};
}

// A PNG written row by row straight through zlib, so that an image too
// large to hold can still be a valid file.
Bytes8 streamed_png(std::uint32_t w, std::uint32_t h, std::uint8_t color_type, std::size_t bpp) {
  Bytes8 out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Appends a chunk as PNG lays it out: big-endian length, type, data, CRC. The length counts the
  // data alone, while the CRC covers type and data, which is why those two are first joined in one
  // buffer.
  auto chunk = [&](const char* type, const Bytes8& data) {
    const auto n = static_cast<std::uint32_t>(data.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
    Bytes8 body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    const auto crc = static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(crc >> s));
  };
  Bytes8 ihdr;
  for (auto v : {w, h})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
  // Bit depth 8, the colour type, then zero for the compression method, the filter method and no
  // interlacing.
  ihdr.insert(ihdr.end(), {8, color_type, 0, 0, 0});
  chunk("IHDR", ihdr);
  z_stream z{};
  deflateInit(&z, 1);
  // Each row starts with its filter byte, and 0 means unfiltered. The same all-zero row is fed h
  // times, so memory use does not grow with the raw size of the image.
  Bytes8 row(1 + w * bpp, 0), idat, buf(1 << 16);
  // Runs h + 1 times: the passes below h feed one row each, and the last feeds nothing and asks
  // zlib to finish the stream.
  for (std::uint32_t y = 0; y <= h; ++y) {
    z.next_in = row.data();
    z.avail_in = y < h ? static_cast<uInt>(row.size()) : 0;
    const int flush = y < h ? Z_NO_FLUSH : Z_FINISH;
    // A completely filled output buffer means that zlib may hold more, so it is called again until
    // some space is left over. On the last pass that also means the end of the stream has been
    // written.
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      idat.insert(idat.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  chunk("IDAT", idat);
  chunk("IEND", {});
  return out;
}

// ---- what an output may hold: pixels only

std::vector<std::string> png_chunks(const Bytes8& b) {
  std::vector<std::string> types;
  // Starts behind the 8-byte signature. A chunk takes 12 bytes besides its data (length, type and
  // CRC), so an IHDR with 13 data bytes moves the position from 8 to 33.
  for (std::size_t at = 8; at + 12 <= b.size();) {
    const std::size_t n = std::size_t{b[at]} << 24 | std::size_t{b[at + 1]} << 16 | std::size_t{b[at + 2]} << 8 | b[at + 3];
    types.emplace_back(reinterpret_cast<const char*>(&b[at + 4]), 4);
    at += 12 + n;
  }
  return types;
}

// Lists the segment markers between the start of the image and its first scan. The walk ends at
// 0xDA because the compressed data behind that header carries no length to step over.
std::vector<int> jpeg_markers(const Bytes8& b) {
  std::vector<int> markers;
  for (std::size_t at = 2; at + 4 <= b.size() && b[at] == 0xFF;) {
    const int m = b[at + 1];
    if (m == 0xDA) break;
    markers.push_back(m);
    // A JPEG segment length includes its own two bytes but not the two of the marker, hence the 2
    // added here.
    at += 2 + (std::size_t{b[at + 2]} << 8 | b[at + 3]);
  }
  return markers;
}

std::vector<std::string> webp_chunks(const Bytes8& b) {
  std::vector<std::string> types;
  // Starts behind "RIFF", the file size and "WEBP", 12 bytes in all.
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::size_t n = b[at + 4] | b[at + 5] << 8 | b[at + 6] << 16 | std::size_t{b[at + 7]} << 24;
    types.emplace_back(reinterpret_cast<const char*>(&b[at]), 4);
    // RIFF pads a chunk of odd length with one byte that the length does not count: a chunk with 5
    // bytes of data takes 8 + 5 + 1 = 14.
    at += 8 + n + (n & 1);
  }
  return types;
}

// Works from lists of what is allowed, so a part nobody thought of fails too. For JPEG these are
// the JFIF header, quantization tables, the baseline frame header and Huffman tables, which rules
// out the APP1 segment that holds EXIF as well as comments. A WebP must consist of exactly one
// lossless chunk. A GIF always fails here, as it is sent unchanged.
void expect_pixels_only(const MediaBlob& blob, const std::string& what) {
  const Bytes8& b = *blob.bytes;
  if (blob.mime == kPng) {
    for (const auto& t : png_chunks(b)) EXPECT_TRUE(t == "IHDR" || t == "IDAT" || t == "IEND") << what << ": " << t;
  } else if (blob.mime == kJpeg) {
    for (int m : jpeg_markers(b))
      EXPECT_TRUE(m == 0xE0 || m == 0xDB || m == 0xC0 || m == 0xC4) << what << ": marker " << std::hex << m;
  } else if (blob.mime == kWebp) {
    EXPECT_EQ(webp_chunks(b), std::vector<std::string>{"VP8L"}) << what;
  } else {
    ADD_FAILURE() << what << ": " << blob.mime;
  }
}

// ---- refusals

TEST(ImageAcceptance, EveryRefusalHasItsText) {
  using Fn = std::expected<MediaBlob, CoreError> (*)(std::span<const std::uint8_t>);
  const Fn attachment = accept_attachment_image, avatar = accept_avatar_image;
  // Cut inside the first frame's data (later frames are never decoded).
  const auto cut_gif = [] { auto b = fixture("anim.gif"); b.resize(60); return b; }();
  // The expected text is compared in full. As the error code is the same for every row, the text
  // is what separates a refused type from a refused animation and from a failed decode, and an
  // input refused for the wrong reason fails its row.
  struct Case {
    std::string what;
    Fn fn;
    Bytes8 input;
    std::string text;
  } cases[] = {
      {"attachment: PDF", attachment, fixture("doc.pdf"), "only PNG, JPEG, WebP and GIF images are accepted"},
      {"attachment: nothing", attachment, {}, "only PNG, JPEG, WebP and GIF images are accepted"},
      {"attachment: ELF", attachment, read_file("/proc/self/exe"), "only PNG, JPEG, WebP and GIF images are accepted"},
      {"attachment: animated WebP", attachment, fixture("anim.webp"), "animated WebP is not accepted (use a GIF)"},
      {"attachment: WebP without RIFF", attachment, fixture("no_riff.webp"), "the WebP does not decode"},
      {"attachment: WebP header only", attachment, fixture("head.webp"), "the image does not decode"},
      {"attachment: truncated PNG", attachment, fixture("truncated.png"), "the image does not decode"},
      {"attachment: PNG header only", attachment, fixture("head.png"), "the image does not decode"},
      {"attachment: JPEG header only", attachment, fixture("head.jpg"), "the image does not decode"},
      {"attachment: PNG 12001 wide", attachment, fixture("wide_12001x10.png"), "the image does not decode"},
      {"attachment: GIF header only", attachment, fixture("head.gif"), "the GIF does not decode"},
      {"attachment: GIF cut in its first frame", attachment, cut_gif, "the GIF does not decode"},
      {"attachment: GIF screen 12001 wide", attachment, fixture("wide_screen.gif"), "the GIF does not decode"},
      {"avatar: GIF of one frame", avatar, fixture("still.gif"), "avatars are still images (PNG, JPEG or WebP)"},
      {"avatar: animated GIF", avatar, fixture("anim.gif"), "avatars are still images (PNG, JPEG or WebP)"},
      {"avatar: PDF", avatar, fixture("doc.pdf"), "only PNG, JPEG and WebP images are accepted as avatars"},
      {"avatar: animated WebP", avatar, fixture("anim.webp"), "animated WebP is not accepted (use a GIF)"},
      {"avatar: WebP without RIFF", avatar, fixture("no_riff.webp"), "the WebP does not decode"},
      {"avatar: truncated PNG", avatar, fixture("truncated.png"), "the image does not decode"},
  };
  for (const auto& c : cases) {
    // The rows that share an input, such as the PDF, show that attachments and avatars name
    // different sets of accepted formats.
    const auto r = c.fn(c.input);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, CoreErrorCode::BadRequest) << c.what;
    EXPECT_EQ(r.error().detail, c.text) << c.what;
  }
}

// JPEG decoders commonly fill in the missing part of a cut file and report only a warning, so a
// decoder has to treat that warning as an error for this to pass.
TEST(ImageAcceptance, TruncatedJpegIsRefusedNotPaddedWithGrey) {
  auto jpeg = encoded(photo(200, 150, 3), ImageFormat::Jpeg);
  // Two thirds of the file keep the headers and the start of the scan, so the size still parses
  // and the failure comes from the pixel data.
  jpeg.resize(jpeg.size() * 2 / 3);
  EXPECT_EQ(decode_limited(jpeg, ImageFormat::Jpeg).error(), CoreError::bad_request("the image does not decode"));
}

TEST(ImageAcceptance, SideLimitIsTwelveThousand) {
  const auto ok = accept_attachment_image(fixture("wide_12000x10.png"));
  ASSERT_TRUE(ok) << to_string(ok.error());
  // The output can be decoded as PNG because it stays small: 12000 x 10 pixels are at most 960,000
  // bytes even at 8 bytes a pixel, well under the 2 MiB above which another format may be chosen.
  const auto im = decode_limited(*ok->bytes, ImageFormat::Png);
  ASSERT_TRUE(im);
  EXPECT_EQ(im->width, 12000u);
  EXPECT_EQ(im->height, 10u);
  EXPECT_FALSE(decode_limited(fixture("wide_12001x10.png"), ImageFormat::Png));
  // Tall as well as wide, in every format.
  const auto tall = noise(10, 12001, PixelLayout::Rgb8, 1);
  // This relies on encode_image() writing an image with 12001 rows; if it applied the side limit
  // itself, encoded() would record a failure.
  EXPECT_FALSE(decode_limited(encoded(tall), ImageFormat::Png));
}

TEST(ImageAcceptance, DecodedSizeLimitIsCheckedFromTheHeader) {
  // 12000 x 11185 RGBA is 536,880,000 bytes, just over 512 MiB: refused
  // before a pixel buffer exists, though the file is valid.
  const auto over = streamed_png(12000, 11185, 6, 4);
  // Both sides are within 12000, so only the byte limit can refuse this file. One row less would
  // need 536,832,000 bytes and fit under the limit of 536,870,912.
  EXPECT_EQ(decode_limited(over, ImageFormat::Png).error(), CoreError::bad_request("the image does not decode"));
}

// ---- orientation

TEST(ImageOrientation, EightJpegOrientationsMatchPillow) {
  REQUIRE_PILLOW();
  platform::testing::TempDir work;
  for (int n = 1; n <= 8; ++n) {
    const auto file = fixture(fmt::format("orient_{}.jpg", n));
    const auto ours = decode_limited(file, ImageFormat::Jpeg);
    ASSERT_TRUE(ours) << n;
    const auto theirs = pillow(work.path(), "upright", file);
    ASSERT_TRUE(theirs) << n;
    // Fixes the meaning of Pillow's bytes, three a pixel, before they are compared.
    ASSERT_EQ(theirs->mode, "RGB");
    EXPECT_EQ(ours->width, theirs->width) << n;
    EXPECT_EQ(ours->height, theirs->height) << n;
    // Orientations 5 to 8 exchange the axes, so the same stored size of 64 x 48 comes out 48 wide.
    EXPECT_EQ(ours->width, n >= 5 ? 48u : 64u) << n;
    // Exact equality needs more than the right turn: both sides must also decode the JPEG to
    // identical samples.
    EXPECT_TRUE(ours->pixels == theirs->pixels) << "orientation " << n << " differs from Pillow";
  }
}

// Sizes over several copy tiles and not a multiple of one, in every pixel
// width: each orientation undone by its inverse gives the image back, and
// the output's corners are the source corners they should be.
TEST(ImageOrientation, LargeImagesOfEveryLayoutTurnWhole) {
  const std::uint32_t w = 131, h = 77;
  // Indexed by orientation, with entry 0 unused. Only the quarter turns 6 and 8 undo each other;
  // the rest are their own inverse.
  const std::uint8_t inverse[9] = {0, 1, 2, 3, 4, 5, 8, 7, 6};
  // The source (x, y) shown at the output's top left and bottom right.
  const std::pair<std::uint32_t, std::uint32_t> top_left[9] = {{}, {0, 0}, {w - 1, 0}, {w - 1, h - 1}, {0, h - 1},
                                                               {0, 0}, {0, h - 1}, {w - 1, h - 1}, {w - 1, 0}};
  for (const auto layout : {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8,
                            PixelLayout::Rgb16, PixelLayout::Rgba16}) {
    const std::size_t bpp = bytes_per_pixel(layout);
    DecodedImage im{w, h, layout, std::vector<std::uint8_t>(std::size_t{w} * h * bpp)};
    // The product alone would repeat every 256 bytes; the slow second term shifts the pattern, so
    // that a block copied to the wrong place shows up.
    for (std::size_t i = 0; i < im.pixels.size(); ++i) im.pixels[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
    auto pixel = [bpp](const DecodedImage& d, std::size_t x, std::size_t y) {
      const auto* p = &d.pixels[(y * d.width + x) * bpp];
      return std::vector<std::uint8_t>(p, p + bpp);
    };
    for (std::uint8_t n = 1; n <= 8; ++n) {
      const auto turned = apply_orientation(im, n);
      ASSERT_EQ(turned.width, n >= 5 ? h : w) << int(n);
      ASSERT_EQ(turned.height, n >= 5 ? w : h) << int(n);
      const auto [sx, sy] = top_left[n];
      // The round trip below would still pass if 6 and 8 were swapped throughout. The corners
      // catch that: for 6 the top left must be the source's (0, 76), for 8 its (130, 0).
      EXPECT_EQ(pixel(turned, 0, 0), pixel(im, sx, sy)) << "orientation " << int(n) << ", bpp " << bpp;
      // The bottom right shows the source point opposite the top left one: for orientation 6 that
      // is (130, 0).
      EXPECT_EQ(pixel(turned, turned.width - 1, turned.height - 1), pixel(im, w - 1 - sx, h - 1 - sy))
          << "orientation " << int(n) << ", bpp " << bpp;
      EXPECT_TRUE(apply_orientation(turned, inverse[n]).pixels == im.pixels)
          << "orientation " << int(n) << " and back, bpp " << bpp;
    }
  }
}

TEST(ImageOrientation, PngAndWebpCarryItTooAndOutputsAreUpright) {
  REQUIRE_PILLOW();
  platform::testing::TempDir work;
  struct Case {
    std::string file;
    ImageFormat format;
    std::string mode;
  } cases[] = {{"orient_6.png", ImageFormat::Png, "RGB"}, {"orient_8.webp", ImageFormat::WebP, "RGB"}};
  for (const auto& c : cases) {
    const auto file = fixture(c.file);
    const auto ours = decode_limited(file, c.format);
    ASSERT_TRUE(ours) << c.file;
    const auto theirs = pillow(work.path(), "upright", file);
    ASSERT_TRUE(theirs) << c.file;
    EXPECT_EQ(ours->width, 48u) << c.file;
    EXPECT_EQ(ours->height, 64u) << c.file;
    EXPECT_EQ(theirs->mode, c.mode);
    EXPECT_TRUE(ours->pixels == theirs->pixels) << c.file;
    // The accepted file is upright by itself: nothing for a viewer to turn.
    const auto out = accept_attachment_image(file);
    ASSERT_TRUE(out);
    // Pillow is asked to turn the output as well. An orientation left in the file would turn the
    // pixels a second time and make the image 64 wide again.
    const auto shown = pillow(work.path(), "upright", *out->bytes);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->width, 48u) << c.file;
    // Holds only because PNG and WebP outputs are lossless. The JPEG below is re-encoded with
    // loss, so only its size and the absence of an orientation are checked.
    EXPECT_TRUE(shown->pixels == theirs->pixels) << c.file;
  }
  // A JPEG turned by 90 degrees comes back as an upright JPEG with no EXIF.
  const auto turned = accept_attachment_image(fixture("orient_6.jpg"));
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->mime, "image/jpeg");
  EXPECT_EQ(read_orientation(*turned->bytes, ImageFormat::Jpeg), std::nullopt);
  const auto im = decode_limited(*turned->bytes, ImageFormat::Jpeg);
  ASSERT_TRUE(im);
  EXPECT_EQ(im->width, 48u);
  EXPECT_EQ(im->height, 64u);
}

TEST(ExifReader, OrientationTable) {
  // A TIFF block holding one directory entry: tag, type, count, value.
  const auto tiff = [](bool little, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint16_t value) {
    // The header gives the byte order, the number 42 and the directory's offset of 8, followed by
    // an entry count of 1. With the 12-byte entry the block is 22 bytes long.
    Bytes8 b = little ? Bytes8{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0} : Bytes8{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1};
    auto put16 = [&](std::uint16_t v) {
      if (little) b.insert(b.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
      else b.insert(b.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    };
    put16(tag);
    put16(type);
    // The count has 32 bits, so its low half comes first in little-endian order and last in
    // big-endian order.
    if (little) put16(static_cast<std::uint16_t>(count)), put16(0);
    else put16(0), put16(static_cast<std::uint16_t>(count));
    // A SHORT sits at the start of the 4-byte value field in either byte order, so the padding
    // follows it in both cases.
    put16(value);
    put16(0);
    return b;
  };
  struct Case {
    std::string what;
    Bytes8 tiff;
    std::optional<std::uint8_t> want;
  } cases[] = {
      {"little-endian 6", tiff(true, 0x0112, 3, 1, 6), 6},
      {"big-endian 8", tiff(false, 0x0112, 3, 1, 8), 8},
      {"value 0", tiff(true, 0x0112, 3, 1, 0), std::nullopt},
      {"value 9", tiff(true, 0x0112, 3, 1, 9), std::nullopt},
      {"not a SHORT", tiff(true, 0x0112, 4, 1, 6), std::nullopt},
      {"other tag", tiff(true, 0x0110, 3, 1, 6), std::nullopt},
      {"cut inside the entry", [&] { auto b = tiff(true, 0x0112, 3, 1, 6); b.resize(15); return b; }(), std::nullopt},
      {"directory past the end", Bytes8{'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
      {"no header", Bytes8{'X', 'X', 42, 0, 8, 0, 0, 0}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  // Cutting the block to 15 bytes ends it inside the entry's count field. The directory offset
  // 0xFFFFFFFF is the largest there is, so adding even 2 to it in 32 bits would wrap round to the
  // start of the block.
  for (const auto& c : cases) EXPECT_EQ(exif_orientation(c.tiff), c.want) << c.what;
  EXPECT_EQ(read_orientation(fixture("orient_3.jpg"), ImageFormat::Jpeg), 3);
  EXPECT_EQ(read_orientation(fixture("orient_6.png"), ImageFormat::Png), 6);
  EXPECT_EQ(read_orientation(fixture("orient_8.webp"), ImageFormat::WebP), 8);
  EXPECT_EQ(read_orientation(fixture("still.webp"), ImageFormat::WebP), std::nullopt);
}

// ---- metadata never leaves

TEST(ImageAcceptance, OutputsCarryNoMetadata) {
  for (const auto* name : {"meta.png", "meta.jpg", "meta.webp", "orient_6.jpg", "orient_6.png", "orient_8.webp"}) {
    const auto input = fixture(name);
    for (auto fn : {accept_attachment_image, accept_avatar_image}) {
      const auto out = fn(input);
      ASSERT_TRUE(out) << name << ": " << to_string(out.error());
      // For a PNG attachment this holds only while its new encoding is not above
      // kPngSecondEncodingAbove, so the PNG fixtures have to stay small.
      EXPECT_EQ(out->mime, *detect_image_mime(input)) << name;
      expect_pixels_only(*out, name);
      const std::string_view text(reinterpret_cast<const char*>(out->bytes->data()), out->size());
      // A search of the raw bytes finds plain text only. Text in a compressed chunk would be
      // missed here, but the chunk list checked above does not allow such a chunk.
      EXPECT_EQ(text.find("secret location"), std::string_view::npos) << name;
      EXPECT_EQ(text.find("Exif"), std::string_view::npos) << name;
    }
  }
}

TEST(ImageAcceptance, GifsAreSentByteForByte) {
  for (const auto* name : {"anim.gif", "still.gif"}) {
    const auto input = fixture(name);
    const auto out = accept_attachment_image(input);
    ASSERT_TRUE(out) << name;
    EXPECT_EQ(out->mime, "image/gif");
    EXPECT_TRUE(*out->bytes == input) << name;
  }
}

TEST(ImageAcceptance, LayoutsSurviveAPngRoundTrip) {
  for (auto layout : {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8, PixelLayout::L16,
                      PixelLayout::La16, PixelLayout::Rgb16, PixelLayout::Rgba16}) {
    const auto im = noise(33, 17, layout, 5);
    const auto back = decode_limited(encoded(im), ImageFormat::Png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->layout, layout);
    // PNG stores 16-bit samples big-endian while DecodedImage uses host order, so a byte swap
    // missing on one side shows up here. The comparison includes the colour of fully transparent
    // pixels, which the PNG path must therefore keep.
    EXPECT_TRUE(back->pixels == im.pixels) << static_cast<int>(layout);
  }
}

// ---- the second encoding of large PNGs

TEST(ImageAcceptance, LargePngGetsTheSmallerSecondEncoding) {
  // Photo-like and opaque: far smaller as JPEG.
  auto opaque = to_rgba8(photo(1600, 1200, 11));
  const auto opaque_png = encoded(opaque);
  // Guards the test itself: at or below the threshold no second encoding is made and the checks
  // below would prove nothing.
  ASSERT_GT(opaque_png.size(), kPngSecondEncodingAbove);
  auto out = accept_attachment_image(opaque_png);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->mime, "image/jpeg");
  EXPECT_LT(out->size(), opaque_png.size());

  // One pixel of alpha 254: lossless WebP, the same pixels.
  auto almost = opaque;
  // The alpha byte of pixel 777 in the first row. The image above has the same layout and became a
  // JPEG, so the choice must depend on the alpha values and not on the presence of an alpha
  // channel.
  almost.pixels[4 * 777 + 3] = 254;
  out = accept_attachment_image(encoded(almost));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->mime, "image/webp");
  const auto back = decode_limited(*out->bytes, ImageFormat::WebP);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->pixels == almost.pixels);

  // Noise with transparency: whichever of PNG and WebP is answered is the
  // smaller one, and no visible pixel changes (the encoder may rewrite the
  // colour under alpha 0).
  const auto dense = noise(900, 900, PixelLayout::Rgba8, 12);
  // Noise hardly compresses, so the 900 x 900 x 4 = 3,240,000 raw bytes keep the PNG above the
  // threshold.
  const auto dense_png = encoded(dense);
  ASSERT_GT(dense_png.size(), kPngSecondEncodingAbove);
  out = accept_attachment_image(dense_png);
  ASSERT_TRUE(out);
  EXPECT_LE(out->size(), dense_png.size());
  const auto kept = decode_limited(*out->bytes, out->mime == kPng ? ImageFormat::Png : ImageFormat::WebP);
  ASSERT_TRUE(kept);
  const auto got = to_rgba8(*kept);
  // Counts pixels whose alpha differs, or whose colour differs where alpha is not 0.
  std::size_t changed = 0;
  for (std::size_t i = 0; i < dense.pixels.size(); i += 4)
    if (got.pixels[i + 3] != dense.pixels[i + 3] ||
        (dense.pixels[i + 3] != 0 && std::memcmp(&got.pixels[i], &dense.pixels[i], 3) != 0))
      ++changed;
  EXPECT_EQ(changed, 0u) << out->mime;

  // Grey without alpha goes to JPEG too.
  const auto grey = noise(1700, 1400, PixelLayout::L8, 13);
  const auto grey_png = encoded(grey);
  ASSERT_GT(grey_png.size(), kPngSecondEncodingAbove);
  out = accept_attachment_image(grey_png);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->mime, "image/jpeg");
}

TEST(ImageAcceptance, PngOfExactlyTheThresholdIsKept) {
  // Grey noise over the first n bytes, zeros after: the PNG's size follows n
  // closely, so a search finds the n whose encoding is exactly 2 MiB.
  const std::uint32_t w = 2048, h = 1100;
  std::mt19937 rng(99);
  DecodedImage base{w, h, PixelLayout::L8, Bytes8(std::size_t{w} * h)};
  for (auto& b : base.pixels) b = static_cast<std::uint8_t>(rng());
  // Starts from a fresh copy of the same noise each time, so that the size depends on n alone.
  const auto size_at = [&](std::size_t n) {
    DecodedImage im = base;
    std::fill(im.pixels.begin() + static_cast<long>(n), im.pixels.end(), 0);
    return std::pair{encoded(im).size(), im};
  };
  // The search keeps the encoding at lo within the threshold and the one at hi above it. That is
  // true at the start because the full image is 2048 x 1100 = 2,252,800 bytes of noise.
  std::size_t lo = 0, hi = base.pixels.size();
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    (size_at(mid).first <= kPngSecondEncodingAbove ? lo : hi) = mid;
  }
  std::optional<DecodedImage> exact, above;
  // The size does not grow by exactly one byte for each step of n, so the bisection only lands
  // near the target and the 128 values around it are tried in turn. The lower bound is guarded
  // because lo - 64 would wrap for a small lo.
  for (std::size_t n = lo > 64 ? lo - 64 : 0; n < lo + 64 && !(exact && above); ++n) {
    auto [size, im] = size_at(n);
    if (size == kPngSecondEncodingAbove && !exact) exact = im;
    if (size > kPngSecondEncodingAbove && !above) above = im;
  }
  ASSERT_TRUE(exact) << "no encoding of exactly 2,097,152 bytes near n = " << lo;
  ASSERT_TRUE(above);
  // The accepted PNG is decoded and encoded anew, so the exact size survives only because equal
  // pixels encode to equal bytes.
  auto out = accept_attachment_image(encoded(*exact));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->mime, "image/png");
  EXPECT_EQ(out->size(), kPngSecondEncodingAbove);
  out = accept_attachment_image(encoded(*above));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->mime, "image/jpeg") << "one byte more and the smaller JPEG is sent";
}

// ---- avatars

TEST(AvatarImage, LargeOnesFitWithinTheBoundLikePillowsLanczos) {
  REQUIRE_PILLOW();
  platform::testing::TempDir work;
  // The expected sizes keep the aspect ratio with the longer side at 512: for 1000 x 1500 the
  // width is 1000 * 512 / 1500 = 341.3, so 341.
  struct Case {
    DecodedImage input;
    ImageFormat format;
    std::uint32_t w, h;
  } cases[] = {
      {photo(2000, 1000, 21), ImageFormat::Png, 512, 256},
      {noise(1000, 1500, PixelLayout::Rgb8, 22), ImageFormat::Png, 341, 512},
      {photo(1023, 700, 23), ImageFormat::Png, 512, 350},
  };
  for (const auto& c : cases) {
    // PNG is lossless, so both resizers start from the same pixels and any difference comes from
    // the filter.
    const auto file = encoded(c.input, c.format);
    const auto out = accept_avatar_image(file);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->mime, "image/png");
    const auto ours = decode_limited(*out->bytes, ImageFormat::Png);
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->width, c.w);
    EXPECT_EQ(ours->height, c.h);
    const auto theirs = pillow(work.path(), "lanczos", file, fmt::format("{} {}", c.w, c.h));
    ASSERT_TRUE(theirs);
    ASSERT_EQ(theirs->pixels.size(), ours->pixels.size());
    int worst = 0;
    for (std::size_t i = 0; i < ours->pixels.size(); ++i)
      worst = std::max(worst, std::abs(int{ours->pixels[i]} - int{theirs->pixels[i]}));
    // Two levels a byte are allowed, since two implementations of the same filter may round
    // differently.
    EXPECT_LE(worst, 2) << c.input.width << "x" << c.input.height;
  }
}

TEST(AvatarImage, SmallOnesKeepTheirSizeButAreReencodedInTheirFormat) {
  struct Case {
    std::string file;
    std::string mime;
  } cases[] = {{"meta.png", "image/png"}, {"meta.jpg", "image/jpeg"}, {"meta.webp", "image/webp"}};
  for (const auto& c : cases) {
    const auto input = fixture(c.file);
    const auto out = accept_avatar_image(input);
    ASSERT_TRUE(out) << c.file;
    EXPECT_EQ(out->mime, c.mime);
    // Equal bytes would mean that the file was passed through instead of being rebuilt.
    EXPECT_FALSE(*out->bytes == input) << c.file;
  }
  // Within the bound: the size stays. Taller than the bound: it is fit.
  struct Size {
    std::uint32_t w, h, ow, oh;
  } sizes[] = {{300, 500, 300, 500}, {512, 512, 512, 512}, {300, 600, 256, 512}};
  for (const auto& c : sizes) {
    const auto out = accept_avatar_image(encoded(photo(c.w, c.h, 31), ImageFormat::Jpeg));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->mime, "image/jpeg");
    const auto im = decode_limited(*out->bytes, ImageFormat::Jpeg);
    ASSERT_TRUE(im);
    EXPECT_EQ(std::pair(im->width, im->height), std::pair(c.ow, c.oh)) << c.w << "x" << c.h;
  }
}

TEST(AvatarImage, TransparencyDoesNotBleedIntoColour) {
  // Half opaque red, half fully transparent black: shrunk, no red pixel
  // darkens (premultiplied filtering), and alpha still falls to zero.
  DecodedImage im{1024, 1024, PixelLayout::Rgba8, Bytes8(1024 * 1024 * 4, 0)};
  for (std::size_t y = 0; y < 1024; ++y)
    for (std::size_t x = 0; x < 512; ++x) {
      auto* p = &im.pixels[(y * 1024 + x) * 4];
      p[0] = 255, p[3] = 255;
    }
  const auto small = resize_lanczos3(im, 512, 512);
  for (std::size_t x = 0; x < 512; ++x) {
    const auto* p = &small.pixels[(100 * 512 + x) * 4];
    // Nearly transparent pixels are left out: their colour is recovered by dividing by a very
    // small alpha, which magnifies rounding errors.
    if (p[3] > 8) {
      EXPECT_GE(p[0], 250) << x;
    }
  }
  // The edge falls at column 256 of the output, so the last column lies far outside the filter's
  // reach.
  EXPECT_EQ(small.pixels[(100 * 512 + 511) * 4 + 3], 0);
}

// Covers the limits of the rule: a small image is not enlarged, 513 x 512 already shrinks to 512 x
// 511, and the short side of 12000 x 1, which would scale to 0.04, is kept at 1.
TEST(Resize, FitWithinTable) {
  struct Case {
    std::uint32_t w, h, ow, oh;
  } cases[] = {{2000, 1000, 512, 256}, {300, 500, 300, 500}, {300, 600, 256, 512}, {512, 512, 512, 512}, {513, 512, 512, 511},
               {12000, 1, 512, 1},     {1, 12000, 1, 512},   {1000, 1500, 341, 512}};
  for (const auto& c : cases)
    EXPECT_EQ(fit_within(c.w, c.h, 512), std::pair(c.ow, c.oh)) << c.w << "x" << c.h;
}

}  // namespace
}  // namespace core::media
