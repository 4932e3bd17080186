// The string scan in each of its forms (portable, SSE2, AVX2, AVX-512, as
// this build and processor have them): every form reads a text as the
// lowest one does, and as the text says. The cases put quotes, escapes,
// control bytes and UTF-8 sequences at every offset of the 16-, 32- and
// 64-byte blocks the forms read, across their borders and at the end of the
// text.
//
// BRINDLE_JSON_SIMD=<form> runs the whole binary in that form (CTest does so
// for each); where the build or processor lacks it the binary exits with 77,
// which CTest counts as skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/test_forms.hpp"

namespace {
namespace scan {

using json::testing::form_name;
using json::testing::forms;

class ForcedForm : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* want = std::getenv("BRINDLE_JSON_SIMD");
    if (want == nullptr) return;
    for (json::Simd s : json::testing::kForms) {
      if (form_name(s) != want) continue;
      if (json::use_simd(s)) return;
      std::fprintf(stderr, "no %s form in this build or on this processor: skipped\n", want);
      std::fflush(stderr);
      std::_Exit(77);
    }
    std::fprintf(stderr, "BRINDLE_JSON_SIMD names no form: %s\n", want);
    std::fflush(stderr);
    std::_Exit(2);
  }
};
[[maybe_unused]] ::testing::Environment* const kForced = ::testing::AddGlobalTestEnvironment(new ForcedForm);

