/*
 * Pins down which secret names, list prefixes, bytes and sizes the keystore checks accept, and the
 * exact text of each refusal. Tables of cases run through check_name and check_list_prefix;
 * several cases break two rules at once, so the reason that comes back also fixes the order of the
 * rules. The remaining tests go through every byte value, both sides of the size limit, and the
 * display and debug texts. No store is opened; the functions are called directly.
 */
#include "keystore/keystore.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using keystore::KeystoreError;

constexpr std::string_view kCharsetReason =
    "allowed characters are a-z 0-9 - _ . : / @ + = ~ , % (lowercase only: Credential Manager target names are "
    "case-insensitive)";

struct Case {
  // A std::string rather than a pointer to a literal, so that a case can carry a zero byte in the
  // middle.
  std::string text;
  std::string reason;  // empty: accepted
};

// Brings head to exactly size bytes: "vellum/a/" has 9, so a size of 200 adds 191 fill characters.
// A head longer than size would be cut.
std::string padded(std::string head, std::size_t size, char fill = 'x') {
  head.resize(size, fill);
  return head;
}

TEST(CheckName, RulesInOrder) {
  const Case cases[] = {
      {padded("vellum/a/", 200), ""},
      {padded("vellum/a/", 201), "longer than 200 bytes"},
      {padded("VELLUM/A/", 201), "longer than 200 bytes"},  // length first, even with a bad root
      {"", "must start with vellum/ or vizariz/"},
      {"vellum", "must start with vellum/ or vizariz/"},
      {"VELLUM/a/b", "must start with vellum/ or vizariz/"},
      {"other/a/b", "must start with vellum/ or vizariz/"},
      {"vellum/", "empty after the root"},
      {"vizariz/", "empty after the root"},
      {"vellum/abc/", "must not end with /"},
      {"vellum//", "must not end with /"},
      {"vellum/A/", "must not end with /"},  // rule 4 before the characters
      {"vellum/A/b", std::string(kCharsetReason)},
      {"vellum/a b/c", std::string(kCharsetReason)},
      {"vellum/a/*", std::string(kCharsetReason)},
      {"vellum/a/\xc3\xa9", std::string(kCharsetReason)},
      {std::string("vellum/a/b\0c", 12), std::string(kCharsetReason)},
      {"vellum/A", std::string(kCharsetReason)},  // characters before the segments
      {"vellum/abc", "must be <root><id>/<entry>: two segments after the root"},
      {"vellum//x", "must be <root><id>/<entry>: two segments after the root"},
      {"vellum/a/b", ""},
      {"vellum/a/b/c", ""},
      {"vellum/a//b", ""},
      {"vizariz/x/y", ""},
      {"vellum/p-01hx/guild/https://h.example:8443", ""},
      {"vellum/p-1/guild/vellum-pin:sha256/ab+c=~,%_.@", ""},
  };
  for (const auto& c : cases) {
    auto got = keystore::check_name(c.text);
    if (c.reason.empty()) {
      // The streamed operands are evaluated only when the check fails, so error() is not called on
      // a success.
      EXPECT_TRUE(got) << c.text << ": " << to_string(got.error());
      continue;
    }
    // Leaves the test here, because error() may only be read when the name was refused.
    ASSERT_FALSE(got) << c.text;
    // Equality covers kind, name, text and size, so the refused name must come back unchanged, a
    // zero byte included.
    EXPECT_EQ(got.error(), KeystoreError::invalid_name(c.text, c.reason));
    EXPECT_EQ(to_string(got.error()), "invalid entry name " + c.text + ": " + c.reason);
  }
}

// Unlike a name, a prefix may end in a slash. What it needs is a closed, non-empty id, so
// vellum//x/ is refused although it has slashes enough.
TEST(CheckListPrefix, RulesInOrder) {
  const std::string segment = "a list prefix must include a whole <id>/ segment";
  const Case cases[] = {
      {"vellum/abc/", ""},
      {"vellum/abc/guild/", ""},
      {"vellum/abc/x", ""},
      {"vizariz/abc/", ""},
      {padded("vellum/a/", 200), ""},
      {padded("vellum/a/", 201), "longer than 200 bytes"},
      {padded("nope", 201), "longer than 200 bytes"},
      {"", "a list prefix must start with vellum/ or vizariz/"},
      {"VELLUM/a/", "a list prefix must start with vellum/ or vizariz/"},
      {"vellum/A/", std::string(kCharsetReason)},
      {"vellum/a/*", std::string(kCharsetReason)},
      {"vellum/*", std::string(kCharsetReason)},  // characters before the segment
      {"vellum/abc", segment},
      {"vellum/", segment},
      {"vellum//", segment},
      {"vellum//x/", segment},
  };
  for (const auto& c : cases) {
    auto got = keystore::check_list_prefix(c.text);
    if (c.reason.empty()) {
      EXPECT_TRUE(got) << c.text << ": " << to_string(got.error());
      continue;
    }
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(to_string(got.error()), "invalid entry name " + c.text + ": " + c.reason);
  }
}

TEST(CheckCharset, EveryByte) {
  const std::string allowed = "abcdefghijklmnopqrstuvwxyz0123456789-_.:/@+=~,%";
  // Of the 256 byte values 47 are allowed: 26 letters, 10 digits and 11 signs.
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    auto got = keystore::check_charset(one);
    if (allowed.find(static_cast<char>(b)) != std::string::npos)
      EXPECT_FALSE(got) << b;
    else
      EXPECT_EQ(got, kCharsetReason) << b;
  }
  // Empty text holds no forbidden byte; refusing it is left to the root rule.
  EXPECT_FALSE(keystore::check_charset(""));
}

TEST(CheckSet, NameBeforeSize) {
  EXPECT_TRUE(keystore::check_set("vellum/a/b", 2560));
  EXPECT_EQ(to_string(keystore::check_set("vellum/a/b", 2561).error()), "secret too large: 2561 bytes (max 2560)");
  // One segment and 3000 bytes break both rules; the name is what gets reported.
  EXPECT_EQ(keystore::check_set("vellum/abc", 3000).error().kind, KeystoreError::Kind::InvalidName);
}

TEST(KeystoreError, DisplayTexts) {
  const std::pair<KeystoreError, std::string> cases[] = {
      {KeystoreError::invalid_name("vellum/", "empty after the root"),
       "invalid entry name vellum/: empty after the root"},
      {KeystoreError::too_large(4096), "secret too large: 4096 bytes (max 2560)"},
      {KeystoreError::backend_unavailable("docker-secret-file", "no"),
       "keystore backend docker-secret-file is not available here: no"},
      {KeystoreError::backend("vellum/a/b", "boom"), "credential store error on vellum/a/b: boom"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(to_string(e), text);
}

TEST(BackendKind, DebugNames) {
  using keystore::BackendKind;
  EXPECT_EQ(keystore::debug_name(BackendKind::Wincred), "Wincred");
  EXPECT_EQ(keystore::debug_name(BackendKind::WincredNs), "WincredNs");
  EXPECT_EQ(keystore::debug_name(BackendKind::DockerSecretFile), "DockerSecretFile");
  EXPECT_EQ(keystore::debug_name(BackendKind::TestFile), "TestFile");
}

}  // namespace
