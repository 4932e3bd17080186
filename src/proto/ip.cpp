/*
 * Converts IP addresses and address:port texts to bytes and back. The system's inet_pton decides
 * what is an address, while the IPv6 text is built here by hand. A socket address is parsed into
 * bytes and a number and then printed again, so different spellings of one endpoint come out as
 * the same text.
 */
#include "proto/ip.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace proto::ip {

namespace {

// inet_pton wants a terminated string; longer texts are never addresses and
// an embedded NUL would end the text early.
template <int Family, class Out>
std::optional<Out> pton(std::string_view s) {
  char buf[64];
  // 63 characters is the longest text that leaves room for the terminator.
  if (s.empty() || s.size() >= sizeof buf || s.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  Out out{};
  if (inet_pton(Family, buf, out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so v never passes 655359 and a long digit string cannot wrap.
    if (v > 65535) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

// glibc's reader matches these rules exactly (decimal only, no leading zeros,
// exactly four parts), so it is used as it is.
std::optional<V4> parse_v4(std::string_view s) { return pton<AF_INET, V4>(s); }

std::optional<V6> parse_v6(std::string_view s) { return pton<AF_INET6, V6>(s); }

std::string format_v4(const V4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::string format_v6(const V6& a) {
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);

  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", a[12], a[13], a[14], a[15]);

  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i supplies the last step: a run of 2 at group 2 goes on at group 4.
      i += best_len - 1;
      continue;
    }
    // After "::" no further colon is due, which gives 2001:db8::1 and not 2001:db8:::1.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::optional<std::string> canonical_socket_address(std::string_view s) {
  if (s.starts_with('[')) {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    auto addr = parse_v6(s.substr(1, close - 1));
    auto port = parse_port(s.substr(close + 2));
    if (!addr || !port) return std::nullopt;
    return fmt::format("[{}]:{}", format_v6(*addr), *port);
  }
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // For "::1:80" the first colon leaves an empty address, so IPv6 without brackets is refused.
  auto addr = parse_v4(s.substr(0, colon));
  auto port = parse_port(s.substr(colon + 1));
  if (!addr || !port) return std::nullopt;
  return fmt::format("{}:{}", format_v4(*addr), *port);
}

}  // namespace proto::ip
