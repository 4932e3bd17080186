#include "core/relay/http_head.hpp"

#include <array>
#include <cstring>

#include "proto/text.hpp"

namespace core::relay {

namespace {

constexpr std::string_view kCrlf = "\r\n";

// The token characters as a table: one look-up a byte.
constexpr auto kTchars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool is_tchar(unsigned char c) { return kTchars[c]; }

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (const unsigned char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// Eight bytes at a time: whether any byte is below `n` (at most 0x80), and
// whether any is DEL. Exact as yes-or-no answers, which is all asked here.
constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
constexpr bool any_below(std::uint64_t x, std::uint8_t n) { return ((x - kOnes * n) & ~x & kHighs) != 0; }
constexpr bool any_del(std::uint64_t x) {
  const std::uint64_t v = x ^ (kOnes * 0x7f);
  return ((v - kOnes) & ~v & kHighs) != 0;
}
std::uint64_t load8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// Visible ASCII and bytes above it: no space, no control byte.
bool is_target(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    const auto x = load8(s.data() + i);
    if (any_below(x, 0x21) || any_del(x)) return false;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// A header value or reason phrase: tab, space, visible ASCII, obs-text.
bool is_field_text(std::string_view s) {
  std::size_t i = 0;
  // Eight bytes with no control byte at all pass at once; a tab among them
  // sends them to the byte-by-byte check below.
  while (i + 8 <= s.size()) {
    const auto x = load8(s.data() + i);
    if (any_below(x, 0x20) || any_del(x)) break;
    i += 8;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_version(std::string_view v) { return v == "HTTP/1.1" || v == "HTTP/1.0"; }

// The next line without its CRLF; none when no CRLF follows.
std::optional<std::string_view> next_line(std::string_view& rest) {
  const auto at = rest.find(kCrlf);
  if (at == std::string_view::npos) return std::nullopt;
  const auto line = rest.substr(0, at);
  rest.remove_prefix(at + kCrlf.size());
  return line;
}

// The header lines up to and including the blank one.
std::optional<RawHeaders> parse_fields(std::string_view& rest) {
  RawHeaders out;
  out.reserve(16);  // a browser's usual request, without regrowing
  for (;;) {
    auto line = next_line(rest);
    if (!line) return std::nullopt;
    if (line->empty()) return out;
    if (out.size() == kMaxHeaders) return std::nullopt;
    const auto colon = line->find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // A name followed by blanks, or a folded line, is refused.
    const auto name = line->substr(0, colon);
    const auto value = line->substr(colon + 1);
    if (!is_token(name) || !is_field_text(value)) return std::nullopt;
    out.push_back(RawHeader{name, trim_blanks(value)});
  }
}

}  // namespace

std::optional<RequestHead> parse_request_head(std::string_view head) {
  std::string_view rest = head;
  auto line = next_line(rest);
  if (!line) return std::nullopt;
  const auto sp1 = line->find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  const auto sp2 = line->find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  const auto method = line->substr(0, sp1);
  const auto path = line->substr(sp1 + 1, sp2 - sp1 - 1);
  const auto version = line->substr(sp2 + 1);
  if (!is_token(method) || !is_target(path) || !is_version(version)) return std::nullopt;
  auto fields = parse_fields(rest);
  // Exactly one head: nothing may follow its blank line.
  if (!fields || !rest.empty()) return std::nullopt;
  return RequestHead{method, path, std::move(*fields)};
}

std::optional<ResponseHead> parse_response_head(std::string_view data) {
  std::string_view rest = data;
  auto line = next_line(rest);
  if (!line || line->size() < 12) return std::nullopt;
  // "HTTP/1.1 200", then a space and the reason (possibly empty), or nothing.
  if (!is_version(line->substr(0, 8)) || (*line)[8] != ' ') return std::nullopt;
  const auto code = line->substr(9, 3);
  for (const char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const auto after = line->substr(12);
  if (!after.empty() && (after.front() != ' ' || !is_field_text(after))) return std::nullopt;
  auto fields = parse_fields(rest);
  if (!fields) return std::nullopt;
  const auto status = static_cast<std::uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
  return ResponseHead{status, std::move(*fields), data.size() - rest.size()};
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (proto::text::is_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) proto::text::append_utf8(out, proto::text::next_scalar(bytes, pos));
  return out;
}

}  // namespace core::relay
