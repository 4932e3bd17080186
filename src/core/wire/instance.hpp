#pragma once
// What an instance says of itself: its health answer (/healthz) and, for a
// guild host, its community document with the host's limits.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace core::wire {

// Instances may announce roles this build does not know: they read as Unknown.
enum class HostRole : std::uint8_t { Account, Community, Unknown };
constexpr auto json_enum(json::tag<HostRole>) {
  using enum HostRole;
  return json::enumeration<HostRole>({{Account, "account"}, {Community, "community"}, {Unknown, "unknown"}},
                                     Unknown);
}

// Who may join a host's community. The client never writes one, so the
// catch-all has no text of its own.
enum class CommunityAccess : std::uint8_t { OwnInstance, Allowlist, Open, Unknown };
constexpr auto json_enum(json::tag<CommunityAccess>) {
  using enum CommunityAccess;
  return json::enumeration<CommunityAccess>({{OwnInstance, "own-instance"}, {Allowlist, "allowlist"}, {Open, "open"}},
                                            Unknown);
}

struct Healthz {
  bool ok = false;
  std::string service;
  std::string version;
  std::uint32_t proto = 0;
  std::string name;
  std::vector<HostRole> roles;
  bool test_hooks = false;

  bool has_role(HostRole r) const noexcept {
    for (auto x : roles)
      if (x == r) return true;
    return false;
  }
  friend bool operator==(const Healthz&, const Healthz&) = default;
  friend constexpr auto json_record(json::tag<Healthz>) {
    return json::record("Healthz", json::field("ok", &Healthz::ok), json::field("service", &Healthz::service),
                        json::field("version", &Healthz::version), json::field("proto", &Healthz::proto),
                        json::field("name", &Healthz::name), json::field("roles", &Healthz::roles),
                        json::field("test_hooks", &Healthz::test_hooks));
  }
};

// A guild host's limits, handed to the pages as they are; the core does not enforce them.
struct Limits {
  std::uint32_t max_upload_mb = 0;
  std::uint32_t avatar_mb = 0;
  std::uint32_t message_chars = 0;
  std::uint32_t messages_per_5s = 0;
  friend bool operator==(const Limits&, const Limits&) = default;
  friend constexpr auto json_record(json::tag<Limits>) {
    return json::record("Limits", json::field("max_upload_mb", &Limits::max_upload_mb),
                        json::field("avatar_mb", &Limits::avatar_mb),
                        json::field("message_chars", &Limits::message_chars),
                        json::field("messages_per_5s", &Limits::messages_per_5s));
  }
};

// /.well-known/vellum/community.json. Only `limits` is used, but every other
// member must be there and well-formed for the document to count.
struct CommunityDoc {
  std::uint32_t v = 0;
  std::uint32_t proto = 0;
  std::uint32_t min_client_proto = 0;
  std::string origin;
  std::string name;
  CommunityAccess access = CommunityAccess::Unknown;
  Limits limits;
  std::optional<std::string> transition_key;
  friend bool operator==(const CommunityDoc&, const CommunityDoc&) = default;
  friend constexpr auto json_record(json::tag<CommunityDoc>) {
    using D = CommunityDoc;
    return json::record("CommunityDoc", json::field("v", &D::v), json::field("proto", &D::proto),
                        json::field("min_client_proto", &D::min_client_proto), json::field("origin", &D::origin),
                        json::field("name", &D::name), json::field("access", &D::access),
                        json::field("limits", &D::limits),
                        json::field("transition_key", &D::transition_key, json::defaulted()));
  }
};

}  // namespace core::wire
