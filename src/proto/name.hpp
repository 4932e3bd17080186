#pragma once
// Instance names: lower-case DNS host names without port, IP literal or
// trailing dot. A text is accepted unchanged or refused with one reason.
#include <compare>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace proto::name {

inline constexpr std::size_t kMaxNameBytes = 253;
inline constexpr std::size_t kMaxLabelBytes = 63;

enum class NameErrorKind {
  Empty,
  TooLong,
  IpLiteral,
  HasPort,
  TrailingDot,
  Uppercase,
  EmptyLabel,
  LabelTooLong,
  InvalidChar,
  HyphenAtEdge,
  ReservedHyphens,
  NumericLastLabel,
};

struct NameError {
  NameErrorKind kind;
  char32_t ch = 0;  // the offending character of InvalidChar
  bool operator==(const NameError&) const = default;
};

std::string to_string(const NameError& e);

class InstanceName {
 public:
  const std::string& str() const noexcept { return text_; }
  operator std::string_view() const noexcept { return text_; }
  auto operator<=>(const InstanceName&) const = default;

 private:
  friend std::expected<InstanceName, NameError> parse_instance_name(std::string_view text);
  explicit InstanceName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

std::expected<InstanceName, NameError> parse_instance_name(std::string_view text);

// The whole text, or the text between a pair of brackets, is an IPv4 or IPv6
// address.
bool is_ip_literal(std::string_view text);

}  // namespace proto::name
