#include "core/media/rules.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/hex.hpp"

namespace core::media {

namespace {

bool has_at(Bytes b, std::size_t at, std::string_view sig) noexcept {
  return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

bool starts(Bytes b, std::string_view sig) noexcept { return has_at(b, 0, sig); }

using namespace std::string_view_literals;

// Portable executables and libraries share the DOS stub's mark.
bool is_pe(Bytes b) noexcept { return starts(b, "MZ"); }
bool is_mach_o(Bytes b) noexcept {
  return starts(b, "\xFE\xED\xFA\xCE"sv) || starts(b, "\xFE\xED\xFA\xCF"sv) || starts(b, "\xCE\xFA\xED\xFE"sv) ||
         starts(b, "\xCF\xFA\xED\xFE"sv) || starts(b, "\xCA\xFE\xBA\xBE"sv);
}
// COFF object files begin with their machine type (i386, x64, ARM64).
bool is_coff(Bytes b) noexcept {
  return starts(b, "\x4C\x01"sv) || starts(b, "\x64\x86"sv) || starts(b, "\x64\xAA"sv);
}
bool is_epub(Bytes b) noexcept { return starts(b, "PK\x03\x04"sv) && has_at(b, 30, "mimetypeapplication/epub+zip"); }

struct Signature {
  std::optional<std::string_view> image;  // none: a type that is no image
  bool (*matches)(Bytes) noexcept;
};

// The detector's order: every type that can share leading bytes with the
// loose image signatures (WEBP at 8-11 ignores bytes 0-3) comes first.
constexpr Signature kSignatures[] = {
    {std::nullopt, [](Bytes b) noexcept { return starts(b, "\0asm"sv); }},
    {std::nullopt, [](Bytes b) noexcept { return starts(b, "\x7F" "ELF"sv); }},
    {std::nullopt, is_pe},
    {std::nullopt, [](Bytes b) noexcept { return starts(b, "\xCA\xFE\xBA\xBE"sv); }},  // Java class
    {std::nullopt, [](Bytes b) noexcept { return starts(b, "BC\xC0\xDE"sv) || starts(b, "\xDE\xC0\x17\x0B"sv); }},
    {std::nullopt, is_mach_o},
    {std::nullopt, [](Bytes b) noexcept { return starts(b, "dex\n"sv) && b.size() >= 8 && b[7] == 0; }},
    {std::nullopt, [](Bytes b) noexcept { return starts(b, "dey\n"sv) && b.size() >= 8 && b[7] == 0; }},
    {std::nullopt, [](Bytes b) noexcept { return starts(b, "\x30\x82"sv); }},  // DER certificate
    {std::nullopt, is_coff},
    {std::nullopt, [](Bytes b) noexcept { return starts(b, "-----BEGIN "); }},  // PEM
    {std::nullopt, [](Bytes b) noexcept { return starts(b, "QFI\xFB"sv); }},     // QEMU disk image
    {std::nullopt, is_epub},
    {std::nullopt, [](Bytes b) noexcept { return has_at(b, 60, "BOOKMOBI"); }},
    {kJpeg, [](Bytes b) noexcept { return starts(b, "\xFF\xD8\xFF"sv); }},
    {kPng, [](Bytes b) noexcept { return starts(b, "\x89PNG"sv); }},
    {kGif, [](Bytes b) noexcept { return starts(b, "GIF"); }},
    {kWebp, [](Bytes b) noexcept { return has_at(b, 8, "WEBP"); }},
};

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1A\n"sv;

bool is_gif_header(Bytes b) noexcept { return starts(b, "GIF87a") || starts(b, "GIF89a"); }

// ISO base media brands that are MPEG-4 video.
constexpr std::array<std::string_view, 24> kMp4Brands = {
    "F4P ", "F4V ", "M4V ", "M4VH", "M4VP", "MSNV", "XAVC", "avc1", "dash", "f4v ", "iso2", "iso3",
    "iso4", "iso5", "iso6", "iso7", "iso8", "iso9", "isom", "mmp4", "mp41", "mp42", "mp71", "qt  ",
};

struct Extension {
  std::string_view mime, ext, also;
};
constexpr Extension kExtensions[] = {{kPng, "png", ""}, {kJpeg, "jpg", "jpeg"}, {kGif, "gif", ""}, {kWebp, "webp", ""}};

// A name's extension is looked at only when it is this short.
constexpr std::size_t kMaxExtensionLen = 5;

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return low(x) == low(y);
  });
}

}  // namespace

