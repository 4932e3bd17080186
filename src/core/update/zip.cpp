/*
 * Reads zip archives held in memory and unpacks single entries from them. read_entries finds the
 * end record at the back of the data, walks the central directory and returns the entries with a
 * view of the same bytes; extract_entry then uses one of those entries to reach its local header
 * and data. Offsets are added up in 64 bits and compared with the data's size before bytes are
 * read, and zip64, encrypted and multi-disk archives are refused. The caller's bytes must stay
 * alive for as long as the archive is used.
 */
#include "core/update/zip.hpp"

#include <algorithm>

#include "core/update/crc32.hpp"
#include "core/update/inflate.hpp"

namespace core::update::zip {

std::string to_string(const ZipError& e) {
  switch (e.kind) {
    case ZipError::Kind::Malformed: return "malformed zip: " + std::string(e.reason);
    case ZipError::Kind::Unsupported: return "unsupported zip feature: " + std::string(e.reason);
    case ZipError::Kind::TooBig: return "zip over a size limit";
    case ZipError::Kind::Deflate: return "bad deflate data: " + std::string(e.reason);
    case ZipError::Kind::CrcMismatch: return "zip entry CRC-32 mismatch";
  }
  return {};
}

namespace {

constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kCentralRecordSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kMaxCommentSize = 0xFFFF;
// Encrypted (bit 0), strongly encrypted (bit 6), masked local headers (bit 13).
constexpr std::uint16_t kEncryptionFlags = 0x2041;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
// The zip64 markers: the real value would sit in a zip64 record.
constexpr std::uint16_t kZip64Count = 0xFFFF;
constexpr std::uint32_t kZip64Value = 0xFFFFFFFF;

ZipError malformed(std::string_view why) { return {ZipError::Kind::Malformed, why}; }
ZipError unsupported(std::string_view why) { return {ZipError::Kind::Unsupported, why}; }

std::uint16_t u16(std::span<const std::uint8_t> d, std::uint64_t at) {
  return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}
// Least significant byte first: 50 4B 05 06 becomes 0x06054B50, the end signature. The bytes are
// widened before shifting because a high bit shifted by 24 would not fit an int.
std::uint32_t u32(std::span<const std::uint8_t> d, std::uint64_t at) {
  return d[at] | (std::uint32_t{d[at + 1]} << 8) | (std::uint32_t{d[at + 2]} << 16) | (std::uint32_t{d[at + 3]} << 24);
}

// Well-formed UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    // lo and hi limit only the first continuation byte; the ones after it may be anything from 80
    // to BF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out since they could only begin overlong forms of ASCII characters.
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      if (b == 0xE0) lo = 0xA0;
      // ED followed by A0 to BF would encode the surrogates D800 to DFFF.
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A character needs n + 1 bytes: E2 82 at the end of the name has 2 left with n = 2 and is
    // refused.
    if (s.size() - i <= n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= n; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::expected<ZipArchive, ZipError> read_entries(std::span<const std::uint8_t> data) {
  const std::uint64_t size = data.size();
  if (size < kEndRecordSize) return std::unexpected(malformed("shorter than an end record"));

  // The end record whose comment runs exactly to the end of the data; a
  // signature inside a comment that does not fit is passed over.
  std::uint64_t end = 0;
  bool found = false;
  const std::uint64_t last = size - kEndRecordSize;
  // A comment is at most 65535 bytes long, so the end record cannot start earlier than this.
  const std::uint64_t lowest = last > kMaxCommentSize ? last - kMaxCommentSize : 0;
  // Testing before decrementing visits last down to lowest, including 0, without the unsigned
  // counter wrapping inside the loop.
  for (std::uint64_t p = last + 1; p-- > lowest;) {
    // In 100 bytes with a 10-byte comment, last is 78 and the record sits at 68; its comment
    // length must equal 78 - 68.
    if (u32(data, p) == kEndSignature && u16(data, p + 20) == last - p) {
      end = p;
      found = true;
      break;
    }
  }
  if (!found) return std::unexpected(malformed("no end record"));
  if (u16(data, end + 4) != 0 || u16(data, end + 6) != 0) return std::unexpected(unsupported("multi-disk archive"));
  const std::uint16_t on_disk = u16(data, end + 8);
  const std::uint16_t total = u16(data, end + 10);
  const std::uint32_t dir_size = u32(data, end + 12);
  const std::uint32_t dir_offset = u32(data, end + 16);
  // Tested before the entry limit so that the zip64 marker values are reported as zip64 and not as
  // an archive too big.
  if (on_disk != total || total == kZip64Count || dir_size == kZip64Value || dir_offset == kZip64Value)
    return std::unexpected(unsupported("zip64"));
  if (total > kMaxEntries) return std::unexpected(ZipError{ZipError::Kind::TooBig, {}});
  // Added in 64 bits, as two large 32-bit values would wrap and could pass the range check.
  const std::uint64_t dir_end = std::uint64_t{dir_offset} + dir_size;
  if (dir_end > end) return std::unexpected(malformed("central directory out of range"));

  ZipArchive archive;
  archive.data = data;
  archive.entries.reserve(total);
  std::uint64_t unpacked = 0;
  std::uint64_t at = dir_offset;
  for (unsigned i = 0; i < total; ++i) {
    if (at + 4 > size) return std::unexpected(malformed("truncated"));
    if (u32(data, at) != kCentralSignature) return std::unexpected(malformed("bad central directory record"));
    if (at + kCentralRecordSize > size) return std::unexpected(malformed("truncated"));
    if (u16(data, at + 8) & kEncryptionFlags) return std::unexpected(unsupported("encrypted entry"));
    if (u16(data, at + 34) != 0) return std::unexpected(unsupported("multi-disk archive"));
    ZipEntry e;
    e.method = u16(data, at + 10);
    e.crc32 = u32(data, at + 16);
    e.compressed_size = u32(data, at + 20);
    e.size = u32(data, at + 24);
    e.local_offset = u32(data, at + 42);
    if (e.compressed_size == kZip64Value || e.size == kZip64Value || e.local_offset == kZip64Value)
      return std::unexpected(unsupported("zip64 entry"));
    if (e.method != kStored && e.method != kDeflated) return std::unexpected(unsupported("compression method"));
    if (e.size > kMaxEntrySize) return std::unexpected(ZipError{ZipError::Kind::TooBig, {}});
    // Adds up declared sizes, so an archive over the total limit is refused before anything is
    // unpacked.
    unpacked += e.size;
    if (unpacked > kMaxTotalSize) return std::unexpected(ZipError{ZipError::Kind::TooBig, {}});
    const std::uint16_t name_len = u16(data, at + 28);
    const std::uint16_t extra_len = u16(data, at + 30);
    const std::uint16_t comment_len = u16(data, at + 32);
    const std::uint64_t name_at = at + kCentralRecordSize;
    if (name_at + name_len > size) return std::unexpected(malformed("truncated name"));
    const auto name = data.subspan(name_at, name_len);
    if (!valid_utf8(name)) return std::unexpected(malformed("entry name is not UTF-8"));
    e.name.assign(name.begin(), name.end());
    const std::uint64_t next = name_at + name_len + extra_len + comment_len;
    if (next > dir_end) return std::unexpected(malformed("record past the central directory"));
    archive.entries.push_back(std::move(e));
    at = next;
  }
  return archive;
}

// Method, sizes and CRC come from the central directory entry. The local header supplies the name
// and extra lengths, which place the data, since its extra field may differ in length from the
// central one.
std::expected<std::vector<std::uint8_t>, ZipError> extract_entry(const ZipArchive& archive, const ZipEntry& entry) {
  const auto data = archive.data;
  const std::uint64_t size = data.size();
  const std::uint64_t o = entry.local_offset;
  if (o + 4 > size) return std::unexpected(malformed("truncated"));
  if (u32(data, o) != kLocalSignature) return std::unexpected(malformed("bad local header"));
  if (o + kLocalHeaderSize > size) return std::unexpected(malformed("truncated"));
  const std::uint16_t name_len = u16(data, o + 26);
  const std::uint16_t extra_len = u16(data, o + 28);
  const std::uint64_t name_at = o + kLocalHeaderSize;
  if (name_at + name_len > size) return std::unexpected(malformed("truncated local name"));
  const auto name = data.subspan(name_at, name_len);
  // Bytes are compared as unsigned, because a plain char can be negative for the non-ASCII part of
  // a UTF-8 name.
  if (name_len != entry.name.size() || !std::equal(name.begin(), name.end(), entry.name.begin(), entry.name.end(),
                                                   [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
    return std::unexpected(malformed("local header names another file"));
  const std::uint64_t start = name_at + name_len + extra_len;
  if (start + entry.compressed_size > size) return std::unexpected(malformed("entry data out of range"));
  const auto packed = data.subspan(start, entry.compressed_size);

  std::vector<std::uint8_t> out;
  if (entry.method == kDeflated) {
    auto inflated = inflate(packed, entry.size);
    if (!inflated) return std::unexpected(ZipError{ZipError::Kind::Deflate, to_string(inflated.error())});
    out = std::move(*inflated);
  } else if (entry.method == kStored) {
    if (entry.compressed_size != entry.size) return std::unexpected(malformed("stored entry sizes differ"));
    out.assign(packed.begin(), packed.end());
  } else {
    return std::unexpected(unsupported("compression method"));
  }
  // Taken over the unpacked bytes for both methods, as the last check before they are handed out.
  if (crc32(out) != entry.crc32) return std::unexpected(ZipError{ZipError::Kind::CrcMismatch, {}});
  return out;
}

}  // namespace core::update::zip
