/*
 * Decodes, checks and re-encodes uploaded images under fixed limits on sides and decoded bytes.
 * The two accept functions detect the type from the bytes, decode through decode_limited, which
 * also turns the pixels upright, and write a new file with encode_image; GIFs are only checked and
 * pass through unchanged. read_image_size takes a separate path that reads headers alone. libpng
 * and libjpeg leave by long jumps, so their working state lives in structs and buffers owned by
 * the calling function, and cleanup happens at the jump point.
 */
#include "core/media/image.hpp"

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/media/resize.hpp"
#include "core/media/rules.hpp"

namespace core::media {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::string_view kNotDecoded = "the image does not decode";
constexpr std::string_view kWebpContainer = "the WebP does not decode";
constexpr std::string_view kWebpAnimated = "animated WebP is not accepted (use a GIF)";
constexpr std::string_view kGifNotDecoded = "the GIF does not decode";
constexpr std::string_view kAttachmentTypes = "only PNG, JPEG, WebP and GIF images are accepted";
constexpr std::string_view kAvatarTypes = "only PNG, JPEG and WebP images are accepted as avatars";
constexpr std::string_view kAvatarStill = "avatars are still images (PNG, JPEG or WebP)";

// A refusal is the sender's error and carries a text for them, while a failed encode is internal.
// The fuzz target requires each failure of decode_limited to be a bad request.
CoreError refused(std::string_view text) { return CoreError::bad_request(std::string(text)); }
CoreError reencode_failed(std::string_view why) { return CoreError::internal(fmt::format("re-encode: {}", why)); }

// Whether an image of this size and depth may be decoded at all.
bool within_limits(std::uint64_t w, std::uint64_t h, std::uint64_t bytes_per_px) {
  // The sides are checked before the product is formed, so the 64-bit multiplication works on
  // bounded numbers.
  return w >= 1 && h >= 1 && w <= kMaxImageSide && h <= kMaxImageSide && w * h * bytes_per_px <= kMaxDecodedBytes;
}

// Sizes a pixel buffer; false when memory runs out.
bool allocate(std::vector<std::uint8_t>& v, std::size_t n) noexcept {
  // The exception is turned into a result here, so that decoders can report it through the
  // library's own error exit after the handler has ended.
  try {
    v.resize(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// An unknown type gives no value, which callers treat as a refusal or as no answer.
std::optional<ImageFormat> format_of(std::string_view mime) {
  if (mime == kPng) return ImageFormat::Png;
  if (mime == kJpeg) return ImageFormat::Jpeg;
  if (mime == kGif) return ImageFormat::Gif;
  if (mime == kWebp) return ImageFormat::WebP;
  return std::nullopt;
}

constexpr std::size_t kMessageLen = 200;

// ---- PNG. libpng reports errors by a long jump: the functions that set the
// jump point keep no object with a destructor in their own frame, and
// everything they fill is owned by their caller.

struct PngIn {
  Bytes src;
  // Read position. It never passes the end of src, which the subtraction in png_read_memory relies
  // on.
  std::size_t at = 0;
};

// Holds pointers to the caller's image and row table, so a long jump skips no destructor and the
// caller frees both on either outcome.
struct PngDecode {
  PngIn in;
  DecodedImage* out;
  std::vector<png_bytep>* rows;
};

void png_read_memory(png_structp png, png_bytep out, std::size_t n) {
  auto* in = static_cast<PngIn*>(png_get_io_ptr(png));
  // png_error does not return, so a short read never reaches the copy.
  if (n > in->src.size() - in->at) png_error(png, "the data ends early");
  std::memcpy(out, in->src.data() + in->at, n);
  in->at += n;
}

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  // The error pointer is null for the two readers, which need no text; the encoder passes its
  // message buffer.
  if (auto* buf = static_cast<char*>(png_get_error_ptr(png))) std::snprintf(buf, kMessageLen, "%s", message);
  png_longjmp(png, 1);
}
// Warnings are dropped, so a PNG that only draws warnings still decodes.
void png_quiet(png_structp, png_const_charp) {}

bool png_decode(PngDecode& st) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // If info is null, setjmp is never reached and the branch just cleans up. Otherwise each later
  // png_error lands here a second time and takes the same way out.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return false;
  }
  png_set_read_fn(png, &st.in, png_read_memory);
  // Makes png_read_info reject oversized sides, before any pixel buffer exists.
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  const int depth = png_get_bit_depth(png, info), type = png_get_color_type(png, info);
  // Palettes and small depths widen to 8 bits, transparency to alpha; 16 bits stay.
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  // PNG stores 16-bit samples high byte first. Swapping gives native order, which for_each_rgba8
  // expects when it copies a sample into a uint16_t.
  if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  // Lets png_read_image run all the passes of an interlaced file into the same rows.
  png_set_interlace_handling(png);
  // From here on the channel count and depth describe the converted output. Asked earlier, they
  // would still describe the file.
  png_read_update_info(png, info);
  const int ch = png_get_channels(png, info);
  const bool wide = png_get_bit_depth(png, info) == 16;
  static constexpr PixelLayout narrow_layouts[] = {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8, PixelLayout::Rgba8};
  static constexpr PixelLayout wide_layouts[] = {PixelLayout::L16, PixelLayout::La16, PixelLayout::Rgb16, PixelLayout::Rgba16};
  if (ch < 1 || ch > 4) png_error(png, "unexpected channel count");
  // One to four channels select the entry. A palette image with transparency becomes four channels
  // of 8 bits, so Rgba8.
  const PixelLayout layout = (wide ? wide_layouts : narrow_layouts)[ch - 1];
  const std::size_t bpp = bytes_per_pixel(layout);
  // The row size must equal the spacing of the row pointers set below; otherwise libpng would
  // write across rows or past the buffer.
  if (!within_limits(w, h, bpp) || png_get_rowbytes(png, info) != w * bpp) png_error(png, "over the limits");
  st.out->width = w;
  st.out->height = h;
  st.out->layout = layout;
  if (!allocate(st.out->pixels, std::size_t{w} * h * bpp)) png_error(png, "out of memory");
  try {
    st.rows->resize(h);
  } catch (const std::bad_alloc&) {
    png_error(png, "out of memory");  // outside the handler: the exception is gone
  }
  // The row number is widened first, so the offset is computed in size_t and not in 32 bits.
  for (png_uint_32 y = 0; y < h; ++y) (*st.rows)[y] = st.out->pixels.data() + std::size_t{y} * w * bpp;
  png_read_image(png, st.rows->data());
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

struct PngEncode {
  const DecodedImage* image;
  std::vector<png_bytep>* rows;
  std::vector<std::uint8_t>* out;
  // Receives libpng's error text and becomes the reason in the internal error that encode_image
  // returns.
  char message[kMessageLen];
};

void png_write_memory(png_structp png, png_bytep data, std::size_t n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  // An exception must not travel through libpng's C frames. The handler only notes the failure,
  // and png_error jumps after it has ended.
  bool ok = true;
  try {
    out->insert(out->end(), data, data + n);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) png_error(png, "out of memory");
}
// Output goes straight into a vector, so there is nothing to flush. With a null callback libpng
// would fall back to its stdio flush.
void png_flush_none(png_structp) {}

bool png_encode(PngEncode& st) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, st.message, png_fail, png_quiet);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  const auto& im = *st.image;
  // Indexed by channels minus one, in the same order as the layout tables in png_decode.
  static constexpr int types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  const bool wide = is_16bit(im.layout);
  png_set_write_fn(png, st.out, png_write_memory, png_flush_none);
  png_set_IHDR(png, info, im.width, im.height, wide ? 16 : 8, types[channels(im.layout) - 1], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The counterpart of the swap when reading. Write transformations are set after the header has
  // been written.
  if (wide && std::endian::native == std::endian::little) png_set_swap(png);
  png_write_image(png, st.rows->data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// ---- JPEG: the same discipline for libjpeg's error exit.

struct JpegError {
  // Must stay the first member: libjpeg hands back a pointer to this part, and the handlers cast
  // it to the whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  bool truncated;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_fail(j_common_ptr c) {
  // The text is formatted before the jump, while the libjpeg object is still alive, because the
  // jump point destroys it.
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings stay quiet; data that ends before the last row is a refusal, not
// an image padded with grey.
void jpeg_note(j_common_ptr c, int level) {
  // Negative levels are warnings. Running out of input is only a warning to libjpeg, so it is
  // recorded here and acted on by jpeg_decode and jpeg_header.
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<JpegError*>(c->err)->truncated = true;
}

void jpeg_errors_to(jpeg_decompress_struct& c, JpegError& err) {
  // The error manager goes in before the object is created, since creation itself can fail and
  // needs somewhere to report.
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_note;
  err.truncated = false;
}

// Called after the setjmp: a failure here jumps back like any other.
void jpeg_open_memory(jpeg_decompress_struct& c, Bytes src) {
  jpeg_create_decompress(&c);
  // Set after creation, which makes the memory manager, and before the header is read. It bounds
  // libjpeg's own working memory, apart from our pixel buffer.
  c.mem->max_memory_to_use = kMaxDecodedBytes;
  jpeg_mem_src(&c, src.data(), static_cast<unsigned long>(src.size()));
}

// Allocated by the caller and not a local of jpeg_decode, so its contents stay defined after a
// long jump.
struct JpegDecode {
  Bytes src;
  DecodedImage* out;
  JpegError err;
  jpeg_decompress_struct cinfo;
};

bool jpeg_decode(JpegDecode& st) {
  auto& c = st.cinfo;
  jpeg_errors_to(c, st.err);
  // setjmp stays in the frame that the error exit jumps back to.
  if (setjmp(st.err.jump)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_open_memory(c, st.src);
  jpeg_read_header(&c, TRUE);
  // libjpeg can turn YCCK into CMYK but offers no step from CMYK to RGB, so both are taken out as
  // CMYK and converted by hand below.
  const bool cmyk = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
  const bool grey = c.jpeg_color_space == JCS_GRAYSCALE;
  c.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
  // Gives the output size and component count without starting the decoder, so the limits are
  // judged before the large allocation.
  jpeg_calc_output_dimensions(&c);
  const std::uint64_t w = c.output_width, h = c.output_height, comps = c.output_components;
  // CMYK counts as four bytes a pixel here, although the finished image needs three. ERREXIT jumps
  // to the cleanup above.
  if (!within_limits(w, h, comps)) ERREXIT(&c, JERR_IMAGE_TOO_BIG);
  if (!allocate(st.out->pixels, w * h * comps)) ERREXIT1(&c, JERR_OUT_OF_MEMORY, 0);
  jpeg_start_decompress(&c);
  while (c.output_scanline < c.output_height && !st.err.truncated) {
    constexpr int kBatch = 16;
    JSAMPROW rows[kBatch];
    // libjpeg may deliver fewer rows than asked for, so each turn starts again from
    // output_scanline and the pointers never drift.
    const auto left = std::min<JDIMENSION>(kBatch, c.output_height - c.output_scanline);
    for (JDIMENSION i = 0; i < left; ++i) rows[i] = st.out->pixels.data() + (c.output_scanline + i) * w * comps;
    jpeg_read_scanlines(&c, rows, left);
  }
  // Checked again after the loop because the data can also end while the last rows are read.
  // Without this, made-up rows would pass as image content.
  if (st.err.truncated) ERREXIT(&c, JERR_INPUT_EOF);
  st.out->width = static_cast<std::uint32_t>(w);
  st.out->height = static_cast<std::uint32_t>(h);
  st.out->layout = grey ? PixelLayout::L8 : PixelLayout::Rgb8;
  if (cmyk) {
    // Adobe's inverted CMYK, as nearly every CMYK JPEG is written.
    auto* p = st.out->pixels.data();
    // With the Adobe marker the samples are taken as inverted, 255 meaning no ink. Others are
    // flipped to match, so one formula serves both.
    const bool inverted = c.saw_Adobe_marker;
    for (std::size_t i = 0; i < w * h; ++i) {
      unsigned cc = p[i * 4], m = p[i * 4 + 1], y = p[i * 4 + 2], k = p[i * 4 + 3];
      if (!inverted) cc = 255 - cc, m = 255 - m, y = 255 - y, k = 255 - k;
      // The 127 rounds to the nearest value: c = 200 and k = 128 give 25727 / 255 = 100. The work
      // is done in place, which holds because all four samples are read first and the write
      // position never overtakes the read position.
      p[i * 3] = static_cast<std::uint8_t>((cc * k + 127) / 255);
      p[i * 3 + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
      p[i * 3 + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    }
  }
  jpeg_abort_decompress(&c);  // what follows the last row is not needed
  jpeg_destroy_decompress(&c);
  // Drops the quarter of the buffer that the conversion freed, so that its size matches the Rgb8
  // layout again.
  if (cmyk) st.out->pixels.resize(w * h * 3);
  return true;
}

struct JpegEncode {
  const DecodedImage* rgb;
  JpegError err;
  jpeg_compress_struct cinfo;
  unsigned char* buf;
  unsigned long size;
};

bool jpeg_encode(JpegEncode& st) {
  auto& c = st.cinfo;
  c.err = jpeg_std_error(&st.err.mgr);
  st.err.mgr.error_exit = jpeg_fail;
  st.err.mgr.emit_message = jpeg_note;
  // A null buffer tells jpeg_mem_dest to allocate and grow its own.
  st.buf = nullptr;
  st.size = 0;
  if (setjmp(st.err.jump)) {
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &st.buf, &st.size);
  const auto& im = *st.rgb;
  c.image_width = im.width;
  c.image_height = im.height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // Derives its settings from the input colour space, so that must be set first, and it resets the
  // quantisation tables, so the quality must come after.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, kJpegQuality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    constexpr int kBatch = 16;
    JSAMPROW rows[kBatch];
    const auto left = std::min<JDIMENSION>(kBatch, c.image_height - c.next_scanline);
    for (JDIMENSION i = 0; i < left; ++i)
      rows[i] = const_cast<std::uint8_t*>(im.pixels.data()) + std::size_t{c.next_scanline + i} * im.width * 3;
    jpeg_write_scanlines(&c, rows, left);
  }
  // Writes out what is still held back and settles the final buffer and size, which the caller
  // reads only after success.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

// ---- GIF

struct GifIn {
  Bytes src;
  std::size_t at = 0;
};

int gif_read_memory(GifFileType* gif, GifByteType* out, int n) {
  auto* in = static_cast<GifIn*>(gif->UserData);
  // Returns fewer bytes than asked for at the end of the data, and giflib treats the short count
  // as a read error.
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), in->src.size() - in->at);
  std::memcpy(out, in->src.data() + in->at, take);
  in->at += take;
  return static_cast<int>(take);
}

struct GifCloser {
  void operator()(GifFileType* g) const noexcept { DGifCloseFile(g, nullptr); }
};

// Decodes the first frame's rows one at a time into one row buffer.
bool gif_first_frame(Bytes bytes) {
  // Declared before the handle, so it outlives it: giflib keeps this address for as long as the
  // file is open.
  GifIn in{bytes};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&in, gif_read_memory, &err));
  if (!gif) return false;
  // The screen is what a decoder composes frames into, four bytes a pixel.
  if (!within_limits(static_cast<std::uint32_t>(gif->SWidth), static_cast<std::uint32_t>(gif->SHeight), 4))
    return false;
  // Extensions such as comments or timing may come before the first image, so records are skipped
  // until one turns up.
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif.get(), &record) != GIF_OK) return false;
    switch (record) {
      case IMAGE_DESC_RECORD_TYPE: {
        if (DGifGetImageDesc(gif.get()) != GIF_OK) return false;
        const auto& d = gif->Image;
        // A frame carries its own size, separate from the screen checked above, so it must pass
        // the limits too before a row is allocated from it.
        if (d.Width <= 0 || d.Height <= 0 || !within_limits(d.Width, d.Height, 4)) return false;
        if (!d.ColorMap && !gif->SColorMap) return false;  // no colours to show
        // One row is enough because the pixels are thrown away; only whether each line decodes
        // matters. That also makes the line order of interlaced frames irrelevant.
        std::vector<GifPixelType> row(static_cast<std::size_t>(d.Width));
        for (int y = 0; y < d.Height; ++y)
          if (DGifGetLine(gif.get(), row.data(), d.Width) != GIF_OK) return false;
        return true;
      }
      case EXTENSION_RECORD_TYPE: {
        int code = 0;
        GifByteType* ext = nullptr;
        if (DGifGetExtension(gif.get(), &code, &ext) != GIF_OK) return false;
        // An extension is a chain of sub-blocks, and a null pointer marks its end. All must be
        // consumed before the next record can be read.
        while (ext) {
          if (DGifGetExtensionNext(gif.get(), &ext) != GIF_OK) return false;
        }
        break;
      }
      case TERMINATE_RECORD_TYPE:
        return false;  // no frame at all
      default:
        return false;
    }
  }
}

