/*
 * Checks the ZIP reader through its two calls, read_entries and extract_entry, on packages built
 * in memory, loaded from damaged fixtures or made by Python and the zip tool. The outcome helper
 * turns a whole read into one text, so a table row fixes both the reason for a refusal and which
 * check speaks first. Directory rules are tested before extraction, size and count limits,
 * fixtures and outside tools. An archive borrows the package bytes, so a test that extracts must
 * keep those bytes in a variable that outlives it. The tests with outside tools also share one
 * temporary folder, made before the first and removed after the last.
 */
#include "core/update/zip.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>

#include "core/update/testing/zip_builder.hpp"

namespace core::update::zip::brindle_case_core_update_zip_test {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::bytes_of;
using testing::EndRecord;
using testing::TestEntry;
using testing::ZipBuilder;

// A file that cannot be opened gives empty bytes and no error, so callers that need the file to be
// there must check that themselves.
Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // Stream-buffer iterators copy raw bytes; formatted reading would skip whitespace and damage the
  // package.
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Reads the directory, then extracts every entry: the first refusal's text,
// or "ok".
std::string outcome(const Bytes& zip) {
  // The archive points into the caller's package, which stays alive for the whole call.
  auto archive = read_entries(zip);
  if (!archive) return to_string(archive.error());
  // Extraction follows central-directory order, so with several bad entries the earliest one
  // supplies the text.
  for (const auto& e : archive->entries) {
    auto bytes = extract_entry(*archive, e);
    if (!bytes) return to_string(bytes.error());
    // A successful extraction must still have the length the directory declared; this text is the
    // helper's own, not the reader's.
    if (bytes->size() != e.size) return "wrong size";
  }
  return "ok";
}

// 3,009 bytes: 3,000 of 'p', then 0x7f and eight characters. The literal is split because a hex
// escape takes every hex digit after it, and the E of ELF is one. The sizes 2999 and 3010 used
// below are chosen around this length.
Bytes program_bytes() { return bytes_of(std::string(3000, 'p') + "\x7f" "ELF tail"); }

// Starts a package with a single entry and returns the builder, so the caller can still pass
// end-record overrides to build().
ZipBuilder one(TestEntry e) {
  ZipBuilder b;
  b.add(std::move(e));
  return b;
}

// Each row breaks one rule of the end record or the central directory, or sits just inside it.
// Rows expecting "ok" also go through extraction, since outcome reads every entry.
TEST(ZipReader, DirectoryEdges) {
  struct Case {
    const char* name;
    Bytes zip;
    std::string want;
  };
  // With no entries the package is the bare 22-byte end record, so dropping one byte gives the
  // longest input that is too short to hold one.
  const Bytes empty_end = ZipBuilder().build();
  // 65,535 is the most a 16-bit comment length can state, which puts the end record as far from
  // the end of the data as it can be: 22 + 65,535 = 65,557 bytes.
  Bytes comment_max = one({.name = "a", .data = bytes_of("x")}).build({.comment = Bytes(65535, 'c')});
  // A signature in the comment whose length field does not reach the end.
  Bytes false_end = bytes_of("PK\x05\x06");
  // The rest of the fake record is zero, giving the 22 bytes of a fixed end record.
  false_end.resize(22, 0);
  // Offset 20 is the low byte of the comment length. It states 64 bytes while only 10 follow, so
  // this candidate does not end where the data ends and the search has to go on to the real
  // record.
  false_end[20] = 0x40;
  false_end.insert(false_end.end(), 10, 'z');
  // Central records take 46 bytes plus the name. For "a" that is 47, so a stated directory of 48
  // runs one byte into the end record; for "abc" it is 49, so 48 cuts the record short. The row
  // with 0xFFFFFFF0 and 0x20 adds up to 0x100000010, which 32-bit arithmetic would wrap to 16 and
  // let through. Among the bad names, C0 AF is a two-byte form of '/', ED A0 80 encodes U+D800,
  // and E2 82 lacks its third byte.
  std::vector<Case> cases = {
      {"21 bytes", Bytes(empty_end.begin(), empty_end.end() - 1), "malformed zip: shorter than an end record"},
      {"an empty end record", empty_end, "ok"},
      {"22 zero bytes", Bytes(22, 0), "malformed zip: no end record"},
      {"a comment longer than stated", ZipBuilder().build({.comment_len = 3, .comment = bytes_of("four")}),
       "malformed zip: no end record"},
      {"a 65,535-byte comment", comment_max, "ok"},
      {"a false end record in the comment", one({.name = "a", .data = bytes_of("x")}).build({.comment = false_end}),
       "ok"},
      {"disk 1", ZipBuilder().build({.disk = 1}), "unsupported zip feature: multi-disk archive"},
      {"directory on disk 1", ZipBuilder().build({.cd_disk = 1}), "unsupported zip feature: multi-disk archive"},
      {"counts differ", one({.name = "a", .data = bytes_of("x")}).build({.on_disk = 0, .total = 1}),
       "unsupported zip feature: zip64"},
      {"count 0xFFFF", ZipBuilder().build({.total = 0xFFFF}), "unsupported zip feature: zip64"},
      {"directory size 0xFFFFFFFF", ZipBuilder().build({.cd_size = 0xFFFFFFFF}), "unsupported zip feature: zip64"},
      {"directory offset 0xFFFFFFFF", ZipBuilder().build({.cd_offset = 0xFFFFFFFF}), "unsupported zip feature: zip64"},
      {"257 records stated", ZipBuilder().build({.total = 257}), "zip over a size limit"},
      {"directory past the end record", one({.name = "a", .data = bytes_of("x")}).build({.cd_size = 48}),
       "malformed zip: central directory out of range"},
      {"offset and size summing past 32 bits", ZipBuilder().build({.cd_size = 0xFFFFFFF0, .cd_offset = 0x20}),
       "malformed zip: central directory out of range"},
      {"fewer records than stated", one({.name = "a", .data = bytes_of("x")}).build({.total = 2}),
       "malformed zip: bad central directory record"},
      {"record past the directory", one({.name = "abc", .data = bytes_of("x")}).build({.cd_size = 48}),
       "malformed zip: record past the central directory"},
      {"encrypted", one({.name = "a", .data = bytes_of("x"), .flags = 0x0001}).build(),
       "unsupported zip feature: encrypted entry"},
      {"strongly encrypted", one({.name = "a", .data = bytes_of("x"), .flags = 0x0040}).build(),
       "unsupported zip feature: encrypted entry"},
      {"masked headers", one({.name = "a", .data = bytes_of("x"), .flags = 0x2000}).build(),
       "unsupported zip feature: encrypted entry"},
      {"data descriptor", one({.name = "a", .data = bytes_of("x"), .flags = 0x0008}).build(), "ok"},
      {"UTF-8 name flag", one({.name = "Brindle/caf\xc3\xa9", .data = bytes_of("x"), .flags = 0x0800}).build(), "ok"},
      {"entry on disk 1", one({.name = "a", .data = bytes_of("x"), .disk = 1}).build(),
       "unsupported zip feature: multi-disk archive"},
      {"compressed size 0xFFFFFFFF", one({.name = "a", .data = bytes_of("x"), .compressed_size = 0xFFFFFFFF}).build(),
       "unsupported zip feature: zip64 entry"},
      {"size 0xFFFFFFFF", one({.name = "a", .data = bytes_of("x"), .size = 0xFFFFFFFF}).build(),
       "unsupported zip feature: zip64 entry"},
      {"offset 0xFFFFFFFF", one({.name = "a", .data = bytes_of("x"), .offset = 0xFFFFFFFF}).build(),
       "unsupported zip feature: zip64 entry"},
      {"method 12", one({.name = "a", .data = bytes_of("x"), .method = 12, .packed = bytes_of("BZh")}).build(),
       "unsupported zip feature: compression method"},
      {"method 14", one({.name = "a", .data = bytes_of("x"), .method = 14, .packed = bytes_of("l")}).build(),
       "unsupported zip feature: compression method"},
      {"a name not UTF-8", one({.name = "a\xff", .data = bytes_of("x")}).build(),
       "malformed zip: entry name is not UTF-8"},
      {"an overlong slash", one({.name = "a\xc0\xaf", .data = bytes_of("x")}).build(),
       "malformed zip: entry name is not UTF-8"},
      {"a surrogate", one({.name = "a\xed\xa0\x80", .data = bytes_of("x")}).build(),
       "malformed zip: entry name is not UTF-8"},
      {"a cut sequence", one({.name = "a\xe2\x82", .data = bytes_of("x")}).build(),
       "malformed zip: entry name is not UTF-8"},
  };
  {
    // A central signature 20 bytes before the end record: its fixed part
    // runs past the data.
    Bytes z = ZipBuilder().build({.on_disk = 1, .total = 1, .cd_size = 20, .cd_offset = 0});
    // Twenty bytes with a valid signature, but a central record needs 46, and with the end record
    // behind it the whole package has only 42.
    Bytes head = bytes_of("PK\x01\x02");
    head.resize(20, 0);
    // Inserting at the front moves the end record to offset 20, exactly where the stated directory
    // (offset 0, size 20) ends. The range check therefore passes and the record read itself must
    // refuse.
    z.insert(z.begin(), head.begin(), head.end());
    cases.push_back({"record cut by the end record", z, "malformed zip: truncated"});
  }
  {
    // The name length reaching past the data.
    Bytes z = one({.name = "abc", .data = bytes_of("x")}).build();
    // Counted back from the end: 22 bytes of end record, 46 of fixed central record, 3 of name.
    // This way the length of the packed data does not matter.
    const std::size_t cd = z.size() - 22 - 46 - 3;
    // Offsets 28 and 29 hold the little-endian name length, now 65,535.
    z[cd + 28] = 0xFF;
    z[cd + 29] = 0xFF;
    auto end = z.size() - 22;
    // Offset 12 of the end record is the low byte of the directory size. At 49 the directory's own
    // range stays valid, so the refusal comes from reading the name.
    z[end + 12] = static_cast<std::uint8_t>(46 + 3);  // still inside the directory as stated
    cases.push_back({"name past the data", z, "malformed zip: truncated name"});
  }
  // The trace names the row in a failure, and EXPECT rather than ASSERT lets the remaining rows
  // run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.zip), c.want);
  }
}

