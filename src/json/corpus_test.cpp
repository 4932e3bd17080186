// The public JSONTestSuite parsing corpus (tests/data/json-test-suite).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "json/reader.hpp"
#include "json/tree.hpp"

namespace {

namespace fs = std::filesystem;

// What this reader decides for the corpus' implementation-defined texts.
const std::map<std::string, bool> kDecided = {
    {"i_number_double_huge_neg_exp.json", true},      // rounds to zero
    {"i_number_huge_exp.json", false},                // number out of range
    {"i_number_neg_int_huge_exp.json", false},
    {"i_number_pos_double_huge_exp.json", false},
    {"i_number_real_neg_overflow.json", false},
    {"i_number_real_pos_overflow.json", false},
    {"i_number_real_underflow.json", true},
    {"i_number_too_big_neg_int.json", true},          // a float
    {"i_number_too_big_pos_int.json", true},
    {"i_number_very_big_negative_int.json", true},
    {"i_object_key_lone_2nd_surrogate.json", false},  // lone surrogates are refused
    {"i_string_1st_surrogate_but_2nd_missing.json", false},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", false},
    {"i_string_UTF-16LE_with_BOM.json", false},       // only UTF-8 is read
    {"i_string_UTF-8_invalid_sequence.json", false},
    {"i_string_UTF8_surrogate_U+D800.json", false},
    {"i_string_incomplete_surrogate_and_escape_valid.json", false},
    {"i_string_incomplete_surrogate_pair.json", false},
    {"i_string_incomplete_surrogates_escape_valid.json", false},
    {"i_string_invalid_lonely_surrogate.json", false},
    {"i_string_invalid_surrogate.json", false},
    {"i_string_invalid_utf-8.json", false},
    {"i_string_inverted_surrogates_U+1D11E.json", false},
    {"i_string_iso_latin_1.json", false},
    {"i_string_lone_second_surrogate.json", false},
    {"i_string_lone_utf8_continuation_byte.json", false},
    {"i_string_not_in_unicode_range.json", false},
    {"i_string_overlong_sequence_2_bytes.json", false},
    {"i_string_overlong_sequence_6_bytes.json", false},
    {"i_string_overlong_sequence_6_bytes_null.json", false},
    {"i_string_truncated-utf-8.json", false},
    {"i_string_utf16BE_no_BOM.json", false},
    {"i_string_utf16LE_no_BOM.json", false},
    {"i_structure_500_nested_arrays.json", false},    // deeper than 127
    {"i_structure_UTF-8_BOM_empty_object.json", false},
};

// Binary mode keeps the bytes as they are on disk, without newline translation. The corpus holds
// NULs and broken UTF-8 on purpose, and std::string carries both.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends each file down three roads, the content tree, the sorted value and a bare skip, and
// requires one verdict from all of them. The file name's prefix then says which verdict is right:
// y_ must be accepted, n_ must be refused, and i_ follows the table above.
TEST(Corpus, JsonTestSuite) {
  fs::path dir = fs::path(BRINDLE_TEST_DATA_DIR) / "json-test-suite";
  // Stops here with the path shown; directory_iterator would otherwise throw on a missing
  // directory.
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  // Counted per prefix so that the checks after the loop can tell a full corpus from an empty or
  // partial one, which would pass every check inside the loop.
  std::size_t y = 0, n = 0, i = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    std::string text = read_file(entry.path());
    auto parsed = json::parse_content(text);
    auto sorted = json::parse_value(text);
    EXPECT_EQ(parsed.has_value(), sorted.has_value()) << name;
    // A new Reader for each text, since a failure stays set in the reader. finish() is needed as
    // well: skip_value() stops after the first value, so without it a text such as [] x would
    // count as accepted.
    json::Reader r(text);
    bool skipped = r.skip_value() && r.finish();
    // Skipping a value accepts exactly what reading it accepts.
    EXPECT_EQ(skipped, parsed.has_value()) << name;
    if (name.starts_with("y_")) {
      ++y;
      // The streamed operands are evaluated only when the check fails, so error() is not called on
      // a result that holds a value.
      EXPECT_TRUE(parsed) << name << ": " << parsed.error().message();
      EXPECT_TRUE(skipped) << name << ": " << r.error().message();
    } else if (name.starts_with("n_")) {
      ++n;
      EXPECT_FALSE(parsed) << name;
      EXPECT_FALSE(skipped) << name;
      if (!parsed) {
        EXPECT_TRUE(parsed.error().positioned) << name;
        // Looks at the text as well as the flag, so the position must really reach the message.
        EXPECT_NE(parsed.error().message().find(" at line "), std::string::npos) << name;
      }
    } else if (name.starts_with("i_")) {
      ++i;
      auto it = kDecided.find(name);
      // Must be ASSERT: going on would dereference the end iterator in the next check. A new i_
      // file therefore needs an entry in the table first.
      ASSERT_NE(it, kDecided.end()) << "undecided: " << name;
      // Here a mismatch can also mean that the text was accepted, in which case there is no error
      // to print; hence the conditional.
      EXPECT_EQ(parsed.has_value(), it->second) << name << (parsed ? "" : ": " + parsed.error().message());
    }
  }
  EXPECT_GT(y, 90u);
  EXPECT_GT(n, 180u);
  // Each i_ file was found in the table and file names are unique, so equal counts mean that no
  // table entry lacks its file.
  EXPECT_EQ(i, kDecided.size());
}

}  // namespace