// ---- headers alone

// libpng's own cap on a side, so that the caller judges the size, not libpng.
constexpr png_uint_32 kPngHeaderSide = 0x7fffffffu;

struct PngHeader {
  PngIn in;
  ImageSize* out;
};

// Works like png_decode but stops after png_read_info, which ends where the image data begins, so
// no pixel is decompressed.
bool png_header(PngHeader& st) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return false;
  }
  png_set_read_fn(png, &st.in, png_read_memory);
  png_set_user_limits(png, kPngHeaderSide, kPngHeaderSide);
  // The sides are left wide open here, so this bounds the memory that a single chunk may claim.
  png_set_chunk_malloc_max(png, kMaxDecodedBytes);
  png_read_info(png, info);
  st.out->width = png_get_image_width(png, info);
  st.out->height = png_get_image_height(png, info);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

struct JpegHeader {
  Bytes src;
  ImageSize* out;
  JpegError err;
  jpeg_decompress_struct cinfo;
};

bool jpeg_header(JpegHeader& st) {
  auto& c = st.cinfo;
  jpeg_errors_to(c, st.err);
  // setjmp stays in the frame that the error exit jumps back to.
  if (setjmp(st.err.jump)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_open_memory(c, st.src);
  // Data that ends inside the header may raise only a warning, so the flag is checked as well as
  // the return value.
  const bool ok = jpeg_read_header(&c, TRUE) == JPEG_HEADER_OK && !st.err.truncated;
  st.out->width = c.image_width;
  st.out->height = c.image_height;
  // The sizes are copied out first, and the object is released whether or not the header was good.
  jpeg_destroy_decompress(&c);
  return ok;
}

// ---- pixel conversions

std::uint8_t to8(std::uint16_t v) { return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u); }

