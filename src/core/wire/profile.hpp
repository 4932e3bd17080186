#pragma once
// The account's public profile.
#include <cstdint>
#include <optional>
#include <string>

namespace core::wire {

struct Profile {
  std::string handle;
  std::string display_name;
  std::string description_md;
  std::optional<std::string> avatar_sha256;
  std::uint32_t pv = 0;  // profile version
  friend bool operator==(const Profile&, const Profile&) = default;
};

}  // namespace core::wire
