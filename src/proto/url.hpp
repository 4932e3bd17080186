#pragma once
// URLs as browsers and Node read them (the WHATWG URL parser), so that a link,
// an origin and an outbound address mean the same thing here as in a page.
// A parsed URL is immutable; its text (href) is built once by the parser.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace proto::url {

// Why a text is not a URL. Mistakes that the parser repairs (a backslash for
// a slash, spaces around the text, ...) are not failures and are not reported.
enum class ParseError : std::uint8_t {
  relative_without_base,        // no scheme, and no base that it could be relative to
  missing_host,                 // a special URL, or credentials or a port, without a host
  invalid_port,                 // a port with something other than digits
  port_out_of_range,            // a port above 65535
  unclosed_ipv6,                // "[" without "]"
  invalid_ipv6,
  invalid_ipv4,                 // a host that ends in a number but is not an IPv4 address
  forbidden_host_code_point,    // in an opaque host
  forbidden_domain_code_point,  // in a domain, after IDNA processing
  invalid_domain,               // IDNA processing refused the domain
};
std::string to_string(ParseError e);

enum class HostKind : std::uint8_t { domain, ipv4, ipv6, opaque, empty };

struct Host {
  HostKind kind = HostKind::empty;
  // The host serialised: lower-case ASCII for a domain, dotted decimal for
  // IPv4, the compressed form in brackets for IPv6, the encoded text of an
  // opaque host, "" for an empty one.
  std::string text;
  std::uint32_t ipv4 = 0;                 // kind ipv4
  std::array<std::uint16_t, 8> ipv6{};    // kind ipv6, network order of pieces

  // The name to resolve or to present in TLS: the text, an IPv6 address
  // without its brackets.
  std::string_view bare() const;
  friend bool operator==(const Host&, const Host&) = default;
};

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80,
// "wss" 443, "ftp" 21); none for any other scheme, "file" included.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// A tuple origin (scheme, host, port) or an opaque one, which serialises as
// "null" and equals no other origin.
struct Origin {
  bool opaque = true;
  std::string scheme;
  Host host;
  std::optional<std::uint16_t> port;  // none when it is the scheme's default

  std::string serialize() const;
  friend bool operator==(const Origin& a, const Origin& b) {
    return !a.opaque && !b.opaque && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
  }
};

class Url {
 public:
  // The record.
  std::string_view scheme() const { return scheme_; }  // lower case, without ":"
  bool is_special() const;
  std::string_view username() const { return username_; }  // percent-encoded
  std::string_view password() const { return password_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  const std::optional<Host>& host_record() const { return host_; }
  std::optional<HostKind> host_kind() const;
  // The port written in the URL; none when absent or equal to the scheme's default.
  std::optional<std::uint16_t> port_number() const { return port_; }
  // The port to connect to: the URL's, else the scheme's default (none for
  // a scheme without one).
  std::optional<std::uint16_t> effective_port() const;
  bool has_opaque_path() const { return opaque_path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The serialisations, as the URL interface of a browser gives them.
  const std::string& href() const { return href_; }
  std::string protocol() const;  // scheme ":"
  std::string host() const;      // hostname, and ":" port when there is one
  std::string_view hostname() const;
  std::string port() const;      // "" when none
  std::string_view pathname() const { return path_; }
  std::string search() const;    // "" or "?" query
  std::string hash() const;      // "" or "#" fragment
  Origin origin() const;
  // The path and query as an HTTP request target ("/" for an empty path).
  std::string request_target() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  // Serialised: "/" before each segment, or the opaque path itself.
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// The basic URL parser: `input` as UTF-8 (an ill-formed sequence reads as
// U+FFFD), resolved against `base` when it is relative.
std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

// The host parser on its own: a domain (IDNA processing, IPv4 forms) unless
// `opaque` asks for a non-special URL's opaque host.
std::expected<Host, ParseError> parse_host(std::string_view input, bool opaque = false);

}  // namespace proto::url