// Each pixel widened to four 8-bit samples (grey repeated, opaque without alpha).
template <class F>
void for_each_rgba8(const DecodedImage& im, F&& f) {
  const std::size_t n = std::size_t{im.width} * im.height, ch = channels(im.layout);
  const bool wide = is_16bit(im.layout);
  const auto* p8 = im.pixels.data();
  // The fourth entry starts opaque and is not written for three-channel images, so it stays 255
  // for all their pixels.
  std::uint8_t s[4] = {0, 0, 0, 255};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < ch; ++c) {
      if (wide) {
        std::uint16_t v;
        // Copied and not read through a cast pointer, because the buffer is an array of bytes.
        std::memcpy(&v, p8 + (i * ch + c) * 2, 2);
        s[c] = to8(v);
      } else {
        s[c] = p8[i * ch + c];
      }
    }
    // Here s[1] holds the alpha, so it is saved before grey overwrites it: grey 90 with alpha 40
    // becomes 90, 90, 90, 40.
    if (ch <= 2) {
      const std::uint8_t a = ch == 2 ? s[1] : 255;
      s[1] = s[2] = s[0];
      s[3] = a;
    }
    // The callback gets the pixel's index and a pointer to a scratch array that the next pixel
    // overwrites, so it must copy what it needs.
    f(i, s);
  }
}

}  // namespace