// Here nothing follows the fake record, though it claims 200 bytes of comment. Reading the entry's
// name back shows that the directory came from the real record, which a plain "ok" would not: an
// empty directory would also be "ok".
TEST(ZipReader, FindsTheRealEndRecordBeforeAFalseOne) {
  Bytes false_end = bytes_of("PK\x05\x06");
  false_end.resize(22, 0);
  false_end[20] = 200;  // a comment that would run past the end
  auto zip = one({.name = "Brindle/x", .data = bytes_of("real")}).build({.comment = false_end});
  auto archive = read_entries(zip);
  ASSERT_TRUE(archive) << to_string(archive.error());
  ASSERT_EQ(archive->entries.size(), 1u);
  EXPECT_EQ(archive->entries[0].name, "Brindle/x");
}

// Compares the parsed fields with values worked out independently, over a folder, a deflated file
// and a stored file with the same text.
TEST(ZipReader, EntryFields) {
  const Bytes text = bytes_of("guild voice message\n");
  auto zip = ZipBuilder()
                 .add({.name = "Brindle/", .data = {}, .method = 0})
                 .add({.name = "Brindle/a.txt", .data = text})
                 .add({.name = "Brindle/b", .data = text, .method = 0})
                 .build();
  auto archive = read_entries(zip);
  ASSERT_TRUE(archive);
  ASSERT_EQ(archive->entries.size(), 3u);
  const auto& a = archive->entries[1];
  EXPECT_EQ(a.name, "Brindle/a.txt");
  // The entry names no method, so this also holds the builder to deflate as its default.
  EXPECT_EQ(a.method, 8);
  EXPECT_EQ(a.size, text.size());
  // The checksum covers the unpacked text, not the deflated bytes.
  EXPECT_EQ(a.crc32, ::crc32(0, text.data(), static_cast<uInt>(text.size())));
  // Local entries lie back to back: a 30-byte fixed header, the 13 bytes of "Brindle/a.txt", then
  // the packed data. An extra field or a trailing descriptor from the builder would break this
  // sum.
  EXPECT_EQ(archive->entries[2].local_offset, archive->entries[1].local_offset + 30 + 13 + a.compressed_size);
  // Starts at 1 to leave out the folder, which has no text and is checked on its own below.
  for (std::size_t i = 1; i < 3; ++i) {
    auto bytes = extract_entry(*archive, archive->entries[i]);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, text);
  }
  auto folder = extract_entry(*archive, archive->entries[0]);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->empty());
}

