#pragma once
// Program version numbers: three dot-separated pieces of 1 to 6 ASCII digits.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::update::manifest {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  friend auto operator<=>(const Version&, const Version&) = default;
};

// None when the text is not exactly "major.minor.patch"; nothing is trimmed,
// and a piece of two or more digits may not begin with 0.
std::optional<Version> parse_version(std::string_view text) noexcept;

// "major.minor.patch"
std::string to_string(const Version& v);

}  // namespace core::update::manifest
