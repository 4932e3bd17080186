/*
 * Turns version text into three numbers and back, rejecting it at the first piece that breaks the
 * format.
 */
#include "core/update/version.hpp"

#include <fmt/format.h>

namespace core::update::manifest {
namespace {

std::optional<std::uint32_t> parse_piece(std::string_view piece) noexcept {
  // Six digits keep n at 999999 or below, so the sum cannot overflow.
  if (piece.empty() || piece.size() > 6) return std::nullopt;
  if (piece.size() > 1 && piece.front() == '0') return std::nullopt;
  std::uint32_t n = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) noexcept {
  std::uint32_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_piece(text.substr(0, dot));
    if (!n) return std::nullopt;
    parts[i] = *n;
    if (!last) text.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

std::string to_string(const Version& v) { return fmt::format("{}.{}.{}", v.major, v.minor, v.patch); }

}  // namespace core::update::manifest