// The directories here are readable, so each refusal comes from extract_entry: the local header,
// the data range, the inflated length or the CRC.
TEST(ZipReader, ExtractionEdges) {
  struct Case {
    const char* name;
    Bytes zip;
    std::string want;
  };
  const Bytes data = program_bytes();
  // One MiB of zeros deflates to very little, so a small package can produce far more than the
  // 1,000 bytes its row declares.
  const Bytes zeros(1 << 20, 0);
  Bytes flipped_stored = one({.name = "Brindle/brindle", .data = data, .method = 0}).build();
  // Flips one bit in byte 100 of the data, after the 30-byte local header and the 15-byte name.
  // The entry is stored, so its length and structure stay valid and only the CRC can notice.
  flipped_stored[30 + 15 + 100] ^= 0x01;
  // The declared 3010 is one byte more than the data inflates to, and 2999 is ten less than the
  // stored length. The packed byte 0x07 has its low three bits set: the final-block flag and block
  // type 3, which deflate reserves. The CRC-32 of no bytes is 0, so an empty entry stating 1 must
  // fail.
  std::vector<Case> cases = {
      {"local offset past the data", one({.name = "a", .data = data, .offset = 0x7FFFFFF0}).build(),
       "malformed zip: truncated"},
      {"local header name in another case", one({.name = "Brindle/brindle", .data = data, .local_name = "Brindle/Brindle"}).build(),
       "malformed zip: local header names another file"},
      {"local header name longer", one({.name = "a", .data = data, .local_name = "ab"}).build(),
       "malformed zip: local header names another file"},
      {"data past the end", one({.name = "a", .data = data, .compressed_size = 0x70000000}).build(),
       "malformed zip: entry data out of range"},
      {"stored sizes differ", one({.name = "a", .data = data, .method = 0, .size = 2999}).build(),
       "malformed zip: stored entry sizes differ"},
      {"a flipped stored byte", flipped_stored, "zip entry CRC-32 mismatch"},
      {"a flipped CRC", one({.name = "a", .data = data, .crc = 0x12345678}).build(), "zip entry CRC-32 mismatch"},
      {"an empty entry's CRC must be 0", one({.name = "a", .data = {}, .method = 0, .crc = 1}).build(),
       "zip entry CRC-32 mismatch"},
      {"inflating past the declared size", one({.name = "a", .data = zeros, .size = 1000}).build(),
       "bad deflate data: more output than declared"},
      {"inflating short of it", one({.name = "a", .data = data, .size = 3010}).build(),
       "bad deflate data: output shorter than declared"},
      {"a reserved block type", one({.name = "a", .data = data, .packed = Bytes{0x07, 0, 0}}).build(),
       "bad deflate data: reserved block type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.zip), c.want);
  }
  // An offset at the end record reads its signature as no local header.
  auto zip = one({.name = "a", .data = data}).build();
  auto archive = read_entries(zip);
  ASSERT_TRUE(archive);
  // A copy, so only the offset changes while the archive and the other fields stay valid.
  ZipEntry e = archive->entries[0];
  // Only 22 bytes remain here, fewer than a local header's 30, yet the expected text is about the
  // header: the signature is judged before the rest is needed.
  e.local_offset = static_cast<std::uint32_t>(zip.size() - 22);
  EXPECT_EQ(to_string(extract_entry(*archive, e).error()), "malformed zip: bad local header");
  // Three bytes cannot hold the four-byte signature, so this one is truncated instead.
  e.local_offset = static_cast<std::uint32_t>(zip.size() - 3);
  EXPECT_EQ(to_string(extract_entry(*archive, e).error()), "malformed zip: truncated");
  // The record is 46 bytes plus the one-byte name. With 69 bytes left there is room for a local
  // header, so the signature alone decides.
  e.local_offset = static_cast<std::uint32_t>(zip.size() - 22 - 46 - 1);  // the central record: not a local one
  EXPECT_EQ(to_string(extract_entry(*archive, e).error()), "malformed zip: bad local header");
}

// Declared sizes are judged while the directory is read, so these cases need no large buffers.
TEST(ZipReader, SizeLimits) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sizes;
    std::string want;
  };
  const std::uint64_t entry = kMaxEntrySize;
  // The total limit is exactly twice the entry limit. In the last row no entry exceeds its own
  // limit, but a half, a quarter and a quarter plus one come to one byte over the total.
  const std::vector<Case> cases = {
      {"one entry at the limit", {entry}, "ok"},
      {"one byte more", {entry + 1}, "zip over a size limit"},
      {"two entries at the limit: the total's limit", {entry, entry}, "ok"},
      {"and one byte in a third", {entry, entry, 1}, "zip over a size limit"},
      {"small entries past the total", {kMaxTotalSize / 2, kMaxTotalSize / 4, kMaxTotalSize / 4 + 1}, "zip over a size limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZipBuilder b;
    // Their data would be refused if it were ever inflated: the limits come first.
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      b.add({.name = "e" + std::to_string(i), .data = {}, .size = static_cast<std::uint32_t>(c.sizes[i]),
             .packed = Bytes{0x07}});
    // The built package is a temporary, so the archive's data span is dead after this statement;
    // only the result and its error may be used.
    auto r = read_entries(b.build());
    EXPECT_EQ(r ? "ok" : to_string(r.error()), c.want);
  }
}

