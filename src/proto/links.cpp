/*
 * Turns link text into a checked host plus a signup, invite or short code, and holds the smaller
 * checks and formats this needs. parse_link trims and limits the text, rewrites the app scheme to
 * https, and hands over to the full or the short form. Both forms check the authority before the
 * code; the full form also splits the fragment and checks its pin and LAN hint in between. The
 * first failing check ends the work and gives the error. Codes and LAN hints come back in
 * normalized form, not as typed.
 */
#include "proto/links.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "proto/ip.hpp"
#include "proto/name.hpp"
#include "proto/text.hpp"

namespace proto::links {

namespace {

using K = LinkErrorKind;

std::unexpected<LinkError> fail(LinkErrorKind k) { return std::unexpected(LinkError{k}); }

std::unexpected<LinkError> fail(FragmentFault f) { return std::unexpected(LinkError{K::BadFragment, {}, f}); }

bool base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool key_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The prefix must already be lowercase, since only s is folded.
bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

// Unknown fragment keys are remembered so that a repeat is still refused.
bool key_seen(const std::vector<std::string_view>& seen, std::string_view key) {
  return std::any_of(seen.begin(), seen.end(), [&](std::string_view k) { return k == key; });
}

// Length is tested after normalization, so hyphens do not count. The caller picks the error, and
// allow_long admits the second length, used for registration codes only.
std::expected<std::string, LinkError> check_code(std::string_view code, LinkErrorKind error, bool allow_long) {
  auto n = normalize_code(code);
  if (!n || !(n->size() == kShortCodeChars || (allow_long && n->size() == kLongCodeChars))) return fail(error);
  return std::move(*n);
}

std::expected<ParsedLink, LinkError> parse_full(std::string_view rest) {
  auto hash = rest.find('#');
  std::string_view before = rest.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : rest.substr(hash + 1);
  // Only the part before '#' is searched, so a '?' inside a fragment value is not refused here.
  if (before.find('?') != std::string_view::npos) return fail(K::UnknownPath);
  auto slash = before.find('/');
  if (slash == std::string_view::npos) return fail(K::UnknownPath);
  std::string_view path = before.substr(slash + 1);

  auto auth = parse_authority(before.substr(0, slash));
  if (!auth) return std::unexpected(auth.error());
  auto frag = parse_fragment(fragment);
  if (!frag) return std::unexpected(frag.error());
  // Pin and LAN hint are checked before the path is looked at, so a bad pin is reported even on an
  // unknown path.
  if (frag->pin) {
    if (auto ok = check_pin(*frag->pin); !ok) return std::unexpected(ok.error());
  }
  std::optional<std::string> lan;
  if (frag->lan) {
    auto hint = check_lan_hint(*frag->lan);
    if (!hint) return std::unexpected(hint.error());
    lan = std::move(*hint);
  }

  // The origin is built from auth->host before the next element moves it; braced initializers run
  // in order.
  HostRef host{origin_for(auth->host, auth->port), std::move(auth->host), auth->port, frag->pin, std::move(lan)};
  if (path == "signup") {
    if (!frag->code) return fail(K::BadRegistrationCode);
    auto code = check_registration_code(*frag->code);
    if (!code) return std::unexpected(code.error());
    std::optional<std::string> invite;
    if (frag->invite) {
      auto inv = check_invite_code(*frag->invite);
      if (!inv) return std::unexpected(inv.error());
      invite = std::move(*inv);
    }
    return ParsedLink{std::move(host), Signup{std::move(*code), std::move(invite)}};
  }
  if (path.starts_with("i/")) {
    // The invite code is in the path here, so the fragment may not bring a second one or a
    // registration code. Unknown keys were already dropped and do not matter.
    if (frag->code || frag->invite) return fail(FragmentFault::InviteOnlyPinLan);
    auto code = check_invite_code(path.substr(2));
    if (!code) return std::unexpected(code.error());
    return ParsedLink{std::move(host), Invite{std::move(*code)}};
  }
  return fail(K::UnknownPath);
}

// Reads host/CODE, with an optional port after the host. This form has no fragment, so the host
// reference gets neither pin nor LAN hint.
std::expected<ParsedLink, LinkError> parse_short(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail(K::NotOurLink);
  std::string_view rest = text.substr(slash + 1);
  if (rest.find_first_of("/#") != std::string_view::npos) return fail(K::NotOurLink);
  auto auth = parse_authority(text.substr(0, slash));
  if (!auth) return std::unexpected(auth.error());
  auto code = check_invite_code(rest);
  if (!code) return std::unexpected(code.error());
  HostRef host{origin_for(auth->host, auth->port), std::move(auth->host), auth->port, std::nullopt, std::nullopt};
  return ParsedLink{std::move(host), Short{std::move(*code)}};
}

}  // namespace

std::expected<ParsedLink, LinkError> parse_link(std::string_view input) {
  std::string_view text = text::trim(input);
  if (text.empty()) return fail(K::NotOurLink);
  // The limit counts characters, not bytes. Rewriting the scheme below shortens the text, so the
  // second pass cannot newly exceed it.
  if (text::scalar_count(text) > kMaxLinkChars) return fail(K::TooLong);

  if (starts_with_ascii_nocase(text, "brindle://")) {
    std::string_view rest = text.substr(10);
    std::string https = "https://";
    // A shell or browser may have escaped the fragment marker.
    auto at = rest.find('#') == std::string_view::npos ? rest.find("%23") : std::string_view::npos;
    if (at != std::string_view::npos) {
      // Only the first "%23" is replaced, and + 3 skips its length: signup%23code=X becomes
      // signup#code=X.
      https.append(rest.substr(0, at)).append("#").append(rest.substr(at + 3));
    } else {
      https.append(rest);
    }
    return parse_link(https);
  }
  if (text.starts_with("https://")) return parse_full(text.substr(8));
  // Comes after the https test, so a text with another scheme, or with HTTPS in capitals, gets
  // this error and not one meant for short links.
  if (text.find("://") != std::string_view::npos) return fail(K::NotHttps);
  return parse_short(text);
}

std::expected<Authority, LinkError> parse_authority(std::string_view authority) {
  std::string_view host = authority;
  std::uint16_t port = kDefaultPort;
  // The last colon marks the port, so [::1] gives the port text "1]" and is refused as a bad port
  // before the host is read.
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    auto p = parse_port(authority.substr(colon + 1));
    if (!p) return fail(K::BadPort);
    port = *p;
    host = authority.substr(0, colon);
  }
  auto name = name::parse_instance_name(host);
  if (!name) return std::unexpected(LinkError{K::BadHost, name::to_string(name.error())});
  return Authority{name->str(), port};
}

