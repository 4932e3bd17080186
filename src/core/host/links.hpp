#pragma once
// What a link may claim about a host's certificate, checked before the first
// request to the host it names; and the link parse the pages ask for.
#include "core/error.hpp"
#include "net/pins.hpp"
#include "proto/home_spec.hpp"
#include "proto/links.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace core::host {

using proto::home_spec::HomeSpec;
using proto::links::HostRef;
using proto::links::ParsedLink;

// A link for the home instance takes the home pin when it carries none and
// is refused when it carries another.
std::expected<void, CoreError> check_home_link_pin(HostRef& link, const std::optional<HomeSpec>& home);

// The first-contact pin decision for a link's host: nothing to install, a
// guard that installs the link's pin for this attempt or shares the trial of
// that pin already under way (kept by the caller on success), or a refusal.
std::expected<std::optional<net::PinGuard>, CoreError> check_link_pin(const HostRef& link, const net::PinTable& pins,
                                                                      bool in_use, const std::optional<HomeSpec>& home);

// The `link.parse` operation.
std::expected<proto::links::ParsedLink, CoreError> link_parse(std::string_view text,
                                                              const std::optional<proto::home_spec::HomeSpec>& home);

// A link that names an invite: which host, which code, how the host is to
// be trusted.
struct InviteTarget {
  proto::links::HostRef host;
  std::string code;          // as the link parser gave it
  bool short_form = false;   // the short form of a link
  bool from_signup = false;  // the code came from a sign-up link's invite
  // The host is reached under a pin: the pin table's, else the link's own.
  bool pinned = false;
  friend bool operator==(const InviteTarget&, const InviteTarget&) = default;
};

// The link parse without the home-instance rule, which depends on the pin
// table (the invite operations apply it); `pinned` is whether the link
// carries a pin.
std::expected<InviteTarget, CoreError> parse_for_invite(std::string_view text);

// The short form carries no pin, so it only reaches hosts with a WebPKI
// certificate: its certificate failures ask for the full link.
CoreError short_link_error(const InviteTarget& link, CoreError error);

}  // namespace core::host