std::string shown(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string ok(std::string_view decoded, std::size_t end) {
  return "ok " + shown(decoded) + " @" + std::to_string(end);
}

// The string at the start of `text` read both ways: its text and where the
// cursor stands after it, or the failure.
std::string read_once(std::string_view text) {
  json::Reader r(text);
  std::string_view s;
  const std::string out = r.read_string(s) ? ok(s, r.offset()) : "err " + r.error().message();
  json::Reader r2(text);
  std::string into = "left over";
  const std::string out2 = r2.read_string_into(into) ? ok(into, r2.offset()) : "err " + r2.error().message();
  EXPECT_EQ(out2, out) << "read_string_into on " << shown(text);
  return out;
}

// The outcome in the lowest form, each other form checked to agree with it.
std::string in_every_form(std::string_view text) {
  json::testing::KeepForm keep;
  std::string first;
  bool have = false;
  for (json::Simd s : forms()) {
    json::use_simd(s);
    std::string got = read_once(text);
    if (!have) {
      first = std::move(got);
      have = true;
    } else {
      EXPECT_EQ(got, first) << form_name(s) << " on " << shown(text);
    }
  }
  return first;
}

std::string err(std::string_view what, std::size_t column) {
  return "err " + std::string(what) + " at line 1 column " + std::to_string(column);
}
constexpr std::string_view kEof = "EOF while parsing a string", kBadUtf8 = "invalid unicode code point",
                           kControl = "control character (\\u0000-\\u001F) found while parsing a string",
                           kBadEscape = "invalid escape";

// Plain text of n bytes, not all alike (a byte left behind by a block shows).
std::string letters(std::size_t n, char from = 'a') {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(from + i % 26);
  return s;
}

TEST(Scan, FormInUseIsTheBestAtHand) {
  if (std::getenv("BRINDLE_JSON_SIMD") != nullptr) GTEST_SKIP() << "a form was asked for";
  ASSERT_FALSE(forms().empty());
  EXPECT_EQ(json::simd(), forms().back());
  json::testing::KeepForm keep;
  for (json::Simd s : json::testing::kForms) {
    const json::Simd before = json::simd();
    const bool used = json::use_simd(s);
    EXPECT_EQ(used, json::simd_available(s)) << form_name(s);
    EXPECT_EQ(json::simd(), used ? s : before) << form_name(s);
  }
}

// The closing quote at every offset, the string at the end of the text or
// followed by more; cut off by the end of the text, after a backslash too.
TEST(Scan, QuotesAtEveryOffset) {
  for (std::size_t len = 0; len <= 200; ++len) {
    for (const std::string& body : {letters(len), "\xC3\xA9" + letters(len)}) {
      const std::size_t end = body.size() + 2;
      EXPECT_EQ(in_every_form("\"" + body + "\""), ok(body, end));
      EXPECT_EQ(in_every_form("\"" + body + "\",\"next\"]"), ok(body, end));
      EXPECT_EQ(in_every_form("\"" + body), err(kEof, body.size() + 1));
      EXPECT_EQ(in_every_form("\"" + body + "\\"), err(kEof, body.size() + 2));
    }
  }
}

// Each escape at every offset, with runs of every length around the block
// borders after it, and two escapes side by side.
TEST(Scan, EscapesAtEveryOffset) {
  const std::pair<std::string_view, std::string_view> escapes[] = {
      {"\\n", "\n"},         {"\\\"", "\""},        {"\\\\", "\\"},
      {"\\/", "/"},          {"\\b", "\b"},         {"\\u0041", "A"},
      {"\\u00e9", "\xC3\xA9"}, {"\\u20AC", "\xE2\x82\xAC"}, {"\\ud834\\udd1e", "\xF0\x9D\x84\x9E"},
      {"\\u0000", std::string_view("\0", 1)}};
  const std::size_t tails[] = {0, 1, 2, 15, 16, 31, 32, 33, 62, 63, 64, 65, 66, 127, 128, 129};
  for (std::size_t k = 0; k <= 140; ++k) {
    const std::string a = letters(k);
    for (const auto& [raw, decoded] : escapes) {
      for (std::size_t tail : tails) {
        const std::string b = letters(tail, 'A');
        const std::string text = "\"" + a + std::string(raw) + b + "\"";
        EXPECT_EQ(in_every_form(text + ",\"x\""), ok(a + std::string(decoded) + b, text.size()));
      }
      const std::string twice = "\"" + a + std::string(raw) + "\\t" + std::string(raw) + "\"";
      EXPECT_EQ(in_every_form(twice), ok(a + std::string(decoded) + "\t" + std::string(decoded), twice.size()));
      // Cut off by the end of the text inside the escape.
      const std::string cut = "\"" + a + std::string(raw.substr(0, raw.size() - 1));
      EXPECT_EQ(in_every_form(cut), err(kEof, cut.size()));
    }
    EXPECT_EQ(in_every_form("\"" + a + "\\x\""), err(kBadEscape, k + 3));
  }
}

// A control byte at every offset fails the string there, in the first run
// and in one after an escape; DEL and the space do not.
TEST(Scan, ControlBytesAtEveryOffset) {
  for (std::size_t k = 0; k <= 140; ++k) {
    const std::string a = letters(k);
    for (char c : {'\0', '\x01', '\t', '\n', '\x1F'}) {
      // A line feed is placed as the end of its line.
      auto at = [&](std::size_t column) {
        return c == '\n' ? "err " + std::string(kControl) + " at line 2 column 0" : err(kControl, column);
      };
      EXPECT_EQ(in_every_form("\"" + a + c + "bc\""), at(k + 2));
      EXPECT_EQ(in_every_form("\"\\t" + a + c + "bc\""), at(k + 4));
      EXPECT_EQ(in_every_form("\"\xC3\xA9" + a + c + "bc\""), at(k + 4));
    }
    const std::string fine = a + " \x7F";
    EXPECT_EQ(in_every_form("\"" + fine + "\""), ok(fine, fine.size() + 2));
  }
}

// Each sequence at every offset across the block borders, in the first run
// and after an escape, with the string ending at several distances after it:
// well-formed ones read back, ill-formed ones fail at their first byte, unless
// a bad escape or the end of the text comes after them.
TEST(Scan, Utf8AtEveryOffset) {
  const std::string_view good[] = {"\xC2\x80",     "\xDF\xBF",         "\xE0\xA0\x80",     "\xED\x9F\xBF",
                                   "\xEE\x80\x80", "\xEF\xBF\xBF",     "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"};
  const std::string_view bad[] = {"\x80",         "\xBF",         "\xC0\x80",         "\xC1\xBF",
                                  "\xC2",         "\xE0\x9F\xBF", "\xED\xA0\x80",     "\xED\xBF\xBF",
                                  "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF",
                                  "\xE2\x82",     "\xF0\x90\x80", "\xC3\xC3",     "\xF8\x88\x80\x80"};
  for (std::size_t k = 0; k <= 140; ++k) {
    const std::string a = letters(k);
    for (std::size_t tail : {0u, 1u, 20u, 61u, 64u}) {
      const std::string b = letters(tail, 'A');
      for (std::string_view pre : {std::string_view(), std::string_view("\\n")}) {
        const std::string head = "\"" + std::string(pre) + a;
        for (std::string_view g : good) {
          const std::string body = std::string(pre) + a + std::string(g) + b;
          const std::string want = (pre.empty() ? "" : "\n") + a + std::string(g) + b;
          EXPECT_EQ(in_every_form("\"" + body + "\""), ok(want, body.size() + 2));
        }
        for (std::string_view x : bad) {
          const std::string text = head + std::string(x) + b;
          EXPECT_EQ(in_every_form(text + "\""), err(kBadUtf8, head.size() + 1));
          EXPECT_EQ(in_every_form(text + "\\n\""), err(kBadUtf8, head.size() + 1));
          EXPECT_EQ(in_every_form(text + "\t\""), err(kBadUtf8, head.size() + 1));
          EXPECT_EQ(in_every_form(text + "\\q\""), err(kBadEscape, text.size() + 2));
          EXPECT_EQ(in_every_form(text), err(kEof, text.size()));
        }
      }
    }
    // A well-formed sequence cut off by the end of the text is an unended string.
    for (std::string_view g : good) {
      for (std::size_t cut = 1; cut <= g.size(); ++cut) {
        const std::string text = "\"" + a + std::string(g.substr(0, cut));
        EXPECT_EQ(in_every_form(text), err(kEof, text.size()));
      }
    }
  }
}

// Strings drawn from the bytes that matter to the scan (quotes, backslashes,
// escape letters, control bytes, lead and continuation bytes), read alike in
// every form and both ways.
TEST(Scan, DrawnStringsReadAlikeInEveryForm) {
  const std::string_view alphabet[] = {"a", "b", "\\n", "\\", "\"", "u", "00e9", "D83", "\\udc00", "\\ud834\\udd1e",
                                       "\xC3", "\xA9", "\xE2\x9C\x93", "\x80", "\xF0\x9F", "\x01", " ", "\xED\xA0\x80"};
  std::uint64_t seed = 0x2545F4914F6CDD1Dull;
  auto rnd = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int n = 0; n < 20000; ++n) {
    std::string text = "\"";
    const std::size_t pieces = rnd() % 120;
    // Mostly plain letters, so that strings get long enough to cross blocks.
    for (std::size_t k = 0; k < pieces; ++k)
      text += rnd() % 4 != 0 ? letters(1 + rnd() % 12) : std::string(alphabet[rnd() % std::size(alphabet)]);
    if (rnd() % 4 != 0) text += '"';
    in_every_form(text);
  }
}

}  // namespace scan
}  // namespace