TEST(ZipReader, RecordCountLimit) {
  // The last accepted count and the first refused one.
  for (std::size_t n : {256u, 257u}) {
    ZipBuilder b;
    for (std::size_t i = 0; i < n; ++i) b.add({.name = "f" + std::to_string(i), .data = bytes_of("x"), .method = 0});
    auto r = read_entries(b.build());
    if (n == kMaxEntries) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->entries.size(), n);
    } else {
      ASSERT_FALSE(r);
      // The total of 257 one-byte entries is tiny, so this refusal can only come from the count.
      EXPECT_EQ(r.error().kind, ZipError::Kind::TooBig);
    }
  }
}

// Overlapping entries let a small file declare a huge unpack. The sum of declared sizes must count
// every record, even when they name the same data.
TEST(ZipReader, EntriesSharingOneLocalHeaderAreBoundedByTheTotal) {
  // One small stream of 1.5 MiB of zeros, named by 256 central records.
  const Bytes zeros(kMaxTotalSize / kMaxEntries, 0);
  // Packed once and reused, so the 256 records do not each deflate the zeros again.
  const Bytes packed = testing::deflate_raw(zeros);
  const auto crc = static_cast<std::uint32_t>(::crc32(0, zeros.data(), static_cast<uInt>(zeros.size())));
  ZipBuilder fits;
  // 256 records of 1.5 MiB make 384 MiB, exactly the total limit, so this package must still be
  // accepted.
  for (std::size_t i = 0; i < kMaxEntries; ++i)
    fits.add({.name = "z", .data = zeros, .crc = crc, .packed = packed, .shares_first_header = i > 0});
  const Bytes zip = fits.build();
  EXPECT_LT(zip.size(), 256u * 1024);
  auto archive = read_entries(zip);
  ASSERT_TRUE(archive) << to_string(archive.error());
  // Steps of 51 reach entries 0, 51, 102, 153, 204 and 255, covering both ends without inflating
  // all 384 MiB.
  for (std::size_t i = 0; i < kMaxEntries; i += 51) {
    auto bytes = extract_entry(*archive, archive->entries[i]);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), zeros.size());
  }
  ZipBuilder over;
  // Only the last record declares one byte more, taking the sum one past the limit while each
  // entry stays far below its own.
  for (std::size_t i = 0; i < kMaxEntries; ++i)
    over.add({.name = "z", .data = zeros, .crc = crc, .size = static_cast<std::uint32_t>(zeros.size() + (i == 255)),
              .packed = packed, .shares_first_header = i > 0});
  auto refused = read_entries(over.build());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ZipError::Kind::TooBig);
}

