/*
 * Checks JSON output against text made in some other way: by Python's json.dumps, by hand as
 * literals, or by a plain byte-at-a-time escape. The Python comparison goes through files in a
 * temporary directory and needs /usr/bin/python3 on the machine. The string tests compare whole
 * outputs, so a wrong comma or quote near the string shows up too. They run with plain and wiping
 * growth, because the writer makes room differently in each.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "json/tree.hpp"

namespace {

// Values whose compact and indented text must match Python's json.dumps.
const std::vector<std::string> kCorpus = {
    R"(null)",
    R"(true)",
    R"([])",
    R"({})",
    R"([[],{},[{}],{"a":[]}])",
    R"({"b":1,"a":[1,2,{"c":null,"b":false}],"":"empty key"})",
    R"("quote \" backslash \\ slash \/ controls \b\f\n\r\t \u0001\u001f\u007f")",
    R"("caf\u00e9 \u20ac \ud834\udd1e ")",
    "\"raw \xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E\"",
    R"([0,1,-1,18446744073709551615,-9223372036854775808,123456789012345678])",
    R"([1.5,-2.25,0.1,1e16,1e15,123456789.125,1e-5,0.0001,1.0,-0.0,3.14159,2.5e-300,1.7976931348623157e308,5e-324])",
    R"({"nested":{"deeper":{"deepest":[1,[2,[3,[4]]]]}},"list":["a","b"]})",
    R"({"z":1,"y":2,"x":{"b":[true,false],"a":"s"}})",
    R"({"dup":1,"dup":2})",
};

// Binary mode keeps the zero bytes that separate the results, and the rest of the bytes, as they
// were written.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Writer, MatchesPythonDumps) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dir_tpl[] = "/tmp/brindle-json-XXXXXX";
  ASSERT_NE(mkdtemp(dir_tpl), nullptr);
  std::string dir = dir_tpl;
  {
    // The block closes the stream, which flushes the file before Python opens it. One text per
    // line works because newlines inside the texts are escaped.
    std::ofstream corpus(dir + "/corpus.txt", std::ios::binary);
    for (const auto& t : kCorpus) corpus << t << '\n';
  }
  // The options mirror the writer: no spaces in the compact form, other characters left unescaped,
  // keys sorted as in a Value. Each line yields two results, compact and then indented, each ended
  // by a zero byte. A newline couldn't separate them, since indented text contains newlines, while
  // a zero byte is always escaped inside JSON.
  const std::string script = R"PY(
import json, sys
d = sys.argv[1]
with open(d + '/corpus.txt', encoding='utf-8') as f, open(d + '/out.txt', 'w', encoding='utf-8') as o:
    for line in f.read().split('\n')[:-1]:
        v = json.loads(line)
        o.write(json.dumps(v, separators=(',', ':'), ensure_ascii=False, sort_keys=True) + '\x00')
        o.write(json.dumps(v, indent=2, ensure_ascii=False, sort_keys=True) + '\x00')
)PY";
  {
    std::ofstream s(dir + "/dump.py");
    s << script;
  }
  std::string cmd = "/usr/bin/python3 " + dir + "/dump.py " + dir;
  // A script that fails gives a nonzero status, and the test stops before it reads an output file
  // that may be missing or cut short.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string out = read_file(dir + "/out.txt");
  std::vector<std::string> expected;
  std::size_t start = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\0') {
      expected.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  // Two results per text are what make the indexes below valid: text 3 has its compact form at 6
  // and its indented form at 7.
  ASSERT_EQ(expected.size(), kCorpus.size() * 2);
  for (std::size_t i = 0; i < kCorpus.size(); ++i) {
    auto v = json::parse_value(kCorpus[i]);
    ASSERT_TRUE(v) << kCorpus[i] << ": " << v.error().message();
    EXPECT_EQ(json::to_json(*v), expected[2 * i]) << kCorpus[i];
    EXPECT_EQ(json::to_json_indented(*v), expected[2 * i + 1]) << kCorpus[i];
  }
  std::remove((dir + "/corpus.txt").c_str());
  std::remove((dir + "/out.txt").c_str());
  std::remove((dir + "/dump.py").c_str());
  ::rmdir(dir.c_str());
}

// Unlike the sorted Value of the test above, a Content is written with its members in text order
// and with the repeated "b" kept.
TEST(Writer, ContentKeepsTextOrder) {
  auto c = json::parse_content(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(c);
  EXPECT_EQ(json::to_json(*c), R"({"b":1,"a":2,"b":3})");
  EXPECT_EQ(json::to_json_indented(*c), "{\n  \"b\": 1,\n  \"a\": 2,\n  \"b\": 3\n}");
}

// Commas, line breaks and indentation come from the writer's state alone. The empty array must
// stay on one line, the largest unsigned number becomes a quoted string, and NaN, which JSON can't
// express, becomes null.
TEST(Writer, Streaming) {
  std::string out;
  json::Writer w(out, json::Style::indented);
  w.begin_array();
  w.begin_object();
  w.key("origin");
  w.string("https://a.example");
  w.key("pin");
  w.null();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.number(-3);
  w.decimal(18446744073709551615u);
  w.number(std::nan(""));
  w.end_array();
  EXPECT_EQ(out,
            "[\n  {\n    \"origin\": \"https://a.example\",\n    \"pin\": null\n  },\n  [],\n  -3,\n"
            "  \"18446744073709551615\",\n  null\n]");
}

// A filled string reads as the same string written the usual way, wherever
// it stands, with the byte written past it (a terminator) overwritten.
TEST(Writer, FilledStringMatchesString) {
  const std::string big(100000, 'Q');
  struct Case {
    const char* name;
    std::string text;
    json::Style style;
    json::Growth growth;
  };
  // Nineteen characters come before the body, `[1,{"a":"x","body":`. With 15 more and two quotes
  // the text reaches 36, which is the size `string_filled` must end at, whatever capacity the
  // library picks.
  const std::vector<Case> cases = {
      {"empty", "", json::Style::compact, json::Growth::plain},
      {"short", "QUJD", json::Style::compact, json::Growth::plain},
      {"large, regrown", big, json::Style::compact, json::Growth::plain},
      // Grows the text past its room by less than its size again.
      {"regrown by a little", std::string(15, 'Q'), json::Style::compact, json::Growth::plain},
      {"regrown by a little more", std::string(40, 'Q'), json::Style::compact, json::Growth::plain},
      {"large, wiping", big, json::Style::compact, json::Growth::wiping},
      {"indented", "QUJD", json::Style::indented, json::Growth::plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ways make the same calls around the body. The member after it shows that the filled
    // string leaves the comma state and the end of the text right.
    auto write = [&](bool filled) {
      std::string out;
      json::Writer w(out, c.style, c.growth);
      w.begin_array();
      w.number(1);
      w.begin_object();
      w.key("a");
      w.string("x");
      w.key("body");
      if (filled) {
        w.string_filled(c.text.size(), [&](char* at) {
          std::memcpy(at, c.text.data(), c.text.size());
          at[c.text.size()] = '\0';
        });
      } else {
        w.string(c.text);
      }
      w.key("after");
      w.boolean(true);
      w.end_object();
      w.end_array();
      return out;
    };
    const std::string want = write(false);
    EXPECT_EQ(write(true), want);
    // Two equal outputs could both be malformed, so the text is parsed as well.
    EXPECT_TRUE(json::parse_value(want));
  }
}

// The escape of one byte, written out plainly.
std::string escaped_byte(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  if (c < 0x20) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    return buf;
  }
  // Bytes from 0x20 up that have no case above pass unchanged, 0x7f and those from 0x80 included,
  // even where they aren't valid UTF-8.
  return std::string(1, static_cast<char>(c));
}

// Every byte value at every place of texts around a word's length or two,
// alone and beside a second one, escapes as it does byte by byte (long runs
// are scanned a word at a time).
TEST(Writer, EveryByteEscapesAnywhere) {
  for (int c = 0; c < 256; ++c) {
    // Up to 19 bytes gives texts shorter than a word, exactly one or two words, and two words with
    // one to three bytes left over, which the writer pads before it tests them.
    for (std::size_t len = 1; len <= 19; ++len) {
      for (std::size_t at = 0; at < len; ++at) {
        for (const bool twice : {false, true}) {
          std::string text(len, 'a');
          text[at] = static_cast<char>(c);
          // Nine places on is always in a later word: 3 and 12 fall in words 0 and 1. So the scan
          // has to resume correctly after the first escape.
          if (twice && at + 9 < len) text[at + 9] = '"';
          std::string want = "\"";
          for (const char ch : text) want += escaped_byte(static_cast<unsigned char>(ch));
          want += '"';
          // A wiping writer counts the escaped length and makes room beforehand, a plain one lets
          // the string grow. The text must not depend on it.
          for (const auto growth : {json::Growth::plain, json::Growth::wiping}) {
            std::string out;
            json::Writer w(out, json::Style::compact, growth);
            w.string(text);
            ASSERT_EQ(out, want) << "byte " << c << " at " << at << " of " << len;
          }
        }
      }
    }
  }
}

}  // namespace
