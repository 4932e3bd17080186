#pragma once
// Sign-up links, invite links, their short form and the brindle:// scheme,
// with the small text rules around them: codes, origins, pins, host keys.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace proto::links {

inline constexpr std::size_t kMaxLinkChars = 512;
inline constexpr std::size_t kPinChars = 43;
inline constexpr std::size_t kMaxFragmentKeyChars = 32;
inline constexpr std::size_t kShortCodeChars = 10;
inline constexpr std::size_t kLongCodeChars = 26;
inline constexpr std::uint16_t kDefaultPort = 443;
inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::string_view kPinMarkerPrefix = "vellum-pin:";

enum class LinkErrorKind {
  NotOurLink,
  NotHttps,
  BadHost,
  BadPort,
  UnknownPath,
  BadFragment,
  BadRegistrationCode,
  BadInviteCode,
  BadPin,
  BadLanHint,
  TooLong,
};

enum class FragmentFault {
  KeyValueExpected,
  BadKey,
  RepeatedKey,
  InviteOnlyPinLan,
};

std::string_view to_string(FragmentFault f);

struct LinkError {
  LinkErrorKind kind;
  std::string host_error = {};                               // BadHost: the name's display text
  FragmentFault fragment = FragmentFault::KeyValueExpected;  // BadFragment: the reason
  bool operator==(const LinkError&) const = default;
};

std::string to_string(const LinkError& e);

// Where a host is and how to trust it.
struct HostRef {
  std::string origin;
  std::string host;
  std::uint16_t port = kDefaultPort;
  std::optional<std::string> pin;
  std::optional<std::string> lan;  // canonical socket address text
  bool operator==(const HostRef&) const = default;
};

struct Signup {
  std::string code;
  std::optional<std::string> invite;
  bool operator==(const Signup&) const = default;
};
struct Invite {
  std::string code;
  bool operator==(const Invite&) const = default;
};
struct Short {
  std::string code;
  bool operator==(const Short&) const = default;
};
using LinkKind = std::variant<Signup, Invite, Short>;

struct ParsedLink {
  HostRef host;
  LinkKind kind;
  bool operator==(const ParsedLink&) const = default;
};

// The keys of a link's fragment, each exactly as written.
struct LinkFragment {
  std::optional<std::string> pin, lan, code, invite;
  bool operator==(const LinkFragment&) const = default;
};

struct Authority {
  std::string host;  // a valid instance name
  std::uint16_t port;
  bool operator==(const Authority&) const = default;
};

std::expected<ParsedLink, LinkError> parse_link(std::string_view text);

std::expected<std::string, LinkError> check_registration_code(std::string_view code);
std::expected<std::string, LinkError> check_invite_code(std::string_view code);

// Crockford base32 as people type it: '-' dropped, letters upper-cased, I and
// L read as 1, O as 0. Anything else outside the alphabet refuses the code.
std::optional<std::string> normalize_code(std::string_view code);

// "https://host", with ":port" unless the port is 443.
std::string origin_for(std::string_view host, std::uint16_t port);

// The origin of a host taken from a parsed URL, its ASCII letters lower-cased.
std::string ascii_lowercase_owned(std::string_view host, std::uint16_t port);

// The host key of a host known only by its pin.
std::string pin_marker(std::string_view pin);

// An origin in canonical form, or a pin marker with a canonical pin.
bool is_origin_or_pin_marker(std::string_view text);

// 43 base64url characters that encode exactly 32 bytes.
bool is_canonical_pin(std::string_view text);

// 43 base64url characters (the last one not checked for canonical form).
bool is_pin_text(std::string_view text);

// 1 to 5 ASCII digits with a value from 1 to 65535; leading zeros allowed.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Pieces of the parser.
std::expected<Authority, LinkError> parse_authority(std::string_view authority);
std::expected<LinkFragment, LinkError> parse_fragment(std::string_view fragment);
std::expected<void, LinkError> check_pin(std::string_view pin);
std::expected<std::string, LinkError> check_lan_hint(std::string_view lan);

}  // namespace proto::links
