/*
 * Decides whether the certificate pin a link carries may be used for the host it names, and turns
 * link text into parsed values. link_parse parses and then applies check_home_link_pin, which can
 * write the home pin into the parsed host; parse_for_invite leaves that step out. check_link_pin
 * reads the pin table and answers an empty success, a guard or a refusal. short_link_error works
 * at the other end, rewriting an error that has already come back.
 */
#include "core/host/links.hpp"

#include <type_traits>
#include <variant>

namespace core::host {

namespace {

std::string home_origin(const HomeSpec& home) { return proto::links::origin_for(home.host, home.port); }

CoreError pin_mismatch(std::string detail) { return CoreError::make(CoreErrorCode::PinMismatch, std::move(detail)); }

}  // namespace

std::expected<void, CoreError> check_home_link_pin(HostRef& link, const std::optional<HomeSpec>& home) {
  // The origin includes the port, so with a home on port 443 a link to port 8443 of the same host
  // is left as it is.
  if (!home || link.origin != home_origin(*home) || !home->pin) return {};
  if (!link.pin) {
    link.pin = home->pin;
    return {};
  }
  if (!net::pins_equal(*link.pin, *home->pin))
    return std::unexpected(pin_mismatch("a link for the home instance with a pin that is not the home pin"));
  return {};
}

std::expected<std::optional<net::PinGuard>, CoreError> check_link_pin(const HostRef& link, const net::PinTable& pins,
                                                                      bool in_use, const std::optional<HomeSpec>& home) {
  // A success holding an empty optional: the attempt may go on, and there is no guard to keep.
  std::expected<std::optional<net::PinGuard>, CoreError> none{std::in_place};
  if (!link.pin) return none;
  // The pin is looked at again when a trial of it ends between the look and the join.
  for (;;) {
    const auto known = pins.get(link.host);
    if (!known) break;
    if (!net::pins_equal(*known, *link.pin))
      return std::unexpected(pin_mismatch("the link's pin differs from the known one"));
    // Another attempt has this pin on trial: share it, so that its failure
    // does not pull the pin from under this one.
    auto share = net::PinGuard::join(pins, link.host, *link.pin);
    if (share) {
      std::expected<std::optional<net::PinGuard>, CoreError> guard{std::in_place};
      guard->emplace(std::move(*share));
      return guard;
    }
    // Settled ends the search, as the equal pin is in the table and not on trial. Another miss
    // reads the table again, where the pin may be gone by then.
    if (share.error() == net::PinGuard::Miss::Settled) return none;
  }
  if (!in_use) {
    std::expected<std::optional<net::PinGuard>, CoreError> guard{std::in_place};
    guard->emplace(pins, link.host, *link.pin);
    return guard;
  }
  // check_home_link_pin copies the home pin into a home link that has none. Without this exception
  // such a link would be refused once the home host is in use with no pin in the table.
  if (home && home_origin(*home) == link.origin && home->pin && net::pins_equal(*home->pin, *link.pin)) return none;
  return std::unexpected(pin_mismatch("this host is already used without a pin (WebPKI): the link's pin is refused"));
}

CoreError short_link_error(const InviteTarget& link, CoreError error) {
  const bool untrusted = error.code == CoreErrorCode::TlsUntrusted;
  // With a pinned link the mismatch passes through unchanged, while TlsUntrusted is rewritten for
  // a short link whether pinned or not.
  const bool unpinned_mismatch = error.code == CoreErrorCode::PinMismatch && !link.pinned;
  if (link.short_form && (untrusted || unpinned_mismatch))
    return CoreError::make(CoreErrorCode::NeedsFullLink, "the short form needs a WebPKI host");
  return error;
}


std::expected<proto::links::ParsedLink, CoreError> link_parse(std::string_view text,
                                                              const std::optional<proto::home_spec::HomeSpec>& home) {
  auto parsed = proto::links::parse_link(text);
  if (!parsed) return std::unexpected(CoreError::make(CoreErrorCode::LinkInvalid, proto::links::to_string(parsed.error())));
  if (auto ok = host::check_home_link_pin(parsed->host, home); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*parsed);
}


std::expected<InviteTarget, CoreError> parse_for_invite(std::string_view text) {
  auto parsed = proto::links::parse_link(text);
  if (!parsed) return std::unexpected(CoreError::make(CoreErrorCode::LinkInvalid, proto::links::to_string(parsed.error())));
  InviteTarget out;
  if (const auto* inv = std::get_if<proto::links::Invite>(&parsed->kind)) {
    out.code = inv->code;
  } else if (const auto* s = std::get_if<proto::links::Short>(&parsed->kind)) {
    out.code = s->code;
    out.short_form = true;
  } else {
    const auto& signup = std::get<proto::links::Signup>(parsed->kind);
    if (!signup.invite)
      return std::unexpected(
          CoreError::make(CoreErrorCode::NeedsSignup, "a sign-up link without an invite joins no server"));
    out.code = *signup.invite;
    out.from_signup = true;
  }
  // Has to be read before the next line moves the host away.
  out.pinned = parsed->host.pin.has_value();
  out.host = std::move(parsed->host);
  return out;
}

}  // namespace core::host