std::size_t channels(PixelLayout l) noexcept {
  switch (l) {
    case PixelLayout::L8:
    case PixelLayout::L16:
      return 1;
    case PixelLayout::La8:
    case PixelLayout::La16:
      return 2;
    case PixelLayout::Rgb8:
    case PixelLayout::Rgb16:
      return 3;
    case PixelLayout::Rgba8:
    case PixelLayout::Rgba16:
      return 4;
  }
  return 4;
}
// Depends on the order of the enum: the 16-bit layouts must stay together after the 8-bit ones.
bool is_16bit(PixelLayout l) noexcept { return l >= PixelLayout::L16; }
std::size_t bytes_per_pixel(PixelLayout l) noexcept { return channels(l) * (is_16bit(l) ? 2 : 1); }
bool has_alpha(PixelLayout l) noexcept { return channels(l) == 2 || channels(l) == 4; }

// Alpha is dropped, not blended with a background, so accept_attachment_image calls for a JPEG
// only when the pixels are opaque.
DecodedImage to_rgb8(const DecodedImage& im) {
  if (im.layout == PixelLayout::Rgb8) return im;
  DecodedImage out{im.width, im.height, PixelLayout::Rgb8, {}};
  out.pixels.resize(std::size_t{im.width} * im.height * 3);
  for_each_rgba8(im, [&](std::size_t i, const std::uint8_t* s) { std::memcpy(&out.pixels[i * 3], s, 3); });
  return out;
}

