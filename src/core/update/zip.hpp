#pragma once
// A small ZIP reader for update packages held wholly in memory: one disk, no
// zip64, no encryption, stored or deflated entries, at most 256 of them, and
// fixed limits on the unpacked sizes. Anything else is refused with a short
// text naming why.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::update::zip {

// A package holds the program's few files; more records is not ours.
inline constexpr std::size_t kMaxEntries = 256;
// The limits bound the memory of an unpack before any byte is inflated.
inline constexpr std::uint64_t kMaxEntrySize = 0x0C000000;  // 192 MiB
inline constexpr std::uint64_t kMaxTotalSize = 0x18000000;  // 384 MiB

struct ZipError {
  enum class Kind : std::uint8_t {
    Malformed,
    Unsupported,
    TooBig,
    Deflate,
    CrcMismatch,
  };
  Kind kind;
  std::string_view reason;  // a fixed text for Malformed, Unsupported and Deflate

  friend bool operator==(const ZipError&, const ZipError&) = default;
};

// "malformed zip: …", "unsupported zip feature: …", "zip over a size limit",
// "bad deflate data: …", "zip entry CRC-32 mismatch".
std::string to_string(const ZipError& e);

// One central-directory record, reduced to what extraction needs.
struct ZipEntry {
  std::string name;  // as stored; valid UTF-8, no path rule applied
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t size = 0;
  std::uint32_t local_offset = 0;
  std::uint16_t method = 0;  // 0 stored, 8 deflated

  friend bool operator==(const ZipEntry&, const ZipEntry&) = default;
};

struct ZipArchive {
  std::vector<ZipEntry> entries;        // in central-directory order
  std::span<const std::uint8_t> data;   // the caller's bytes, borrowed
};

// Finds the end record and reads every central record; no entry data.
std::expected<ZipArchive, ZipError> read_entries(std::span<const std::uint8_t> data);

// The entry's bytes, exactly `size` long, once their CRC-32 matches the
// central record's. The output is allocated once at the declared size.
std::expected<std::vector<std::uint8_t>, ZipError> extract_entry(const ZipArchive& archive, const ZipEntry& entry);

}  // namespace core::update::zip
