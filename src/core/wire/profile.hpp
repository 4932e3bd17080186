/*
 * Holds a profile as a plain value that compares member by member and carries the field list the
 * json library uses for its text.
 */
#pragma once
// The account's public profile.
#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace core::wire {

struct Profile {
  std::string handle;
  std::string display_name;
  std::string description_md;
  std::optional<std::string> avatar_sha256;
  std::uint32_t pv = 0;  // profile version
  friend bool operator==(const Profile&, const Profile&) = default;
  // avatar_sha256 has no omit_if_none, so a missing avatar is written as null.
  friend constexpr auto json_record(json::tag<Profile>) {
    return json::record("Profile", json::field("handle", &Profile::handle),
                        json::field("display_name", &Profile::display_name),
                        json::field("description_md", &Profile::description_md),
                        json::field("avatar_sha256", &Profile::avatar_sha256), json::field("pv", &Profile::pv));
  }
};

}  // namespace core::wire
