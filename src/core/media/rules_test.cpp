/*
 * Checks the media rules against literal inputs: which text counts as a SHA-256 digest, which MIME
 * texts are canonical, what type a byte string shows, and which extension a file name gains. The
 * larger tests are tables run in one loop that prints the row on a mismatch, so a new case is a
 * new row. The sniffing table feeds the same bytes to three functions, whose answers differ on
 * weak signatures. Its bytes come from literals, fixture files and the running test binary.
 */
#include "core/media/rules.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace core::media::brindle_case_core_media_rules_test {
namespace {

using namespace std::string_literals;
using std::nullopt;

// Reads a fixture as raw bytes. EXPECT_TRUE records a missing file as a failure but does not stop
// the test, which goes on with an empty string.
std::string fixture(const std::string& name) {
  std::ifstream f(std::filesystem::path(BRINDLE_SOURCE_DIR) / "tests/fixtures/images" / name, std::ios::binary);
  EXPECT_TRUE(f) << name;
  return {std::istreambuf_iterator<char>(f), {}};
}

// The first 64 bytes of the running binary. The string starts as 64 zero bytes, so it keeps its
// length even if the read falls short, and replace(8, 4, ...) in the table stays in range.
std::string self_exe() {
  std::ifstream f("/proc/self/exe", std::ios::binary);
  std::string s(64, '\0');
  f.read(s.data(), 64);
  return s;
}

// n copies of c, then the tail (built in place: GCC 12 misreads the temporaries of operator+).
std::string rep(std::size_t n, char c, std::string_view tail = {}) { return std::string(n, c).append(tail); }

// Bad characters follow 63 good ones, so the length is right and only the character can cause the
// refusal. The byte 0xB0 sits in 10 + 1 + 53 = 64 bytes; it is '0' (0x30) with the top bit set, so
// a check that drops that bit would let it through.
TEST(Sha256Text, AcceptsOnlyLowerHexOfLength64) {
  const std::string ok(64, 'a');
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {ok, true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {rep(63, 'a', "A"), false},
      {rep(63, 'a', "g"), false},
      // The neighbours of the digit ranges, and a byte above 0x7F.
      {rep(63, 'a', ":"), false},
      {rep(63, 'a', "`"), false},
      {rep(63, 'a', "/"), false},
      {rep(10, '0', "\xB0").append(53, 'f'), false},
      {rep(64, 'f'), true},
      {rep(64, '9'), true},
      {rep(64, '0'), true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sha256_hex(c.text), c.want) << c.text;
}

TEST(Sha256Text, HashesToLowerHex) {
  // FIPS 180-2 "abc" vector.
  EXPECT_EQ(sha256_hex(as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Empty input is valid and has a digest of its own.
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(is_sha256_hex(sha256_hex(as_bytes("x"))));
}

TEST(Mime, CanonicalTextsAreExact) {
  for (auto m : kCanonicalMimes) EXPECT_EQ(canonical_mime(m), m);
  // The match is byte for byte: upper case, a parameter or one trailing blank is enough for
  // nullopt.
  for (auto m : {"IMAGE/PNG", "image/png; charset=x", "image/png ", "image/svg+xml", "text/plain", ""})
    EXPECT_EQ(canonical_mime(m), nullopt) << m;
  EXPECT_TRUE(is_image_mime("image/webp"));
  EXPECT_FALSE(is_image_mime("video/mp4"));
  EXPECT_FALSE(is_image_mime("Image/gif"));
}

// One row per byte string: what each of the three tests answers.
struct SniffCase {
  std::string what;
  std::string bytes;
  // Here nullopt means no image type; attachment has no such state and falls back to kOctetStream.
  std::optional<std::string_view> detect, sniff_image;
  std::string_view attachment;
};

TEST(Sniffing, TableOfSignatures) {
  using O = std::optional<std::string_view>;
  // The s suffix keeps the zero bytes, where a plain C string would end at the first. "WEBP" fills
  // bytes 8 to 11, so substr(0, 11) in the table cuts off its last letter.
  const std::string riff_webp = "RIFF\x10\0\0\0WEBPVP8L"s;
  // Four bytes of the PNG signature are enough for detect, while sniff_image wants all eight. The
  // ftyp literals are split after the 0x0c byte because a hex escape takes in the hex digits that
  // follow, and the f of ftyp is one.
  const SniffCase cases[] = {
      {"empty", "", nullopt, nullopt, kOctetStream},
      {"FF D8", "\xFF\xD8"s, nullopt, nullopt, kOctetStream},
      {"FF D8 FF", "\xFF\xD8\xFF"s, kJpeg, kJpeg, kJpeg},
      {"PNG signature", "\x89PNG\r\n\x1A\n"s, kPng, kPng, kPng},
      {"PNG first four only", "\x89PNG"s, kPng, nullopt, kOctetStream},
      {"PNG seven of eight", "\x89PNG\r\n\x1A"s, kPng, nullopt, kOctetStream},
      {"GIF89a", "GIF89a"s, kGif, kGif, kGif},
      {"GIF87a", "GIF87a"s, kGif, kGif, kGif},
      {"GIF alone", "GIF"s, kGif, nullopt, kOctetStream},
      {"GIF88a", fixture("gif88a.gif"), kGif, nullopt, kOctetStream},
      {"RIFF WEBP", riff_webp, kWebp, kWebp, kWebp},
      {"WebP without RIFF", fixture("no_riff.webp"), kWebp, nullopt, kOctetStream},
      {"RIFF WAVE", fixture("audio.wav"), nullopt, nullopt, kOctetStream},
      {"RIFF WEBP, 11 bytes", riff_webp.substr(0, 11), nullopt, nullopt, kOctetStream},
      {"isom", fixture("isom.mp4"), nullopt, nullopt, kMp4},
      {"mp42", fixture("mp42.mp4"), nullopt, nullopt, kMp4},
      {"3gp4", fixture("3gp4.3gp"), nullopt, nullopt, kMp4},
      {"3g and twelve bytes only", "\0\0\0\x0c" "ftyp3gxx"s, nullopt, nullopt, kMp4},
      {"qt brand with its blanks", "\0\0\0\x0c" "ftypqt  "s, nullopt, nullopt, kMp4},
      {"qt brand without blanks", "\0\0\0\x0c" "ftypqt__"s, nullopt, nullopt, kOctetStream},
      {"HEIF image", fixture("heic.heic"), nullopt, nullopt, kOctetStream},
      {"ftyp, 11 bytes", "\0\0\0\x0c" "ftypiso"s, nullopt, nullopt, kOctetStream},
      {"EBML", fixture("ebml.webm"), nullopt, nullopt, kWebm},
      {"EBML three bytes", "\x1A\x45\xDF"s, nullopt, nullopt, kOctetStream},
      {"PDF", fixture("doc.pdf"), nullopt, nullopt, kOctetStream},
      {"real PNG", fixture("orient_6.png"), kPng, kPng, kPng},
      {"real JPEG", fixture("orient_1.jpg"), kJpeg, kJpeg, kJpeg},
      {"real GIF", fixture("anim.gif"), kGif, kGif, kGif},
      {"real WebP", fixture("still.webp"), kWebp, kWebp, kWebp},
      // Types the detector tries first: no image, even with "WEBP" at 8-11.
      {"ELF of this test", self_exe(), nullopt, nullopt, kOctetStream},
      {"ELF with WEBP at 8", self_exe().replace(8, 4, "WEBP"), nullopt, nullopt, kOctetStream},
      {"DER certificate with WEBP at 8", fixture("webp_at_8.der"), nullopt, nullopt, kOctetStream},
      {"EPUB with WEBP at 8", fixture("webp_at_8.epub"), nullopt, nullopt, kOctetStream},
      {"WebAssembly", "\0asm\x01\0\0\0WEBP"s, nullopt, nullopt, kOctetStream},
      {"PE", "MZ\x90\0\x03\0\0\0WEBP"s, nullopt, nullopt, kOctetStream},
      {"Java class", "\xCA\xFE\xBA\xBE\0\0\0\x34WEBP"s, nullopt, nullopt, kOctetStream},
      {"PEM", "-----BEGIN CERTIFICATE-----"s, nullopt, nullopt, kOctetStream},
      {"QEMU", "QFI\xFB\0\0\0\x03WEBP"s, nullopt, nullopt, kOctetStream},
      {"Mobipocket", rep(60, 'x', "BOOKMOBI"), nullopt, nullopt, kOctetStream},
      {"anything with WEBP at 8", "xxxxxxxxWEBP"s, kWebp, nullopt, kOctetStream},
      // Detected image types are what the bytes say, not any name.
      {"DER-like start but not DER", "\x30\x81xxxxxxWEBP"s, kWebp, nullopt, kOctetStream},
  };
  for (const auto& c : cases) {
    const auto b = as_bytes(c.bytes);
    EXPECT_EQ(detect_image_mime(b), O(c.detect)) << c.what;
    EXPECT_EQ(sniff_image_mime(b), O(c.sniff_image)) << c.what;
    EXPECT_EQ(sniff_attachment_mime(b), c.attachment) << c.what;
  }
}

// Case is ignored when the extension is compared, and jpeg serves as well as jpg. The extension
// must fit the type: photo.jpeg as image/png becomes photo.jpeg.png. A leading dot does not start
// an extension, so .png becomes .png.png, and a type that is no image leaves the name alone.
TEST(ImageExtension, AddsTheTypesExtensionWhenMissing) {
  struct Case {
    std::string name, mime, want;
  } cases[] = {
      {"photo", "image/png", "photo.png"},
      {"photo.PNG", "image/png", "photo.PNG"},
      {"photo.JPG", "image/jpeg", "photo.JPG"},
      {"photo.jpeg", "image/jpeg", "photo.jpeg"},
      {"photo.jpeg", "image/png", "photo.jpeg.png"},
      {"photo.gif", "image/png", "photo.gif.png"},
      {".png", "image/png", ".png.png"},
      {"a.WebP", "image/webp", "a.WebP"},
      {"archive.tar", "image/gif", "archive.tar.gif"},
      {"photo.", "image/png", "photo..png"},
      {"notes.txt", "video/mp4", "notes.txt"},
      {"noext", "application/octet-stream", "noext"},
      {"x.jpeg", "IMAGE/JPEG", "x.jpeg"},
      {"", "image/gif", ".gif"},
  };
  for (const auto& c : cases) EXPECT_EQ(image_extension(c.name, c.mime), c.want) << c.name << " " << c.mime;
}

}  // namespace
}  // namespace core::media
