#include "json/reader.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "json/json.hpp"
#include "json/tree.hpp"

namespace {

std::string outcome(std::string_view text) {
  auto v = json::parse_content(text);
  if (!v) return "err " + v.error().message();
  return "ok";
}

struct SyntaxCase {
  const char* text;
  const char* expected;
};

// Every syntax fault of the reader with its wording and position.
TEST(Reader, SyntaxFailures) {
  const SyntaxCase cases[] = {
      {"", "err EOF while parsing a value at line 1 column 0"},
      {"   ", "err EOF while parsing a value at line 1 column 3"},
      {"[", "err EOF while parsing a list at line 1 column 1"},
      {"[1", "err EOF while parsing a list at line 1 column 2"},
      {"[1,", "err EOF while parsing a value at line 1 column 3"},
      {"{", "err EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "err EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "err EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "err EOF while parsing an object at line 1 column 6"},
      {"\"abc", "err EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "err expected `:` at line 1 column 6"},
      {"[1 2]", "err expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "err expected `,` or `}` at line 1 column 8"},
      {"nul", "err EOF while parsing a value at line 1 column 3"},
      {"nulx", "err expected ident at line 1 column 4"},
      {"tru", "err EOF while parsing a value at line 1 column 3"},
      {"x", "err expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "err expected value at line 1 column 1"},
      {"\"\\x\"", "err invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "err invalid escape at line 1 column 6"},
      {"01", "err invalid number at line 1 column 2"},
      {"-", "err EOF while parsing a value at line 1 column 1"},
      {"-a", "err invalid number at line 1 column 2"},
      {"1.", "err EOF while parsing a value at line 1 column 2"},
      {"1.e3", "err invalid number at line 1 column 3"},
      {"1e", "err EOF while parsing a value at line 1 column 2"},
      {"1e+", "err EOF while parsing a value at line 1 column 3"},
      {"1e400", "err number out of range at line 1 column 5"},
      {"\"\xFF\"", "err invalid unicode code point at line 1 column 2"},
      {"\"\xC0\xAF\"", "err invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "err invalid unicode code point at line 1 column 2"},
      {"\"\xF4\x90\x80\x80\"", "err invalid unicode code point at line 1 column 2"},
      {"\"a\tb\"", "err control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "err key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "err trailing comma at line 1 column 8"},
      {"[1,]", "err trailing comma at line 1 column 4"},
      {"{\"a\":1,2}", "err key must be a string at line 1 column 8"},
      {"\"\\ud800\"", "err lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800 x\"", "err lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "err lone leading surrogate in hex escape at line 1 column 9"},
      {"\"\\udbff\\\"", "err lone leading surrogate in hex escape at line 1 column 9"},
      {"\"\\ud800", "err EOF while parsing a string at line 1 column 7"},
      {"\"\\ud800\\", "err EOF while parsing a string at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "err lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "err lone trailing surrogate in hex escape at line 1 column 7"},
      {"1 2", "err trailing characters at line 1 column 3"},
      {"{}\x0c", "err trailing characters at line 1 column 3"},
      {"[1]\n\n  x", "err trailing characters at line 3 column 3"},
      {"{}\r\n\t ", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(Reader, Strings) {
  struct Case {
    const char* text;
    std::string value;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud834\udd1e")", "\xF0\x9D\x84\x9E"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"\xE2\x82\xAC long enough to use the wide scan \xF0\x9D\x84\x9E end\"",
       "\xE2\x82\xAC long enough to use the wide scan \xF0\x9D\x84\x9E end"},
  };
  for (const auto& c : cases) {
    auto v = json::parse_content(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    EXPECT_EQ(v->as_string(), c.value) << c.text;
  }
}

// Each sequence at every offset of strings short and long (the long ones go
// through the wide check), plain and with escapes around it: well-formed ones
// read back whole, ill-formed ones fail at their first byte.
TEST(Reader, Utf8AtEveryOffset) {
  const std::string good[] = {"\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80",
                              "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"};
  const std::string bad[] = {"\xFF",         "\x80",         "\xBF",         "\xC0\xAF",         "\xC1\xBF",
                             "\xC3",         "\xC3\xC3",     "\xE2\x82",     "\xE0\x9F\xBF",     "\xED\xA0\x80",
                             "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF0\x90\x80"};
  const std::string fillers[] = {"abcdefghij", std::string(70, 'x'), "ab\\ncd" + std::string(60, 'y') + "\\t"};
  for (const auto& filler : fillers) {
    for (std::size_t k = 0; k <= filler.size(); ++k) {
      if (k > 0 && filler[k - 1] == '\\') continue;  // not inside an escape
      for (const auto& g : good) {
        std::string raw = filler.substr(0, k) + g + filler.substr(k);
        auto v = json::parse_content("\"" + raw + "\"");
        ASSERT_TRUE(v) << raw << ": " << v.error().message();
        std::string want = raw;
        for (auto [esc, ch] : {std::pair{"\\n", "\n"}, std::pair{"\\t", "\t"}})
          if (auto at = want.find(esc); at != std::string::npos) want.replace(at, 2, ch);
        EXPECT_EQ(v->as_string(), want);
      }
      for (const auto& b : bad) {
        std::string text = "\"" + filler.substr(0, k) + b + filler.substr(k) + "\"";
        EXPECT_EQ(outcome(text), "err invalid unicode code point at line 1 column " + std::to_string(k + 2))
            << "offset " << k << " in a string of " << filler.size();
      }
    }
  }
}

// Strings placed at every distance from the end of the text, so that each
// sequence falls at every position of a 16- or 32-byte block, in the last
// partial block as well: well-formed ones read back, ill-formed ones fail at
// their first byte, and one cut off by the end of the text is an unended string.
TEST(Reader, Utf8AtEveryBlockPosition) {
  const std::string good[] = {"\xC3\xA9", "\xE2\x9C\x93", "\xF0\x9D\x84\x9E"};
  const std::string bad[] = {"\xC0\x80", "\xE0\x80\xAF", "\xED\xBF\xBF", "\xF8\x88\x80\x80", "\xC3\x28", "\xE2\x28\xA1"};
  for (std::size_t lead = 0; lead < 40; ++lead) {
    for (std::size_t tail = 0; tail < 40; tail += 3) {
      const std::string before(lead, 'a'), after(tail, 'b');
      for (const auto& g : good) {
        auto v = json::parse_content("\"" + before + g + after + "\"");
        ASSERT_TRUE(v) << lead << " " << tail << ": " << v.error().message();
        EXPECT_EQ(v->as_string(), before + g + after);
      }
      for (const auto& b : bad) {
        EXPECT_EQ(outcome("\"" + before + b + after + "\""),
                  "err invalid unicode code point at line 1 column " + std::to_string(lead + 2))
            << lead << " " << tail;
        // The fault recorded earlier still gives way to a later bad escape.
        EXPECT_EQ(outcome("\"" + before + b + after + "\\q\""),
                  "err invalid escape at line 1 column " + std::to_string(lead + b.size() + tail + 3))
            << lead << " " << tail;
      }
      // Cut off by the end of the text, partway through a sequence or after it.
      for (const auto& g : good) {
        for (std::size_t cut = 1; cut <= g.size(); ++cut) {
          const std::string text = "\"" + before + g.substr(0, cut);
          EXPECT_EQ(outcome(text), "err EOF while parsing a string at line 1 column " + std::to_string(text.size()))
              << lead << " " << cut;
        }
      }
    }
  }
}

// Escapes at every offset of a long string, across the borders of the blocks
// the scan reads, with non-ASCII text on either side.
TEST(Reader, EscapesAtBlockBorders) {
  const std::pair<std::string, std::string> escapes[] = {
      {"\\n", "\n"}, {"\\\"", "\""}, {"\\\\", "\\"}, {"\\u00e9", "\xC3\xA9"}, {"\\ud834\\udd1e", "\xF0\x9D\x84\x9E"}};
  for (std::size_t k = 0; k < 70; ++k) {
    for (const auto& [raw, decoded] : escapes) {
      const std::string before = std::string(k, 'x') + "\xC3\xA9", after = "\xE2\x9C\x93" + std::string(70 - k, 'y');
      auto v = json::parse_content("[\"" + before + raw + after + "\", \"" + raw + "\"]");
      ASSERT_TRUE(v) << k << " " << raw << ": " << v.error().message();
      EXPECT_EQ(v->as_array()[0].as_string(), before + decoded + after) << k << " " << raw;
      EXPECT_EQ(v->as_array()[1].as_string(), decoded);
    }
  }
}

// Strings with escapes, of every length around the 32-byte blocks: the text
// after an escape is checked and copied like the text before it, each fault
// found where it stands, and the first one that decides still decides.
TEST(Reader, EscapedStringsAtEveryLength) {
  for (std::size_t lead = 0; lead < 70; ++lead) {
    for (std::size_t tail = 0; tail < 70; tail += 5) {
      const std::string a(lead, 'a'), b(tail, 'b');
      const std::string good = a + "\\n\xC3\xA9" + b + "\\\"\xE2\x9C\x93";
      auto v = json::parse_content("\"" + good + "\"");
      ASSERT_TRUE(v) << lead << " " << tail << ": " << v.error().message();
      EXPECT_EQ(v->as_string(), a + "\n\xC3\xA9" + b + "\"\xE2\x9C\x93") << lead << " " << tail;
      const std::string at_bad = " at line 1 column ";
      // Ill-formed after an escape, before one, and cut short by one.
      EXPECT_EQ(outcome("\"" + a + "\\n" + b + "\xC3\x28\""),
                "err invalid unicode code point" + at_bad + std::to_string(lead + tail + 4));
      EXPECT_EQ(outcome("\"" + a + "\xFF\\n" + b + "\""), "err invalid unicode code point" + at_bad + std::to_string(lead + 2));
      EXPECT_EQ(outcome("\"" + a + "\xC3\\n" + b + "\""), "err invalid unicode code point" + at_bad + std::to_string(lead + 2));
      EXPECT_EQ(outcome("\"" + a + "\xE2\x9C\\n" + b + "\""),
                "err invalid unicode code point" + at_bad + std::to_string(lead + 2));
      // A bad escape or the end of the text after the fault wins; a control byte does not.
      EXPECT_EQ(outcome("\"" + a + "\xFF\\n" + b + "\\q\""), "err invalid escape" + at_bad + std::to_string(lead + tail + 6));
      EXPECT_EQ(outcome("\"" + a + "\xFF\\n" + b), "err EOF while parsing a string" + at_bad + std::to_string(lead + tail + 4));
      EXPECT_EQ(outcome("\"" + a + "\xFF\\n" + b + "\t\""),
                "err invalid unicode code point" + at_bad + std::to_string(lead + 2));
      EXPECT_EQ(outcome("\"" + a + "\\n" + b + "\t\""),
                "err control character (\\u0000-\\u001F) found while parsing a string" + at_bad +
                    std::to_string(lead + tail + 4));
      // Cut off by the end of the text after an escape, or inside one.
      EXPECT_EQ(outcome("\"" + a + "\\n" + b), "err EOF while parsing a string" + at_bad + std::to_string(lead + tail + 3));
      EXPECT_EQ(outcome("\"" + a + "\\n" + b + "\\"), "err EOF while parsing a string" + at_bad + std::to_string(lead + tail + 4));
      EXPECT_EQ(outcome("\"" + a + "\\n" + b + "\\u00"), "err EOF while parsing a string" + at_bad + std::to_string(lead + tail + 7));
    }
  }
}

// A long string dense with escapes (the decoding buffer grows several times
// while it is read), then short ones decoded into the same buffer.
TEST(Reader, LongEscapedStringsThenShortOnes) {
  std::string raw, want;
  for (int k = 0; k < 3000; ++k) {
    raw += k % 7 == 0 ? "\\u00e9" : k % 3 == 0 ? "\xE2\x9C\x93\\\"" : "ab\\n";
    want += k % 7 == 0 ? "\xC3\xA9" : k % 3 == 0 ? "\xE2\x9C\x93\"" : "ab\n";
  }
  auto v = json::parse_content("[\"" + raw + "\",\"x\\ty\",\"" + raw + "\",\"\\/\"]");
  ASSERT_TRUE(v) << v.error().message();
  const auto& a = v->as_array();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].as_string(), want);
  EXPECT_EQ(a[1].as_string(), "x\ty");
  EXPECT_EQ(a[2].as_string(), want);
  EXPECT_EQ(a[3].as_string(), "/");
  const std::string text = "\"" + raw + "\" \"a\\nb\"";
  json::Reader r(text);
  std::string_view s;
  ASSERT_TRUE(r.read_string(s));
  EXPECT_EQ(s, want);
  r.skip_ws();
  ASSERT_TRUE(r.read_string(s));
  EXPECT_EQ(s, "a\nb");
}

// The first fault decides: an ill-formed sequence is reported when the string
// ends or meets a control byte, but a bad escape or the end of the text
// after it wins.
TEST(Reader, Utf8FaultAgainstOtherFaults) {
  const SyntaxCase cases[] = {
      {"\"a\xFF" "b\\qc\"", "err invalid escape at line 1 column 6"},
      {"\"a\xFF" "bc", "err EOF while parsing a string at line 1 column 5"},
      {"\"a\xFF" "b\tc\"", "err invalid unicode code point at line 1 column 3"},
      {"\"a\\n\xFF\"", "err invalid unicode code point at line 1 column 5"},
      {"\"a\xC3\\n\"", "err invalid unicode code point at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(Reader, NumberClasses) {
  struct Case {
    const char* text;
    json::Kind kind;
    double f;
  };
  const Case cases[] = {
      {"0", json::Kind::u64, 0},
      {"18446744073709551615", json::Kind::u64, 0},
      {"18446744073709551616", json::Kind::f64, 18446744073709551616.0},
      {"9999999999999999999", json::Kind::u64, 0},
      {"99999999999999999999", json::Kind::f64, 99999999999999999999.0},
      {"-1", json::Kind::i64, 0},
      {"-9223372036854775808", json::Kind::i64, 0},
      {"-9223372036854775809", json::Kind::f64, -9223372036854775809.0},
      {"-0", json::Kind::f64, -0.0},
      {"1.0", json::Kind::f64, 1.0},
      {"1e3", json::Kind::f64, 1000.0},
      {"1E-2", json::Kind::f64, 0.01},
      {"123e-10000000", json::Kind::f64, 0.0},
  };
  for (const auto& c : cases) {
    auto v = json::parse_value(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    if (c.kind == json::Kind::f64) {
      EXPECT_EQ(v->as_f64(), c.f) << c.text;
      EXPECT_EQ(std::signbit(v->as_f64()), std::signbit(c.f)) << c.text;
    }
  }
  EXPECT_EQ(json::parse_value("18446744073709551615")->as_u64(), 18446744073709551615u);
  EXPECT_EQ(json::parse_value("9999999999999999999")->as_u64(), 9999999999999999999u);
  EXPECT_EQ(json::parse_value("-9223372036854775808")->as_i64(), INT64_MIN);
}

std::string nest(int levels, const char* open, const char* close, const char* middle = "") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += middle;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// Integers of every length, gathered eight digits at a time where eight
// bytes are left: whole, at the end of the text, and ended by each byte that
// can follow a number (or fail it), including bytes just past '9' and
// below '0'.
TEST(Reader, IntegersOfEveryLength) {
  const std::string digits = "9876543210123456789012";
  for (std::size_t len = 1; len <= digits.size(); ++len) {
    for (const char* sign : {"", "-"}) {
      const std::string num = sign + digits.substr(0, len);
      for (const std::string after : {"", "]", ",1]", " ]", ".5]", "e1]", ":]", "/]", "a]"}) {
        const std::string text = after.empty() ? num : "[" + num + after;
        auto v = json::parse_content(text);
        const bool good = after != ":]" && after != "/]" && after != "a]";
        ASSERT_EQ(bool(v), good) << text;
        if (!good) continue;
        const auto& n = after.empty() ? *v : v->as_array()[0];
        const bool fraction = after == ".5]" || after == "e1]";
        const double want = std::strtod((num + (fraction ? after.substr(0, 2) : "")).c_str(), nullptr);
        if (!fraction && len <= 19 && *sign == '\0') {
          ASSERT_EQ(n.kind(), json::Kind::u64) << text;
          EXPECT_EQ(n.as_u64(), std::stoull(num)) << text;
        } else if (!fraction && len <= 18 && *sign == '-') {
          ASSERT_EQ(n.kind(), json::Kind::i64) << text;
          EXPECT_EQ(n.as_i64(), std::stoll(num)) << text;
        } else {
          ASSERT_EQ(n.kind(), json::Kind::f64) << text;
          EXPECT_EQ(n.as_f64(), want) << text;
        }
      }
    }
  }
}

TEST(Reader, DepthAllowance) {
  EXPECT_EQ(outcome(nest(127, "[", "]")), "ok");
  EXPECT_EQ(outcome(nest(128, "[", "]")), "err recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(outcome(nest(127, "{\"a\":", "}", "1")), "ok");
  EXPECT_EQ(outcome(nest(128, "{\"a\":", "}", "1")), "err recursion limit exceeded at line 1 column 636");
}

TEST(Reader, SkipAgreesWithParsing) {
  const char* texts[] = {"[1,{\"a\":[true,false,null,\"x\\n\"]},-2.5e3]", "{\"a\":{\"b\":{}}}", "[[],[[]],{}]",
                         "[1,]", "{\"a\":1,}", "{\"a\" 1}", "[1 2]", "{1:2}", "[\"\\q\"]", "[01]", "[-]", "{\"a\":[}"};
  for (const char* t : texts) {
    json::Reader r(t);
    bool skipped = r.skip_value() && r.finish();
    auto parsed = json::parse_content(t);
    EXPECT_EQ(skipped, parsed.has_value()) << t;
    if (!skipped && !parsed) {
      EXPECT_EQ(r.error().message(), parsed.error().message()) << t;
    }
  }
}

TEST(Reader, SkipCountsDepthAndRangeLikeParsing) {
  const std::string texts[] = {nest(127, "[", "]"), nest(128, "[", "]"), nest(5000, "[", "]"),
                               nest(128, "{\"a\":", "}", "1"), "[1e400]", "{\"a\":-1e309}", "[1e-400]"};
  for (const auto& t : texts) {
    json::Reader r(t);
    bool skipped = r.skip_value() && r.finish();
    EXPECT_EQ(skipped ? "ok" : "err " + r.error().message(), outcome(t)) << t.substr(0, 40);
  }
}

// A megabyte of '[' skipped in a thread with a 64 KiB stack, with a depth
// allowance that lets it go all the way down: skipping uses no recursion.
TEST(Reader, MegabyteOfOpenBracketsOnSmallStack) {
  struct Job {
    std::string text;
    std::string message;
    bool closed_ok = false;
  } job;
  job.text = std::string(1 << 20, '[');
  auto run = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    {
      json::Reader r(j->text, 1 << 21);
      r.skip_value();
      j->message = r.error().message();
    }
    std::string closed = std::string(1 << 19, '[') + std::string(1 << 19, ']');
    json::Reader r2(closed, 1 << 21);
    j->closed_ok = r2.skip_value() && r2.finish();
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, run, &job), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.message, "EOF while parsing a list at line 1 column 1048576");
  EXPECT_TRUE(job.closed_ok);
}

TEST(Tree, ContentKeepsOrderAndRepeats) {
  auto c = json::parse_content(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->members().size(), 3u);
  EXPECT_EQ(c->members()[0].key, "b");
  EXPECT_EQ(c->members()[1].key, "a");
  EXPECT_EQ(c->members()[2].value.as_u64(), 3u);
  EXPECT_EQ(c->find("b")->as_u64(), 3u);
}

TEST(Tree, ValueSortsAndLastRepeatWins) {
  auto v = json::parse_value(R"({"b":1,"a":{"z":0,"y":[1]},"b":3,"\u00e9":0,"B":4})");
  ASSERT_TRUE(v);
  std::string keys;
  for (const auto& m : v->members()) keys += m.key + ",";
  EXPECT_EQ(keys, "B,a,b,\xC3\xA9,");
  EXPECT_EQ(v->find("b")->as_u64(), 3u);
  EXPECT_EQ(v->find("a")->members()[0].key, "y");
  EXPECT_EQ(v->find("missing"), nullptr);

  json::Value o = json::Value::object();
  o.set("m", 1);
  o.set("c", "x");
  o.set("m", 2);
  ASSERT_EQ(o.members().size(), 2u);
  EXPECT_EQ(o.members()[0].key, "c");
  EXPECT_EQ(o.find("m")->as_u64(), 2u);
}

TEST(Tree, Conversions) {
  auto c = json::parse_content(R"({"b":[1,-2,3.5,"s",null,true],"a":{},"b":0})");
  ASSERT_TRUE(c);
  json::Value v = json::to_sorted(json::Content(*c));
  EXPECT_EQ(v, *json::parse_value(R"({"a":{},"b":0})"));
  json::Content back = json::to_content(std::move(v));
  EXPECT_EQ(back.members()[0].key, "a");
}

}  // namespace

namespace {

// Trees read one after another on a thread share the stacks their open
// containers wait on: a text that fails halfway, or one far larger than the
// stacks keep, leaves nothing behind for the next.
TEST(Tree, ReadingsOneAfterAnother) {
  EXPECT_FALSE(json::parse_content(R"([1,[2,{"a":[3,"x")"));
  EXPECT_FALSE(json::parse_value(R"({"k":[{"a":1},{"b":)"));
  auto small = json::parse_content(R"([4,{"b":[5,"y"]}])");
  ASSERT_TRUE(small);
  EXPECT_EQ(json::to_json(*small), R"([4,{"b":[5,"y"]}])");
  std::string big = "[";
  for (int i = 0; i < 100000; ++i) big += i ? ",{\"i\":[" + std::to_string(i) + "]}" : "{\"i\":[0]}";
  big += "]";
  for (int round = 0; round < 2; ++round) {
    auto v = json::parse_value(big);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->as_array().size(), 100000u);
    EXPECT_EQ(v->as_array()[99999].find("i")->as_array()[0].as_u64(), 99999u);
  }
  auto again = json::parse_value(R"({"z":1,"a":[true]})");
  ASSERT_TRUE(again);
  EXPECT_EQ(json::to_json(*again), R"({"a":[true],"z":1})");
}

}  // namespace
