/*
 * Maps the account stream's messages between C++ variants and JSON text. An outgoing frame is
 * built from Auth or Heartbeat and written by encode(); incoming text goes through decode(), which
 * yields one alternative of StreamServerFrame or a json::Error. The json_union functions tie op
 * names to alternatives, and the json_record functions name the members of the frames that carry
 * data, so encode() and decode() hold no code for single frames.
 */
#pragma once
// The account stream's frames: tagged internally, `op` among the variant's
// own members (unlike the gateway, which nests the payload under `d`).
#include <optional>
#include <string>
#include <variant>

#include "base/secret.hpp"
#include "json/tagged.hpp"
#include "core/wire/client.hpp"
#include "json/record.hpp"
#include "json/secret.hpp"
#include "json/secret_text.hpp"

namespace core::wire::stream {

enum class RevokeReason : std::uint8_t { Logout, LogoutAll, PasswordChanged, DeviceReplaced, AccountDisabled, Other };
// Names match by exact text, so "Logout" with a capital reads as Other, like any name outside the
// table. Only unknown names are forgiven: a null or a number as the reason still fails the decode.
constexpr auto json_enum(json::tag<RevokeReason>) {
  using enum RevokeReason;
  return json::enumeration<RevokeReason>({{Logout, "logout"},
                                          {LogoutAll, "logout_all"},
                                          {PasswordChanged, "password_changed"},
                                          {DeviceReplaced, "device_replaced"},
                                          {AccountDisabled, "account_disabled"}},
                                         Other);  // a reason this build does not name
}

// --- written by the client ---
struct Auth {
  base::SecretString token;          // the account session token
  std::optional<ClientInfo> client;  // left out when absent
  friend constexpr auto json_record(json::tag<Auth>) {
    return json::record("Auth", json::field("token", &Auth::token),
                        json::field("client", &Auth::client, json::omit_if_none));
  }
};
struct Heartbeat {};

struct StreamClientFrame : std::variant<Auth, Heartbeat> {
  using variant::variant;
  // Compact, `op` first; the text may hold the token.
  json::SecretText encode() const { return json::to_secret_json(*this); }
};
constexpr auto json_union(json::tag<StreamClientFrame>) {
  // Names pair with the variant's alternatives by position, so a change to the order of the base
  // list must be made here too.
  return json::tagged("op", {"auth", "heartbeat"}).named("StreamClientFrame");
}

// --- read by the client ---
struct Ready {
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct HeartbeatAck {
  friend bool operator==(const HeartbeatAck&, const HeartbeatAck&) = default;
};
struct ProfileUpdated {
  std::string handle;
  friend bool operator==(const ProfileUpdated&, const ProfileUpdated&) = default;
  friend constexpr auto json_record(json::tag<ProfileUpdated>) {
    return json::record("ProfileUpdated", json::field("handle", &ProfileUpdated::handle));
  }
};
struct Revoked {
  // The initialiser serves a Revoked made in code. The record declares no default, so a frame
  // without a reason fails to decode instead of reading as Other.
  RevokeReason reason = RevokeReason::Other;
  friend bool operator==(const Revoked&, const Revoked&) = default;
  friend constexpr auto json_record(json::tag<Revoked>) {
    return json::record("Revoked", json::field("reason", &Revoked::reason));
  }
};
struct ClientTooOld {
  friend bool operator==(const ClientTooOld&, const ClientTooOld&) = default;
};

struct StreamServerFrame : std::variant<Ready, HeartbeatAck, ProfileUpdated, Revoked, ClientTooOld> {
  using variant::variant;
  static std::expected<StreamServerFrame, json::Error> decode(std::string_view text) {
    return json::from_json<StreamServerFrame>(text);
  }
};
constexpr auto json_union(json::tag<StreamServerFrame>) {
  // Paired by position again: "revoked" is index 3, as Revoked is in the base list. An op outside
  // this list fails the decode, unlike an unknown revoke reason.
  return json::tagged("op", {"ready", "heartbeat_ack", "profile_updated", "revoked", "client_too_old"})
      .named("StreamServerFrame");
}

}  // namespace core::wire::stream