DecodedImage to_rgba8(const DecodedImage& im) {
  if (im.layout == PixelLayout::Rgba8) return im;
  DecodedImage out{im.width, im.height, PixelLayout::Rgba8, {}};
  out.pixels.resize(std::size_t{im.width} * im.height * 4);
  // The common case skips the generic sample loop and just inserts an opaque alpha after each
  // three bytes.
  if (im.layout == PixelLayout::Rgb8) {
    const auto* s = im.pixels.data();
    auto* d = out.pixels.data();
    for (std::size_t i = 0, n = std::size_t{im.width} * im.height; i < n; ++i, s += 3, d += 4) {
      d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
    }
    return out;
  }
  for_each_rgba8(im, [&](std::size_t i, const std::uint8_t* s) { std::memcpy(&out.pixels[i * 4], s, 4); });
  return out;
}

namespace {

// Every orientation maps an output pixel (x, y) to the source pixel
// origin + x * dx + y * dy. Copied in square tiles, so that the turning ones
// read each source row while it is in cache.
template <std::size_t Bpp>
void copy_oriented(const std::uint8_t* src, std::uint8_t* dst, std::size_t ow, std::size_t oh, std::ptrdiff_t origin,
                   std::ptrdiff_t dx, std::ptrdiff_t dy) {
  // Tiles are 64 pixels square and cut short at the right and bottom edges by the two min calls.
  constexpr std::size_t kTile = 64;
  for (std::size_t ty = 0; ty < oh; ty += kTile) {
    const std::size_t ey = std::min(oh, ty + kTile);
    for (std::size_t tx = 0; tx < ow; tx += kTile) {
      const std::size_t ex = std::min(ow, tx + kTile);
      for (std::size_t y = ty; y < ey; ++y) {
        std::uint8_t* out = dst + (y * ow + tx) * Bpp;
        // Signed arithmetic, since several orientations step backwards through the source. Counted
        // in pixels; the copy below scales to bytes.
        std::ptrdiff_t at = origin + static_cast<std::ptrdiff_t>(tx) * dx + static_cast<std::ptrdiff_t>(y) * dy;
        for (std::size_t x = tx; x < ex; ++x, at += dx, out += Bpp) std::memcpy(out, src + at * std::ptrdiff_t{Bpp}, Bpp);
      }
    }
  }
}

}  // namespace

