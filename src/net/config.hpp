#pragma once
// The network client's configuration, from which the TLS configuration, the
// resolver and the HTTP client are built.
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/pins.hpp"

namespace net {

// Host names compare with their ASCII letters lower-cased; other bytes stay.
std::string ascii_lower(std::string_view s);

// A host name rule. Exact matches the host itself; Suffix matches hosts that
// end in a dot followed by the text (not the text itself).
struct HostRule {
  enum class Kind : std::uint8_t { Exact, Suffix };
  Kind kind = Kind::Exact;
  std::string text;  // lower case

  static HostRule exact(std::string text) { return {Kind::Exact, std::move(text)}; }
  static HostRule suffix(std::string text) { return {Kind::Suffix, std::move(text)}; }

  bool matches(std::string_view host) const;
  static bool any_matches(std::span<const HostRule> rules, std::string_view host);

  bool operator==(const HostRule&) const = default;
};

std::string debug_text(const HostRule& r);

using Der = std::vector<std::uint8_t>;

// Extra trust anchors that apply only to the hosts the rules match.
struct ScopedRoots {
  std::vector<Der> roots;
  std::vector<HostRule> rules;
};

struct NetConfig {
  std::vector<Der> extra_roots;
  std::vector<boost::asio::ip::address> allow_addresses;
  std::vector<ScopedRoots> scoped_roots;
  std::vector<HostRule> trusted_hosts;
  std::optional<std::string> user_agent;
  std::optional<std::string> client_header;
  std::map<std::string, std::vector<boost::asio::ip::tcp::endpoint>> sequence_map;
  std::map<std::string, boost::asio::ip::tcp::endpoint> override_map;
  std::optional<std::map<std::string, boost::asio::ip::tcp::endpoint>> test_map;
  std::optional<PinTable> pins;
  bool allow_private = false;

  static NetConfig make(bool allow_private) {
    NetConfig c;
    c.allow_private = allow_private;
    return c;
  }
  NetConfig with_pins(PinTable table) && {
    pins = std::move(table);
    return std::move(*this);
  }
  NetConfig with_client_header(std::string_view text) && {
    client_header = std::string(text);
    return std::move(*this);
  }
  NetConfig without_pins() && {
    pins.reset();
    return std::move(*this);
  }
};

}  // namespace net