// Splits key=value parts at '&' and tests only the keys, leaving the values to the caller. Empty
// text is fine, but an empty part, as after a trailing '&', is an error.
std::expected<LinkFragment, LinkError> parse_fragment(std::string_view fragment) {
  LinkFragment out;
  if (fragment.empty()) return out;
  std::vector<std::string_view> unknown;
  std::size_t start = 0;
  for (;;) {
    auto amp = fragment.find('&', start);
    std::string_view part = fragment.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) return fail(FragmentFault::KeyValueExpected);
    std::string_view key = part.substr(0, eq), value = part.substr(eq + 1);
    if (key.empty() || key.size() > kMaxFragmentKeyChars || !std::all_of(key.begin(), key.end(), key_char))
      return fail(FragmentFault::BadKey);

    // Points at the result field of a known key; nullptr marks an unknown one, which is checked
    // for repeats and then left out of the result.
    std::optional<std::string>* slot = key == "pin"      ? &out.pin
                                       : key == "lan"    ? &out.lan
                                       : key == "code"   ? &out.code
                                       : key == "invite" ? &out.invite
                                                         : nullptr;
    if (slot) {
      // An empty value also fills the optional, so pin=&pin=x is a repeat.
      if (*slot) return fail(FragmentFault::RepeatedKey);
      *slot = std::string(value);
    } else {
      if (key_seen(unknown, key)) return fail(FragmentFault::RepeatedKey);
      unknown.push_back(key);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::expected<void, LinkError> check_pin(std::string_view pin) {
  if (!is_pin_text(pin)) return fail(K::BadPin);
  return {};
}

std::expected<std::string, LinkError> check_lan_hint(std::string_view lan) {
  auto canonical = ip::canonical_socket_address(lan);
  if (!canonical) return fail(K::BadLanHint);
  return std::move(*canonical);
}

std::optional<std::string> normalize_code(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  for (char c : code) {
    if (c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    // Bytes of non-ASCII characters and punctuation are never in the alphabet.
    if (kCodeAlphabet.find(c) == std::string_view::npos) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::expected<std::string, LinkError> check_registration_code(std::string_view code) {
  return check_code(code, K::BadRegistrationCode, true);
}

std::expected<std::string, LinkError> check_invite_code(std::string_view code) {
  return check_code(code, K::BadInviteCode, false);
}

std::string origin_for(std::string_view host, std::uint16_t port) {
  // Leaving out the default port gives each host and port one spelling, which
  // is_origin_or_pin_marker relies on.
  if (port == kDefaultPort) return fmt::format("https://{}", host);
  return fmt::format("https://{}:{}", host, port);
}

// Gives an origin, not the bare host; only A to Z are folded and the host is not checked.
std::string ascii_lowercase_owned(std::string_view host, std::uint16_t port) {
  std::string lower(host);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return origin_for(lower, port);
}

std::string pin_marker(std::string_view pin) { return fmt::format("{}{}", kPinMarkerPrefix, pin); }

bool is_pin_text(std::string_view text) {
  return text.size() == kPinChars && std::all_of(text.begin(), text.end(), base64url_char);
}

// The listed characters are those whose 6-bit value is a multiple of 4: A is 0, E is 4, 8 is 60.
// is_pin_text runs first, so back() is not called on empty text.
bool is_canonical_pin(std::string_view text) {
  // 43 characters carry 258 bits; the last two must be zero for 32 bytes.
  return is_pin_text(text) && std::string_view("048AEIMQUYcgkosw").find(text.back()) != std::string_view::npos;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits keep v at 99999 or less. Leading zeros count toward the five, so 08443 is 8443 but
  // 080808 is refused.
  if (text.empty() || text.size() > 5 || !all_digits(text)) return std::nullopt;
  unsigned v = 0;
  for (char c : text) v = v * 10 + static_cast<unsigned>(c - '0');
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

bool is_origin_or_pin_marker(std::string_view text) {
  if (text.size() > 10 && text.starts_with(kPinMarkerPrefix)) return is_canonical_pin(text.substr(kPinMarkerPrefix.size()));
  if (!text.starts_with("https://")) return false;
  std::string_view rest = text.substr(8), host = rest;
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = rest.substr(colon + 1);
    host = rest.substr(0, colon);
    // parse_port would accept 08443, but origin_for never writes a port that way.
    if (port.starts_with('0')) return false;
    auto p = parse_port(port);
    // origin_for leaves the default port out, so text that names it is not in canonical form.
    if (!p || *p == kDefaultPort) return false;
  }
  return name::parse_instance_name(host).has_value();
}

std::string_view to_string(FragmentFault f) {
  // A value outside these cases falls through to the empty result.
  switch (f) {
    case FragmentFault::KeyValueExpected: return "key=value expected";
    case FragmentFault::BadKey: return "bad key";
    case FragmentFault::RepeatedKey: return "repeated key";
    case FragmentFault::InviteOnlyPinLan: return "an invite link carries only pin and lan";
  }
  return {};
}

std::string to_string(const LinkError& e) {
  switch (e.kind) {
    case K::NotOurLink: return "not a vellum link";
    case K::NotHttps: return "only https links are accepted";
    case K::BadHost: return "bad host: " + e.host_error;
    case K::BadPort: return "bad port";
    case K::UnknownPath: return "unknown link path";
    case K::BadFragment: return fmt::format("bad fragment: {}", to_string(e.fragment));
    case K::BadRegistrationCode: return "bad registration code";
    case K::BadInviteCode: return "bad invite code";
    case K::BadPin: return "bad pin";
    case K::BadLanHint: return "bad LAN hint";
    case K::TooLong: return "link too long";
  }
  return {};
}

}  // namespace proto::links