DecodedImage apply_orientation(DecodedImage im, std::uint8_t orientation) {
  // 1 means already upright, and a value outside the defined range is treated the same way.
  if (orientation < 2 || orientation > 8) return im;
  const std::size_t w = im.width, h = im.height, bpp = bytes_per_pixel(im.layout);
  const bool swap = orientation >= 5;  // the transposing ones
  const std::size_t ow = swap ? h : w, oh = swap ? w : h;
  DecodedImage out{static_cast<std::uint32_t>(ow), static_cast<std::uint32_t>(oh), im.layout, {}};
  out.pixels.resize(im.pixels.size());
  if (im.pixels.empty()) return out;
  const auto W = static_cast<std::ptrdiff_t>(w), H = static_cast<std::ptrdiff_t>(h);
  // For orientation 6 on a 3 by 2 image numbered 0 1 2 / 3 4 5, origin is 3, dx is -3 and dy is 1.
  // The output is 2 wide and 3 high and reads 3 0 / 4 1 / 5 2, a clockwise quarter turn.
  std::ptrdiff_t origin = 0, dx = 1, dy = W;
  switch (orientation) {
    case 2: origin = W - 1, dx = -1, dy = W; break;                    // mirrored
    case 3: origin = (H - 1) * W + W - 1, dx = -1, dy = -W; break;     // turned 180
    case 4: origin = (H - 1) * W, dx = 1, dy = -W; break;              // flipped
    case 5: origin = 0, dx = W, dy = 1; break;                         // transposed
    case 6: origin = (H - 1) * W, dx = -W, dy = 1; break;              // turned 90 clockwise
    case 7: origin = (H - 1) * W + W - 1, dx = -W, dy = -1; break;     // transversed
    case 8: origin = W - 1, dx = W, dy = -1; break;                    // turned 90 counter-clockwise
  }
  const auto* src = im.pixels.data();
  auto* dst = out.pixels.data();
  // The pixel size becomes a template argument, so the inner copy has a constant length. Two bytes
  // serve both La8 and L16; the default is the 8 bytes of Rgba16.
  switch (bpp) {
    case 1: copy_oriented<1>(src, dst, ow, oh, origin, dx, dy); break;
    case 2: copy_oriented<2>(src, dst, ow, oh, origin, dx, dy); break;
    case 3: copy_oriented<3>(src, dst, ow, oh, origin, dx, dy); break;
    case 4: copy_oriented<4>(src, dst, ow, oh, origin, dx, dy); break;
    case 6: copy_oriented<6>(src, dst, ow, oh, origin, dx, dy); break;
    default: copy_oriented<8>(src, dst, ow, oh, origin, dx, dy); break;
  }
  return out;
}