// Names are random digits, so a test per character would mispredict on
// about every other one: sixteen characters are checked at a time, without
// a branch.
bool is_sha256_hex(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  typedef unsigned char V __attribute__((vector_size(16)));
  typedef signed char M __attribute__((vector_size(16)));
  M all = ~M{};
  for (std::size_t at = 0; at < 64; at += 16) {
    V v;
    std::memcpy(&v, text.data() + at, 16);
    all &= ((v - '0') < 10) | ((v - 'a') < 6);
  }
  std::uint64_t halves[2];
  std::memcpy(halves, &all, 16);
  return (halves[0] & halves[1]) == ~std::uint64_t{0};
}

// OpenSSL's digest uses the processor's SHA instructions where there are
// some: several times libsodium's speed on the hundreds of megabytes an
// attachment may have.
std::string sha256_hex(Bytes bytes) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest;
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, EVP_sha256(), nullptr) != 1 || n != 32) {
    // Only a broken library fails here; libsodium's digest is the same function.
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    n = crypto_hash_sha256_BYTES;
  }
  return base::hex_lower(std::span(digest.data(), n));
}

bool is_image_mime(std::string_view mime) noexcept {
  return mime == kPng || mime == kJpeg || mime == kGif || mime == kWebp;
}

std::optional<std::string_view> canonical_mime(std::string_view mime) noexcept {
  for (auto m : kCanonicalMimes)
    if (m == mime) return m;
  return std::nullopt;
}

std::optional<std::string_view> detect_image_mime(Bytes bytes) noexcept {
  for (const auto& s : kSignatures)
    if (s.matches(bytes)) return s.image;
  return std::nullopt;
}

std::optional<std::string_view> sniff_image_mime(Bytes b) noexcept {
  if (starts(b, kPngSignature)) return kPng;
  if (b.size() < 3) return std::nullopt;
  if (starts(b, "\xFF\xD8\xFF"sv)) return kJpeg;
  if (b.size() < 6) return std::nullopt;
  if (is_gif_header(b)) return kGif;
  if (b.size() < 12 || !starts(b, "RIFF")) return std::nullopt;
  if (has_at(b, 8, "WEBP")) return kWebp;
  return std::nullopt;
}

std::string_view sniff_attachment_mime(Bytes b) noexcept {
  if (starts(b, kPngSignature)) return kPng;
  if (b.size() < 3) return kOctetStream;
  if (starts(b, "\xFF\xD8\xFF"sv)) return kJpeg;
  if (is_gif_header(b)) return kGif;
  if (starts(b, "RIFF") && has_at(b, 8, "WEBP")) return kWebp;
  if (has_at(b, 4, "ftyp") && b.size() >= 12) {
    const std::string_view brand(reinterpret_cast<const char*>(b.data()) + 8, 4);
    if (std::ranges::find(kMp4Brands, brand) != kMp4Brands.end()) return kMp4;
    if (brand.starts_with("3g")) return kMp4;
  }
  if (b.size() < 4) return kOctetStream;
  if (starts(b, "\x1A\x45\xDF\xA3"sv)) return kWebm;
  return kOctetStream;
}

std::string image_extension(std::string_view name, std::string_view mime) {
  const auto* e = std::ranges::find(kExtensions, mime, &Extension::mime);
  if (e == std::end(kExtensions)) return std::string(name);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    const auto tail = name.substr(dot + 1);
    if (tail.size() <= kMaxExtensionLen &&
        (ascii_iequal(tail, e->ext) || (!e->also.empty() && ascii_iequal(tail, e->also))))
      return std::string(name);
  }
  std::string out(name);
  out += '.';
  out += e->ext;
  return out;
}

}  // namespace core::media
