/*
 * Decides whether a text is an instance name and gives the first broken rule as the reason. Checks
 * on the whole text run first, then the labels are checked from left to right, so the order of the
 * checks is part of the result. Nothing is rewritten: an accepted text is stored as given.
 */
#include "proto/name.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "proto/ip.hpp"
#include "proto/text.hpp"

namespace proto::name {

namespace {

bool is_address(std::string_view s) { return ip::parse_v4(s) || ip::parse_v6(s); }

bool name_char(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The order fixes which fault is reported, and the empty check must come first because front() and
// back() below need a character.
std::expected<void, NameError> check_label(std::string_view label, bool last) {
  using K = NameErrorKind;
  if (label.empty()) return std::unexpected(NameError{K::EmptyLabel});
  if (label.size() > kMaxLabelBytes) return std::unexpected(NameError{K::LabelTooLong});
  for (std::size_t pos = 0; pos < label.size();) {
    // next_scalar moves pos forward, which is what ends the loop. Decoding whole characters lets
    // the error carry the full letter, not one byte of it.
    char32_t c = text::next_scalar(label, pos);
    if (!name_char(c)) return std::unexpected(NameError{K::InvalidChar, c});
  }
  if (label.front() == '-' || label.back() == '-') return std::unexpected(NameError{K::HyphenAtEdge});
  // The size test guards label[2] and label[3]. "ab--cd" is refused, while "a--b" passes because
  // its fourth character is 'b'.
  if (label.size() >= 4 && label[2] == '-' && label[3] == '-' && !label.starts_with("xn--"))
    return std::unexpected(NameError{K::ReservedHyphens});
  // Applies to the last label only: "example.123" is refused, "123.example" is not.
  if (last && all_digits(label)) return std::unexpected(NameError{K::NumericLastLabel});
  return {};
}

}  // namespace

bool is_ip_literal(std::string_view text) {
  if (is_address(text)) return true;
  // The size test keeps front() and back() off an empty text.
  return text.size() > 1 && text.front() == '[' && text.back() == ']' && is_address(text.substr(1, text.size() - 2));
}

std::expected<InstanceName, NameError> parse_instance_name(std::string_view text) {
  using K = NameErrorKind;
  if (text.empty()) return std::unexpected(NameError{K::Empty});
  if (text.size() > kMaxNameBytes) return std::unexpected(NameError{K::TooLong});
  // Must precede the colon check, or "::1" would be reported as a name with a port.
  if (is_ip_literal(text)) return std::unexpected(NameError{K::IpLiteral});
  if (text.find(':') != std::string_view::npos) return std::unexpected(NameError{K::HasPort});
  if (text.back() == '.') return std::unexpected(NameError{K::TrailingDot});
  if (std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    return std::unexpected(NameError{K::Uppercase});

  std::size_t start = 0;
  // Two dots in a row, or one at the start, give an empty label, which check_label refuses.
  for (;;) {
    auto dot = text.find('.', start);
    bool last = dot == std::string_view::npos;
    auto label = text.substr(start, last ? std::string_view::npos : dot - start);
    if (auto ok = check_label(label, last); !ok) return std::unexpected(ok.error());
    if (last) break;
    start = dot + 1;
  }
  return InstanceName(std::string(text));
}

std::string to_string(const NameError& e) {
  switch (e.kind) {
    case NameErrorKind::Empty: return "empty name";
    case NameErrorKind::TooLong: return fmt::format("name longer than {} characters", kMaxNameBytes);
    case NameErrorKind::IpLiteral: return "IP literals are not instance names";
    case NameErrorKind::HasPort: return "a port is not part of an instance name";
    case NameErrorKind::TrailingDot: return "trailing dot";
    case NameErrorKind::Uppercase: return "uppercase letters are not allowed (names are lowercase)";
    case NameErrorKind::EmptyLabel: return "empty label";
    case NameErrorKind::LabelTooLong: return fmt::format("label longer than {} characters", kMaxLabelBytes);
    case NameErrorKind::InvalidChar:
      return fmt::format("invalid character {} (allowed: a-z, 0-9, '-', '.')", text::quote_char(e.ch));
    case NameErrorKind::HyphenAtEdge: return "a label starts or ends with a hyphen";
    case NameErrorKind::ReservedHyphens:
      return "reserved label form: only xn-- A-labels may have '--' at positions 3-4";
    case NameErrorKind::NumericLastLabel: return "the last label is all numeric";
  }
  // Reached only with a value outside the enumeration.
  return {};
}

}  // namespace proto::name