std::expected<DecodedImage, CoreError> decode_limited(Bytes bytes, ImageFormat format) {
  DecodedImage image;
  switch (format) {
    case ImageFormat::Png: {
      // Lives here because png_decode can be left by a long jump, which must not skip the vector's
      // destructor.
      std::vector<png_bytep> rows;
      PngDecode st{PngIn{bytes}, &image, &rows};
      if (!png_decode(st)) return std::unexpected(refused(kNotDecoded));
      break;
    }
    case ImageFormat::Jpeg: {
      // make_unique also zeroes the libjpeg struct, so the cleanup at the jump point never meets
      // stray pointers.
      auto st = std::make_unique<JpegDecode>();
      st->src = bytes;
      st->out = &image;
      if (!jpeg_decode(*st)) return std::unexpected(refused(kNotDecoded));
      break;
    }
    case ImageFormat::WebP: {
      WebPBitstreamFeatures f;
      // Reads only the header, so animation and size are refused before any pixel memory is taken.
      if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK)
        return std::unexpected(refused(kWebpContainer));
      if (f.has_animation) return std::unexpected(refused(kWebpAnimated));
      image.layout = f.has_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
      const std::size_t bpp = bytes_per_pixel(image.layout);
      if (f.width < 1 || f.height < 1 || !within_limits(static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height), bpp))
        return std::unexpected(refused(kNotDecoded));
      image.width = static_cast<std::uint32_t>(f.width);
      image.height = static_cast<std::uint32_t>(f.height);
      if (!allocate(image.pixels, std::size_t{image.width} * image.height * bpp))
        return std::unexpected(refused(kNotDecoded));
      const int stride = static_cast<int>(image.width * bpp);
      const auto* ok = f.has_alpha
                           ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(), stride)
                           : WebPDecodeRGBInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(), stride);
      if (!ok) return std::unexpected(refused(kNotDecoded));
      break;
    }
    case ImageFormat::Gif:
      return std::unexpected(refused(kNotDecoded));  // GIFs are checked, never rebuilt
  }
  // Runs last because quarter turns swap width and height. encode_image writes no EXIF, so without
  // this step a rotated photo would come out sideways.
  if (const auto o = read_orientation(bytes, format)) image = apply_orientation(std::move(image), *o);
  return image;
}

std::expected<MediaBlob, CoreError> encode_image(const DecodedImage& image, ImageFormat format, std::string_view mime) {
  std::vector<std::uint8_t> out;
  switch (format) {
    case ImageFormat::Png: {
      // Built here for the same reason as in decode_limited: png_encode may be left by a long
      // jump.
      std::vector<png_bytep> rows(image.height);
      const std::size_t stride = std::size_t{image.width} * bytes_per_pixel(image.layout);
      for (std::uint32_t y = 0; y < image.height; ++y)
        rows[y] = const_cast<std::uint8_t*>(image.pixels.data()) + y * stride;
      // The message starts empty, so it is still a valid string if libpng fails before reporting
      // anything.
      PngEncode st{&image, &rows, &out, {}};
      if (!png_encode(st)) return std::unexpected(reencode_failed(st.message));
      break;
    }
    case ImageFormat::Jpeg: {
      // A copy is made only when the layout differs. It stays in this scope because the encoder
      // keeps a pointer to it until it is done.
      const DecodedImage rgb_copy = image.layout == PixelLayout::Rgb8 ? DecodedImage{} : to_rgb8(image);
      auto st = std::make_unique<JpegEncode>();
      st->rgb = image.layout == PixelLayout::Rgb8 ? &image : &rgb_copy;
      const bool ok = jpeg_encode(*st);
      if (st->buf) {
        if (ok) out.assign(st->buf, st->buf + st->size);
        std::free(st->buf);
      }
      if (!ok) return std::unexpected(reencode_failed(st->err.message));
      break;
    }
    case ImageFormat::WebP: {
      const DecodedImage rgba_copy = image.layout == PixelLayout::Rgba8 ? DecodedImage{} : to_rgba8(image);
      const DecodedImage& rgba = image.layout == PixelLayout::Rgba8 ? image : rgba_copy;
      std::uint8_t* data = nullptr;
      const std::size_t n = WebPEncodeLosslessRGBA(rgba.pixels.data(), static_cast<int>(rgba.width),
                                                   static_cast<int>(rgba.height), static_cast<int>(rgba.width * 4), &data);
      // The encoder reports failure as a size of zero. On success the buffer belongs to libwebp's
      // allocator, so it is copied and then released with WebPFree.
      if (n == 0) {
        WebPFree(data);
        return std::unexpected(reencode_failed("the WebP encoder failed"));
      }
      out.assign(data, data + n);
      WebPFree(data);
      break;
    }
    case ImageFormat::Gif:
      return std::unexpected(reencode_failed("GIF is not written"));
  }
  return MediaBlob::of(std::string(mime), std::move(out));
}

std::expected<void, CoreError> check_gif(Bytes bytes) {
  if (!gif_first_frame(bytes)) return std::unexpected(refused(kGifNotDecoded));
  return {};
}

