/*
 * Writes an archive in the order ZIP lays it out: local headers with their data, then the central
 * directory, then the end record. Values are worked out from the entries unless an override
 * replaces them, and most overrides touch one place only, so the parts can be made to disagree.
 * With no entries the result is just an end record.
 */
#pragma once
// Builds ZIP archives field by field for the reader's tests, so that each
// case carries exactly the damage or the limit it names.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace core::update::zip::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Raw DEFLATE through zlib.
inline Bytes deflate_raw(const Bytes& data, int level = 9) {
  // Negative window bits select raw DEFLATE without zlib's header and trailer, the form ZIP's
  // method 8 holds.
  z_stream s{};
  deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the worst case, so a single call with Z_FINISH can complete the stream.
  Bytes out(deflateBound(&s, data.size()) + 16);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  return out;
}

// Method 8 compresses `data`; other numbers are stated in the headers while the data is written as
// it is. `flags` goes into both headers, `disk` into the central record only.
struct TestEntry {
  std::string name;
  Bytes data;
  std::uint16_t method = 8;
  // Overrides of what the central record states.
  std::optional<std::uint32_t> crc{}, compressed_size{}, size{}, offset{};
  std::uint16_t flags = 0;
  std::uint16_t disk = 0;
  std::optional<std::string> local_name{};
  // Data as stored, instead of data compressed by method.
  std::optional<Bytes> packed{};
  // Written as a central record only, its local offset pointing at the
  // first entry's header.
  bool shares_first_header = false;
};

struct EndRecord {
  std::optional<std::uint16_t> disk{}, cd_disk{}, on_disk{}, total{};
  std::optional<std::uint32_t> cd_size{}, cd_offset{};
  std::optional<std::uint16_t> comment_len{};
  Bytes comment{};
};

class ZipBuilder {
 public:
  ZipBuilder& add(TestEntry e) {
    entries_.push_back(std::move(e));
    return *this;
  }
  Bytes build(const EndRecord& end = {}) const {
    Bytes out;
    std::vector<std::uint32_t> offsets;
    std::vector<Bytes> packed;
    for (const auto& e : entries_) {
      // `packed` wins over the method, while the stated size still comes from `data`, so the two
      // can contradict each other.
      Bytes p = e.packed ? *e.packed : e.method == 8 ? deflate_raw(e.data) : e.data;
      if (e.shares_first_header) {
        // Offset 0 is the first header only if an earlier entry has written one. Both lists still
        // get an element, since the central loop indexes them in step with the entries.
        offsets.push_back(0);
        packed.push_back(std::move(p));
        continue;
      }
      offsets.push_back(static_cast<std::uint32_t>(out.size()));
      const std::string local = e.local_name.value_or(e.name);
      put32(out, 0x04034B50);
      put16(out, 20);
      put16(out, e.flags);
      put16(out, e.method);
      put16(out, 0);
      // The DOS date 1 January 1980: year 0, month 1 shifted left by 5, day 1.
      put16(out, 0x21);
      put32(out, crc(e));
      put32(out, static_cast<std::uint32_t>(p.size()));
      put32(out, static_cast<std::uint32_t>(e.data.size()));
      put16(out, static_cast<std::uint16_t>(local.size()));
      put16(out, 0);
      out.insert(out.end(), local.begin(), local.end());
      out.insert(out.end(), p.begin(), p.end());
      packed.push_back(std::move(p));
    }
    // Taken here because the directory starts where the last entry's data ends.
    const auto cd_offset = static_cast<std::uint32_t>(out.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const auto& e = entries_[i];
      put32(out, 0x02014B50);
      put16(out, 0x031E);
      put16(out, 20);
      put16(out, e.flags);
      put16(out, e.method);
      put16(out, 0);
      put16(out, 0x21);
      put32(out, crc(e));
      put32(out, e.compressed_size.value_or(static_cast<std::uint32_t>(packed[i].size())));
      put32(out, e.size.value_or(static_cast<std::uint32_t>(e.data.size())));
      put16(out, static_cast<std::uint16_t>(e.name.size()));
      put16(out, 0);
      put16(out, 0);
      put16(out, e.disk);
      put16(out, 0);
      put32(out, 0);
      put32(out, e.offset.value_or(offsets[i]));
      out.insert(out.end(), e.name.begin(), e.name.end());
    }
    // Must be computed before the end record is appended, or its bytes would count as directory.
    const auto cd_size = static_cast<std::uint32_t>(out.size() - cd_offset);
    const auto n = static_cast<std::uint16_t>(entries_.size());
    put32(out, 0x06054B50);
    put16(out, end.disk.value_or(0));
    put16(out, end.cd_disk.value_or(0));
    // An overridden total carries over to this count: with `total` 5 and `on_disk` unset both say
    // 5, so making them differ takes `on_disk`.
    put16(out, end.on_disk.value_or(end.total.value_or(n)));
    put16(out, end.total.value_or(n));
    put32(out, end.cd_size.value_or(cd_size));
    put32(out, end.cd_offset.value_or(cd_offset));
    // The stated length can differ from the comment bytes appended below.
    put16(out, end.comment_len.value_or(static_cast<std::uint16_t>(end.comment.size())));
    out.insert(out.end(), end.comment.begin(), end.comment.end());
    return out;
  }

 private:
  // Used for the local header and the central record alike, so an overridden checksum appears in
  // both.
  static std::uint32_t crc(const TestEntry& e) {
    return e.crc.value_or(static_cast<std::uint32_t>(::crc32(0, e.data.data(), static_cast<uInt>(e.data.size()))));
  }
  // ZIP numbers are little-endian: 0x031E is written as 1E 03.
  static void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  // Low half first, so 0x04034B50 becomes 50 4B 03 04, the "PK" mark of a local header.
  static void put32(Bytes& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v));
    put16(b, static_cast<std::uint16_t>(v >> 16));
  }
  std::vector<TestEntry> entries_;
};

}  // namespace core::update::zip::testing