// Runs whole files from the source tree through the same outcome text as the built packages.
TEST(ZipReader, DamagedFixtures) {
  const fs::path dir = fs::path(BRINDLE_SOURCE_DIR) / "tests/fixtures/zip";
  struct Case {
    const char* file;
    const char* want;
  };
  // Three of the cut files expect a directory out of range rather than a missing end record, so
  // their end record is still found and it is the directory it points to that no longer fits.
  const Case cases[] = {
      {"sound.zip", "ok"},
      {"cut_in_end_record.zip", "malformed zip: no end record"},
      {"cut_in_central_directory.zip", "malformed zip: central directory out of range"},
      {"cut_in_local_header.zip", "malformed zip: central directory out of range"},
      {"cut_in_entry_data.zip", "malformed zip: central directory out of range"},
      {"cut_in_entry_data_redirected.zip", "zip entry CRC-32 mismatch"},
      {"local_name_case.zip", "malformed zip: local header names another file"},
      {"local_name_length.zip", "malformed zip: truncated local name"},
      {"bad_local_signature.zip", "malformed zip: bad local header"},
      {"flipped_crc.zip", "zip entry CRC-32 mismatch"},
      {"flipped_stored_byte.zip", "zip entry CRC-32 mismatch"},
      {"stored_sizes_differ.zip", "malformed zip: stored entry sizes differ"},
      {"entry_data_out_of_range.zip", "malformed zip: entry data out of range"},
      {"directory_out_of_range.zip", "malformed zip: central directory out of range"},
      {"record_past_directory.zip", "malformed zip: record past the central directory"},
      {"bad_central_signature.zip", "malformed zip: bad central directory record"},
      {"records_256.zip", "ok"},
      {"records_257.zip", "zip over a size limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Without this a missing fixture would read as empty bytes and show up as a misleading
    // "shorter than an end record".
    ASSERT_TRUE(fs::exists(dir / c.file));
    EXPECT_EQ(outcome(read_file(dir / c.file)), c.want);
  }
}

// Packages made by the real tools, in a folder of their own.
class ZipPeers : public ::testing::Test {
 protected:
  // Runs once for the suite. The process id keeps test processes running side by side out of each
  // other's folder.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("zip_peers." + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string script = std::string(BRINDLE_SOURCE_DIR) + "/src/core/update/testdata/zip_peers.py";
    // The script runs only if Python exists, and its result is kept for the tests that need it, so
    // the zip tool's test does not depend on it.
    python_ok_ = fs::exists("/usr/bin/python3") && std::system(("/usr/bin/python3 '" + script + "' '" + (dir_ / "py").string() + "'").c_str()) == 0;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // A missing tool only skips the test on a developer's machine, but with CI set, to whatever
  // value, it is also recorded as a failure, so coverage cannot vanish unnoticed.
  static bool have(const char* tool) {
    if (fs::exists(tool)) return true;
    if (std::getenv("CI")) ADD_FAILURE() << tool << " is missing";
    return false;
  }

  // Static because each test gets a fresh fixture object, while the folder and the script's result
  // belong to the whole suite.
  static inline fs::path dir_;
  static inline bool python_ok_ = false;
};

// Line ends are dropped, and a final newline adds no empty entry, so the count can be compared
// with the number of records.
std::vector<std::string> lines(const fs::path& p) {
  std::ifstream f(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

TEST_F(ZipPeers, ZipfilePackagesReadAsZipfileReadsThem) {
  if (!have("/usr/bin/python3")) GTEST_SKIP();
  // Python is present at this point, so a failed script is an error and not a reason to skip.
  ASSERT_TRUE(python_ok_);
  for (const char* name : {"stored.zip", "deflated.zip", "deflated1.zip", "deflated9.zip", "descriptors.zip",
                           "zip64_local.zip", "comment.zip", "false_end.zip"}) {
    SCOPED_TRACE(name);
    const fs::path zip = dir_ / "py" / name;
    const Bytes bytes = read_file(zip);
    auto archive = read_entries(bytes);
    ASSERT_TRUE(archive) << to_string(archive.error());
    // Line i of the names file and file i in the entries folder both describe record i, so order
    // is tested along with content.
    const auto names = lines(zip.string() + ".names");
    ASSERT_EQ(archive->entries.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(archive->entries[i].name, names[i]);
      auto got = extract_entry(*archive, archive->entries[i]);
      ASSERT_TRUE(got) << names[i] << ": " << to_string(got.error());
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files; the entry name is
      // enough.
      EXPECT_TRUE(*got == read_file(zip.string() + ".entries/" + std::to_string(i))) << names[i];
    }
  }
  const std::pair<const char*, const char*> refused[] = {
      {"bzip2.zip", "unsupported zip feature: compression method"},
      {"lzma.zip", "unsupported zip feature: compression method"},
  };
  for (const auto& [name, want] : refused) EXPECT_EQ(outcome(read_file(dir_ / "py" / name)), want) << name;
}

TEST_F(ZipPeers, InfoZipPackages) {
  if (!have("/usr/bin/zip")) GTEST_SKIP();
  const fs::path src = dir_ / "zipsrc";
  fs::create_directories(src / "Brindle/lib");
  // The running test binary serves as real program data; this path exists on Linux.
  const Bytes program = read_file("/proc/self/exe");
  // Cut to at most 400,000 bytes, so the size of the test build does not set the cost of the
  // archives.
  const Bytes prog(program.begin(), program.begin() + std::min<std::size_t>(program.size(), 400000));
  std::string text;
  // The numbers run 0, 919, 838 and so on, repeating after 1,000 lines: text that compresses well
  // but is not one constant run.
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the pages\n";
  // The temporary stream closes at the end of the statement, so the file is complete before zip
  // reads it.
  std::ofstream(src / "Brindle/brindle", std::ios::binary).write(reinterpret_cast<const char*>(prog.data()), static_cast<std::streamsize>(prog.size()));
  std::ofstream(src / "Brindle/lib/pages.txt") << text;
  const std::map<std::string, Bytes> want = {{"Brindle/brindle", prog}, {"Brindle/lib/pages.txt", bytes_of(text)}};
  struct Case {
    const char* name;
    std::string command;  // run in the source folder, writing to the archive
    std::string outcome;
  };
  // The leading space matters: this is appended directly to the commands.
  const std::string files = " Brindle/brindle Brindle/lib/pages.txt";
  // The options cover the compression levels, recursion with folder entries, forced zip64,
  // encryption and bzip2. The streamed case writes to a pipe, where zip cannot go back to fill in
  // sizes and puts them after the data.
  const std::vector<Case> cases = {
      {"deflated.zip", "zip -q -X -9 OUT" + files, "ok"},
      {"fast.zip", "zip -q -X -1 OUT" + files, "ok"},
      {"stored.zip", "zip -q -X -0 OUT" + files, "ok"},
      {"folders.zip", "zip -q -X -r OUT Brindle", "ok"},
      {"streamed.zip", "zip -q -X -" + files + " | cat > OUT", "ok"},
      {"zip64.zip", "zip -q -X -fz OUT" + files, "unsupported zip feature: zip64"},
      {"encrypted.zip", "zip -q -X -P secret OUT" + files, "unsupported zip feature: encrypted entry"},
      {"bzip2.zip", "zip -q -X -Z bzip2 OUT" + files, "unsupported zip feature: compression method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / c.name;
    std::string cmd = c.command;
    // Replaces the placeholder with the quoted path; each command must contain OUT, as replace
    // throws when find comes back empty-handed.
    cmd.replace(cmd.find("OUT"), 3, "'" + out.string() + "'");
    // Running inside the source folder makes the stored names relative, matching the keys of the
    // expected map.
    ASSERT_EQ(std::system(("cd '" + src.string() + "' && " + cmd).c_str()), 0) << cmd;
    const Bytes bytes = read_file(out);
    EXPECT_EQ(outcome(bytes), c.outcome);
    if (c.outcome != "ok") continue;
    auto archive = read_entries(bytes);
    ASSERT_TRUE(archive);
    std::size_t files_seen = 0;
    for (const auto& e : archive->entries) {
      auto it = want.find(e.name);
      // A recursive archive also lists folders, which have no expected content.
      if (it == want.end()) continue;
      ++files_seen;
      auto got = extract_entry(*archive, e);
      ASSERT_TRUE(got);
      EXPECT_TRUE(*got == it->second) << e.name;
    }
    // Without the count, an archive missing one of the files would pass the loop.
    EXPECT_EQ(files_seen, want.size());
  }
}

}  // namespace
}  // namespace core::update::zip
