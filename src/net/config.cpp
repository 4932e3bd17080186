/*
 * Tests host names against exact and suffix rules, lower-casing the host on each call but relying
 * on the rule's text being lower case already.
 */
#include "net/config.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "proto/text.hpp"

namespace net {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool HostRule::matches(std::string_view raw) const {
  auto host = ascii_lower(raw);
  if (kind == Kind::Exact) return host == text;
  // The size test keeps the index in range and demands something before the dot: for "a.com",
  // "x.a.com" passes, ".a.com" and "xya.com" fail.
  return host.size() > text.size() + 1 && host.ends_with(text) && host[host.size() - text.size() - 1] == '.';
}

bool HostRule::any_matches(std::span<const HostRule> rules, std::string_view host) {
  return std::any_of(rules.begin(), rules.end(), [&](const HostRule& r) { return r.matches(host); });
}

std::string debug_text(const HostRule& r) {
  return fmt::format("{}({})", r.kind == HostRule::Kind::Exact ? "Exact" : "Suffix", proto::text::quote_text(r.text));
}

}  // namespace net
