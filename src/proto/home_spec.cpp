/*
 * Reads a one-line home instance spec into checked parts and turns them into the label and host
 * reference the pages use. The parser first collects all key=value parts, then checks host, port,
 * pin and label in that fixed order, so the first failing check decides the error text. The label
 * check needs a host that has already passed its own check. base_url runs the same parser and adds
 * the origin, so both refuse a spec with the same message.
 */
#include "proto/home_spec.hpp"

#include <array>

#include <fmt/format.h>

#include "proto/home_spec_builtin.hpp"
#include "proto/name.hpp"
#include "proto/text.hpp"

namespace proto::home_spec {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::expected<void, std::string> check_host(std::string_view host) {
  auto name = name::parse_instance_name(host);
  if (name) return {};
  using K = name::NameErrorKind;
  switch (name.error().kind) {
    case K::Empty: return fail("empty host");
    case K::TooLong: return fail(fmt::format("host longer than {} characters", name::kMaxNameBytes));
    case K::IpLiteral: return fail("an IP literal is not an instance name");
    case K::HasPort: return fail("put the port in port=, not in host=");
    case K::TrailingDot: return fail("host has a trailing dot");
    case K::Uppercase: return fail("host must be lowercase");
    case K::EmptyLabel: return fail("host has an empty label");
    case K::LabelTooLong: return fail(fmt::format("host has a label longer than {} characters", name::kMaxLabelBytes));
    case K::InvalidChar: return fail("host has the invalid character " + text::quote_char(name.error().ch));
    case K::HyphenAtEdge: return fail("a host label starts or ends with a hyphen");
    case K::ReservedHyphens: return fail("a host label has the reserved form xx--");
    case K::NumericLastLabel: return fail("the last host label is all numeric");
  }
  // Fallback for a kind the switch does not list; each listed kind has already returned.
  return fail("empty host");
}

std::expected<void, std::string> check_pin(std::string_view pin) {
  if (links::is_pin_text(pin)) return {};
  return fail(fmt::format("pin must be {} base64url characters (the SPKI SHA-256 of the host certificate)",
                          links::kPinChars));
}

// Expects a host that is lowercase and not empty: the label is lower-cased before the search but
// the host is not, and an empty host would be found in every label.
std::expected<void, std::string> check_label(std::string_view label, std::string_view host) {
  std::size_t chars = text::scalar_count(label);
  if (chars == 0) return fail("empty label");
  if (chars > kMaxLabelChars) return fail(fmt::format("label longer than {} characters", kMaxLabelChars));
  // The loop has no step of its own; next_scalar moves pos past the character it reads.
  for (std::size_t pos = 0; pos < label.size();) {
    if (text::is_control(text::next_scalar(label, pos))) return fail("label has a control character");
  }
  if (text::to_lower_full(label).find(host) != std::string::npos)
    return fail("label must not contain the host name (the address is never shown)");
  return {};
}

std::expected<HomeSpec, std::string> parse(std::string_view spec) {
  std::string_view text = text::trim(spec);
  if (text.empty()) return fail("empty home instance spec");
  if (text.size() > kMaxSpecBytes) return fail(fmt::format("spec longer than {} bytes", kMaxSpecBytes));

  static constexpr std::array<std::string_view, 4> kKeys = {"host", "port", "pin", "label"};
  // Views into the caller's text, copied only when the result is filled.
  std::array<std::optional<std::string_view>, 4> values;
  std::size_t start = 0;
  for (;;) {
    auto semi = text.find(';', start);
    std::string_view part =
        text::trim(text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (!part.empty()) {
      // Splits at the first '=', so label=a=b gives the value a=b.
      auto eq = part.find('=');
      if (eq == std::string_view::npos) return fail("expected key=value, got " + text::quote_text(part));
      std::string_view key = text::trim(part.substr(0, eq)), value = text::trim(part.substr(eq + 1));
      std::size_t slot = 0;
      while (slot < kKeys.size() && kKeys[slot] != key) ++slot;
      if (slot == kKeys.size()) return fail("unknown key " + text::quote_text(key) + " (host, port, pin, label)");
      if (values[slot]) return fail("repeated key " + text::quote_text(key));
      // An empty value still fills the slot, so "host=" ends as an empty host and not as a missing
      // one.
      values[slot] = value;
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  // The names bind by position and must keep the order of kKeys.
  const auto& [host, port, pin, label] = values;

  if (!host) return fail("missing host=");
  if (auto ok = check_host(*host); !ok) return std::unexpected(ok.error());
  HomeSpec out;
  out.host = std::string(*host);
  if (port) {
    auto p = links::parse_port(*port);
    if (!p) return fail("port must be 1..=65535");
    out.port = *p;
  }
  if (pin) {
    if (auto ok = check_pin(*pin); !ok) return std::unexpected(ok.error());
    out.pin = std::string(*pin);
  }
  if (!label) return fail("missing label= (the name friends see)");
  if (auto ok = check_label(*label, *host); !ok) return std::unexpected(ok.error());
  out.label = std::string(*label);
  return out;
}

std::expected<HomeView, std::string> base_url(std::string_view spec) {
  auto parsed = parse(spec);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Braced initializers run left to right, so origin_for reads the host before the next element
  // moves it away.
  links::HostRef host{links::origin_for(parsed->host, parsed->port), std::move(parsed->host), parsed->port,
                      std::move(parsed->pin), std::nullopt};
  return HomeView{std::move(parsed->label), std::move(host)};
}

// The text is handed out unparsed; blank text has to be told apart before base_url, which refuses
// it with an error.
std::string_view builtin_spec() { return kBuiltinHomeSpec; }

}  // namespace proto::home_spec
