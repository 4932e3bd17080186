// Differential test against Node's URL: a generated corpus (fixed seed) of
// mutated URLs, some relative to a base, parsed here and by one node run.
// The href or the failure must agree, apart from names that libidn2's IDNA2008
// rules refuse where UTS #46 accepts them.
#include <gtest/gtest.h>

#include "platform/testing/peer.hpp"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "json/json.hpp"
#include "proto/url.hpp"

namespace {

namespace fs = std::filesystem;
using proto::url::parse;

const fs::path kScript = fs::path(BRINDLE_SOURCE_DIR) / "tests" / "url_peer" / "parse.js";

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Input {
  std::string text;
  std::optional<std::string> base;
};

// Seeds around what the client meets (origins, websocket URLs, IP literals,
// encoded hosts) and the parser's corners (file, opaque paths, relative forms).
std::vector<Input> corpus(std::size_t count) {
  const char* seeds[] = {
      "https://user:pass@example.org:8443/a/b?q=1&r=2#frag",
      "https://chat.example.org",
      "wss://chat.example.org/guild/v1/gateway",
      "http://127.0.0.1:80/x",
      "https://0x7f.1/",
      "https://[2001:db8::1]:443/p",
      "https://[::ffff:1.2.3.4]/",
      "https://ex%41mple.org/%2e%2E/x",
      "ws://h/a/./b/../c",
      "file:///C:/dir/file.txt",
      "file://host/share/x",
      "foo://opaque.host:99/p?q#f",
      "mailto:someone@example.org",
      "data:text/plain,hello world",
      "blob:https://example.org/uuid",
      "HTTPS://EXAMPLE.ORG/",
      "https://faß.example/",
      "https://例え.テスト/パス",
      "../up/one",
      "//other.example/p",
      "?only=query",
      "#only-fragment",
      "/absolute/path",
      "C|/windows",
  };
  const char* bases[] = {"https://base.example/dir/file?x#y", "file:///C:/base/dir/", "foo://h/p/q", "about:blank"};
  const char* pieces[] = {
      "/", "\\", ":", "@", "?", "#", "[", "]", "%", ".", "..", "-", "_", "~", "!", "$", "&", "'", "(", ")",
      "*", "+", ",", ";", "=", " ", "\t", "\n", "\r", "", "\x01", "\x1f", "\x7f",
      "0", "1", "9", "0x", "00", "255", "256", "4294967295", "65535", "65536", "99999", "x", "A", "Z",
      "%2e", "%2E", "%41", "%00", "%zz", "%ff", "%C3%A9", "::", "::1", "1.2.3", "localhost", "xn--",
      "xn--zca", "\xc3\xa9", "\xc3\x9f", "\xef\xbc\xa5", "\xe3\x80\x82", "\xe2\x80\x8d", "\xe2\x98\x83",
      "\xf0\x9f\x98\x80", "\xc2\xa0", "\xe2\x80\xae", "//", "://", "http:", "file:", "|", "^", "`", "{", "}",
      "<", ">", "\"",
  };
  std::mt19937_64 rng(20261215);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::vector<Input> out;
  out.reserve(count);
  while (out.size() < count) {
    std::string s = seeds[pick(std::size(seeds))];
    const std::size_t edits = 1 + pick(4);
    for (std::size_t e = 0; e < edits; ++e) {
      // Positions at character starts keep the text well-formed UTF-8.
      std::vector<std::size_t> starts;
      for (std::size_t i = 0; i <= s.size(); ++i)
        if (i == s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
      const std::size_t at = starts[pick(starts.size())];
      std::string piece = pieces[pick(std::size(pieces))];
      if (piece.empty()) piece = std::string(1, '\0');  // the "" of the list
      switch (pick(3)) {
        case 0:  // insert
          s.insert(at, piece);
          break;
        case 1: {  // replace one character
          std::size_t end = at;
          if (end < s.size()) {
            ++end;
            while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
          }
          s.replace(at, end - at, piece);
          break;
        }
        default: {  // delete up to three characters
          std::size_t end = at;
          for (std::size_t k = 1 + pick(3); k > 0 && end < s.size(); --k) {
            ++end;
            while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
          }
          s.erase(at, end - at);
        }
      }
    }
    Input in{std::move(s), std::nullopt};
    if (pick(3) == 0) in.base = bases[pick(std::size(bases))];
    out.push_back(std::move(in));
  }
  return out;
}

// Node 20's parser departs from the Standard in ways that the corpus meets,
// each plain from its output:
// - it resolves a relative reference against a base with an opaque path
//   ("../x" against "about:blank"), which the Standard refuses;
// - it keeps a "." or ".." segment after a segment that starts with a dot
//   ("ws://h/.b/./c"), where every conforming href has none;
// - it drops the empty segment that a final ".." leaves in the path of a
//   non-special URL with a host ("foo://h/.." is "foo://h/");
// - it predates the Standard's "%20" for a space that ends an opaque path
//   before a query or fragment ("data:a #b" is "data:a%20#b").
bool has_dot_segment(std::string_view href) {
  const auto start = href.find("://");
  if (start == std::string_view::npos) return false;
  auto path = href.substr(0, href.find_first_of("?#"));
  path = path.substr(std::min(path.size(), path.find('/', start + 3)));
  for (std::size_t i = 0; i < path.size();) {
    const auto end = std::min(path.size(), path.find('/', i + 1));
    const auto seg = path.substr(i + 1, end - i - 1);
    if (seg == "." || seg == "..") return true;
    i = end;
  }
  return false;
}

std::string with_encoded_final_space(std::string s) {
  for (const char* end : {" ?", " #"}) {
    const auto at = s.find(end);
    if (at != std::string::npos) s.replace(at, 1, "%20");
  }
  return s;
}

bool node_available() { return std::system("node --version >/dev/null 2>&1") == 0; }

std::string slurp(FILE* f) {
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}

TEST(UrlNode, AgreesWithNodeOnAGeneratedCorpus) {
  if (!node_available()) {
    BRINDLE_PEER_MISSING("node");
  }
  const auto inputs = corpus(60000);
  const fs::path file = fs::temp_directory_path() / ("brindle-url-corpus-" + std::to_string(::getpid()));
  {
    std::ofstream f(file, std::ios::binary);
    for (const auto& in : inputs) {
      if (in.base) f << "[" << json_string(in.text) << "," << json_string(*in.base) << "]\n";
      else f << json_string(in.text) << "\n";
    }
  }
  const std::string cmd = "node " + kScript.string() + " " + file.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  const std::string answer = slurp(p);
  const int status = ::pclose(p);
  fs::remove(file);
  ASSERT_EQ(status, 0) << "node failed";

  std::istringstream lines(answer);
  std::size_t i = 0, agreed = 0, idna = 0, node_opaque_base = 0, node_dot_segments = 0, node_opaque_space = 0,
              failures = 0;
  for (std::string line; std::getline(lines, line); ++i) {
    ASSERT_LT(i, inputs.size());
    auto v = json::parse_content(line);
    ASSERT_TRUE(v) << line;
    const std::optional<std::string> theirs =
        v->is_string() ? std::optional(std::string(v->as_string())) : std::nullopt;
    const auto& in = inputs[i];
    std::optional<proto::url::Url> base;
    std::optional<std::string> ours;
    std::optional<proto::url::ParseError> error;
    if (in.base) base = *parse(*in.base);
    auto u = parse(in.text, base ? &*base : nullptr);
    if (u) ours = u->href();
    else error = u.error();
    if (ours == theirs) {
      ++agreed;
      continue;
    }
    // The one listed difference of ours: a name that the IDNA step refuses
    // (libidn2's IDNA2008 rules) where Node's UTS #46 processing takes it.
    if (!ours && error == proto::url::ParseError::invalid_domain && theirs) {
      ++idna;
      continue;
    }
    if (!ours && error == proto::url::ParseError::relative_without_base && base && base->has_opaque_path() && theirs) {
      ++node_opaque_base;
      continue;
    }
    if (ours && theirs && has_dot_segment(*theirs) && !has_dot_segment(*ours)) {
      ++node_dot_segments;
      continue;
    }
    if (ours && theirs && !u->is_special() && u->host_record() && u->pathname() == "/") {
      const auto tail = (u->query() ? u->query()->size() + 1 : 0) + (u->fragment() ? u->fragment()->size() + 1 : 0);
      std::string dropped = *ours;
      dropped.erase(dropped.size() - tail - 1, 1);
      if (dropped == *theirs) {
        ++node_dot_segments;
        continue;
      }
    }
    if (ours && theirs && u->has_opaque_path() && with_encoded_final_space(*theirs) == *ours) {
      ++node_opaque_space;
      continue;
    }
    if (++failures <= 40)
      ADD_FAILURE() << "input " << json_string(in.text) << (in.base ? " base " + *in.base : std::string())
                    << ": ours " << (ours ? *ours : "failure: " + proto::url::to_string(*error)) << ", node's "
                    << (theirs ? *theirs : "failure");
  }
  EXPECT_EQ(i, inputs.size());
  EXPECT_EQ(failures, 0u);
  std::cout << inputs.size() << " inputs: " << agreed << " agree, " << idna << " IDNA differences, "
            << node_opaque_base << " relative to an opaque base and " << node_dot_segments
            << " dot segments and " << node_opaque_space << " opaque-path spaces that Node mishandles\n";
}

}  // namespace
