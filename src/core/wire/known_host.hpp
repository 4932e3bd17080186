#pragma once
// A guild host the profile has joined, as `guild-hosts.json` lists it: its
// origin and the certificate pin trusted for it (null for WebPKI).
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace core::wire {

struct KnownHost {
  std::string origin;
  std::optional<std::string> pin;
  friend bool operator==(const KnownHost&, const KnownHost&) = default;
  friend constexpr auto json_record(json::tag<KnownHost>) {
    return json::record("KnownHost", json::field("origin", &KnownHost::origin), json::field("pin", &KnownHost::pin));
  }
};

// The file's text: exactly one array of hosts.
inline std::expected<std::vector<KnownHost>, json::Error> known_hosts_from_json(std::string_view text) {
  return json::from_json<std::vector<KnownHost>>(text);
}

// Indented by two spaces, `pin` null when none, no line break at the end; "[]" when empty.
inline std::string known_hosts_to_json(const std::vector<KnownHost>& hosts) { return json::to_json_indented(hosts); }

}  // namespace core::wire