// Gives the stored size: neither the upload limits nor the EXIF orientation is applied, so a photo
// that needs a quarter turn is reported with its sides unswapped.
std::optional<ImageSize> read_image_size(Bytes bytes, std::string_view mime) {
  const auto format = format_of(mime);
  if (!format) return std::nullopt;
  ImageSize size;
  switch (*format) {
    case ImageFormat::Png: {
      PngHeader st{PngIn{bytes}, &size};
      if (!png_header(st)) return std::nullopt;
      break;
    }
    case ImageFormat::Jpeg: {
      auto st = std::make_unique<JpegHeader>();
      st->src = bytes;
      st->out = &size;
      if (!jpeg_header(*st)) return std::nullopt;
      break;
    }
    case ImageFormat::Gif: {
      GifIn in{bytes};
      int err = 0;
      std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&in, gif_read_memory, &err));
      // Uses the logical screen, the area frames are composed into, and reads no frame.
      if (!gif || gif->SWidth <= 0 || gif->SHeight <= 0) return std::nullopt;
      size = {static_cast<std::uint32_t>(gif->SWidth), static_cast<std::uint32_t>(gif->SHeight)};
      break;
    }
    case ImageFormat::WebP: {
      WebPBitstreamFeatures f;
      if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK || f.width < 1 || f.height < 1)
        return std::nullopt;
      size = {static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height)};
      break;
    }
  }
  // Catches a zero side from any format, so a returned size always has both sides above zero.
  if (size.width == 0 || size.height == 0) return std::nullopt;
  return size;
}

std::expected<MediaBlob, CoreError> accept_attachment_image(Bytes bytes) {
  const auto mime = detect_image_mime(bytes);
  const auto format = mime ? format_of(*mime) : std::nullopt;
  if (!format) return std::unexpected(refused(kAttachmentTypes));
  if (*format == ImageFormat::Gif) {
    if (auto ok = check_gif(bytes); !ok) return std::unexpected(ok.error());
    return MediaBlob::of(std::string(kGif), {bytes.begin(), bytes.end()});  // sent as it came, frames and all
  }
  auto image = decode_limited(bytes, *format);
  if (!image) return std::unexpected(image.error());
  // Encoding the decoded pixels again, in the same format, leaves the source's metadata behind.
  auto png = encode_image(*image, *format, *mime);
  // Returns early for a failed encode, for other formats, and for a PNG at or below the threshold,
  // where a second encoding is not tried.
  if (!png || *format != ImageFormat::Png || png->size() <= kPngSecondEncodingAbove) return png;

  // A large PNG: a photo-like one is often far smaller as JPEG, or as
  // lossless WebP when it has transparency.
  std::expected<MediaBlob, CoreError> second = std::unexpected(CoreError{});
  if (!has_alpha(image->layout)) {
    second = encode_image(*image, ImageFormat::Jpeg, kJpeg);
  } else {
    const DecodedImage rgba = to_rgba8(*image);
    bool opaque = true;
    // Looks at every fourth byte, the alpha, and stops at the first one below 255. An alpha
    // channel alone does not mean that anything is transparent.
    for (std::size_t i = 3; i < rgba.pixels.size() && opaque; i += 4) opaque = rgba.pixels[i] == 255;
    second = opaque ? encode_image(rgba, ImageFormat::Jpeg, kJpeg) : encode_image(rgba, ImageFormat::WebP, kWebp);
  }
  // The second version must be strictly smaller. On a tie, or if it failed to encode, the PNG is
  // kept, so the extra attempt never turns success into failure.
  if (second && second->size() < png->size()) return second;
  return png;
}

std::expected<MediaBlob, CoreError> accept_avatar_image(Bytes bytes) {
  const auto mime = detect_image_mime(bytes);
  const auto format = mime ? format_of(*mime) : std::nullopt;
  // Tested before the missing format so that a GIF gets its own message. An empty format compares
  // unequal and falls through to the next line.
  if (format == ImageFormat::Gif) return std::unexpected(refused(kAvatarStill));
  if (!format) return std::unexpected(refused(kAvatarTypes));
  auto image = decode_limited(bytes, *format);
  if (!image) return std::unexpected(image.error());
  // decode_limited has already turned the image, so these are the sides as seen, not as stored.
  const auto [w, h] = fit_within(image->width, image->height, kAvatarSide);
  // An image that already fits skips the resampling, but it is still re-encoded below.
  if (w != image->width || h != image->height) *image = resize_lanczos3(*image, w, h);
  return encode_image(*image, *format, *mime);
}

}  // namespace core::media
