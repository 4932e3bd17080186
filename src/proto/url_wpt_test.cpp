// The web-platform-tests URL data: every entry of urltestdata.json, and the
// host cases of toascii.json and IdnaTestV2.json, parsed as a browser would.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "json/json.hpp"
#include "proto/url.hpp"
#include "proto/url_wpt_exceptions.hpp"

namespace {

namespace fs = std::filesystem;
using proto::url::parse;

const fs::path kData = fs::path(BRINDLE_SOURCE_DIR) / "tests" / "data" / "wpt-url";

// A few inputs hold lone surrogates, which a browser's URL interface takes as
// U+FFFD before parsing; our JSON reader refuses them, so they are replaced
// in the text first.
std::string usv_text(std::string s) {
  const auto hex_at = [&](std::size_t i) -> int {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    return std::stoi(s.substr(i + 2, 4), nullptr, 16);
  };
  for (std::size_t i = 0; i + 6 <= s.size(); ++i) {
    if (s[i] == '\\' && s[i + 1] == '\\') {
      ++i;
      continue;
    }
    const int v = hex_at(i);
    if (v < 0xD800 || v > 0xDFFF) continue;
    const int next = hex_at(i + 6);
    if (v <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      i += 11;
      continue;
    }
    s.replace(i + 2, 4, "FFFD");
    i += 5;
  }
  return s;
}

json::Content load(const char* name) {
  std::ifstream f(kData / name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  auto doc = json::parse_content(usv_text(ss.str()));
  if (!doc) ADD_FAILURE() << name << ": " << json::to_string(doc.error());
  return doc ? std::move(*doc) : json::Content();
}

std::string text(const json::Content& entry, std::string_view key) {
  const auto* v = entry.find(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

using url_wpt::Exception;

template <std::size_t N>
const Exception* excepted(const Exception (&list)[N], std::string_view input) {
  for (const auto& e : list)
    if (e.input == input) return &e;
  return nullptr;
}

// An exception stands only for a refusal by the IDNA step, with a known reason.
template <class T>
void expect_idna_refusal(const Exception& ex, const std::expected<T, proto::url::ParseError>& u) {
  EXPECT_FALSE(u.has_value()) << ex.input;
  if (!u) {
    EXPECT_EQ(u.error(), proto::url::ParseError::invalid_domain) << ex.input;
  }
  bool known = false;
  for (const auto& [code, meaning] : url_wpt::kReasons) known = known || code == ex.reason;
  EXPECT_TRUE(known) << ex.input << ": " << ex.reason;
}

TEST(UrlWpt, UrlTestData) {
  const auto doc = load("urltestdata.json");
  ASSERT_TRUE(doc.is_array());
  int held = 0, excused = 0;
  for (const auto& entry : doc.as_array()) {
    if (!entry.is_object()) continue;  // a comment
    const std::string input = text(entry, "input");
    const auto* base_v = entry.find("base");
    const bool failure = entry.find("failure") != nullptr;
    std::optional<proto::url::Url> base;
    bool base_failed = false;
    if (base_v && base_v->is_string()) {
      auto b = parse(base_v->as_string());
      if (b) base = std::move(*b);
      else base_failed = true;
    }
    std::string got;
    bool ok = true;
    const auto parsed = parse(input, base ? &*base : nullptr);
    if (base_failed) {
      ok = failure;
      got = "base fails";
    } else {
      const auto& u = parsed;
      if (!u) {
        ok = failure;
        got = "failure: " + proto::url::to_string(u.error());
      } else if (failure) {
        ok = false;
        got = "parsed as " + u->href();
      } else {
        const std::pair<const char*, std::string> parts[] = {
            {"href", u->href()},
            {"origin", u->origin().serialize()},
            {"protocol", u->protocol()},
            {"username", std::string(u->username())},
            {"password", std::string(u->password())},
            {"host", u->host()},
            {"hostname", std::string(u->hostname())},
            {"port", u->port()},
            {"pathname", std::string(u->pathname())},
            {"search", u->search()},
            {"hash", u->hash()},
        };
        for (const auto& [key, value] : parts) {
          if (!entry.find(key)) continue;  // an entry without origin, for instance
          if (value != text(entry, key)) {
            ok = false;
            got += std::string(key) + "=" + value + " (want " + text(entry, key) + ") ";
          }
        }
      }
    }
    const auto* ex = excepted(url_wpt::kUrlExceptions, input);
    if (ok) {
      ++held;
      EXPECT_EQ(ex, nullptr) << "excepted entry now holds: " << input;
    } else if (ex) {
      ++excused;
      expect_idna_refusal(*ex, parsed);
    } else {
      ADD_FAILURE() << "input " << input << " base " << (base_v && base_v->is_string() ? base_v->as_string() : "null")
                    << ": " << got;
    }
  }
  EXPECT_EQ(excused, static_cast<int>(std::size(url_wpt::kUrlExceptions))) << "an exception matches no entry";
  std::cout << "urltestdata: " << held << " hold, " << excused << " excepted\n";
}

// The host cases: the host parser on the input; a null output is a failure.
// (Wrapped in a URL, as a browser test does, an input holding "?" or "/"
// would read as a host followed by a query or a path.)
void run_host_file(const char* name) {
  const auto doc = load(name);
  ASSERT_TRUE(doc.is_array());
  int held = 0, excused = 0;
  for (const auto& entry : doc.as_array()) {
    if (!entry.is_object()) continue;
    const std::string input = text(entry, "input");
    if (input.empty()) continue;  // no URL has an empty special host
    const auto* out = entry.find("output");
    auto h = proto::url::parse_host(input);
    bool ok;
    std::string got;
    if (!out || out->is_null()) {
      ok = !h.has_value();
      if (h) got = "parsed as " + h->text;
    } else {
      ok = h && h->text == out->as_string();
      got = h ? "host " + h->text : "failure: " + proto::url::to_string(h.error());
    }
    const auto* ex = excepted(url_wpt::kHostExceptions, input);
    if (ok) {
      ++held;
      EXPECT_EQ(ex, nullptr) << "excepted host now holds: " << input;
    } else if (ex) {
      ++excused;
      expect_idna_refusal(*ex, h);
    } else {
      ADD_FAILURE() << name << ": input " << input << " want "
                    << (out && out->is_string() ? out->as_string() : "failure") << ", got " << got;
    }
  }
  std::cout << name << ": " << held << " hold, " << excused << " excepted\n";
}

TEST(UrlWpt, ToAscii) { run_host_file("toascii.json"); }
TEST(UrlWpt, IdnaTestV2) { run_host_file("IdnaTestV2.json"); }

}  // namespace

namespace {

// Every listed host exception is still met: the IDNA step refuses it.
TEST(UrlWpt, HostExceptionsAreRefusedByIdna) {
  for (const auto& ex : url_wpt::kHostExceptions) expect_idna_refusal(ex, proto::url::parse_host(ex.input));
}

}  // namespace
