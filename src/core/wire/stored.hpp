#pragma once
// Sessions kept in the credential store as plain JSON text: the account
// session (entry `session` of the profile) and one guild host's session
// (entry `guild/<host>`). Every buffer that holds their text is zeroed over
// its whole capacity before it is released.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/error.hpp"
#include "core/profile/records.hpp"
#include "json/record.hpp"
#include "json/secret.hpp"
#include "json/secret_text.hpp"
#include "keystore/keystore.hpp"

namespace core::account {

struct StoredSession {
  base::SecretString token;  // the bearer token of the account session
  std::string account_id;
  std::string handle;
  std::uint32_t device_id = 0;
  std::string instance_id;
  std::string origin;  // the account instance that completed the login

  friend constexpr auto json_record(json::tag<StoredSession>) {
    return json::record("StoredSession", json::field("token", &StoredSession::token),
                        json::field("account_id", &StoredSession::account_id),
                        json::field("handle", &StoredSession::handle),
                        json::field("device_id", &StoredSession::device_id),
                        json::field("instance_id", &StoredSession::instance_id),
                        json::field("origin", &StoredSession::origin));
  }
};

// The record's text in a buffer that starts with room for 128 bytes.
json::SecretText encode_stored_session(const StoredSession& s);

// Replaces the profile's entry `session`; a failed write is `internal` with
// the credential store's text.
std::expected<void, CoreError> write_stored_session(keystore::SecretStore& store, std::string_view profile_id,
                                                    const StoredSession& s);

// The profile's entry `session`, or none when it is missing, cannot be read
// or does not decode.
std::optional<StoredSession> read_stored_session(keystore::SecretStore& store, std::string_view profile_id);

// Whether the record belongs to the profile's account: handle, origin and
// instance byte for byte (letter case counts); account and device ids play no part.
bool matches_binding(const StoredSession& s, const profile::Binding& b) noexcept;

}  // namespace core::account

namespace core::guild {

struct StoredSession {
  std::uint32_t v = 1;  // written as 1, never compared
  std::string origin;
  std::optional<std::string> pin;  // the host's certificate pin
  base::SecretString guild_session;
  std::int64_t expires_at = 0;  // unix seconds
  std::string user_id;

  friend constexpr auto json_record(json::tag<StoredSession>) {
    return json::record("StoredSession", json::field("v", &StoredSession::v),
                        json::field("origin", &StoredSession::origin), json::field("pin", &StoredSession::pin),
                        json::field("guild_session", &StoredSession::guild_session),
                        json::field("expires_at", &StoredSession::expires_at),
                        json::field("user_id", &StoredSession::user_id));
  }
};

// The host part of a host's entry name: the origin without "https://", ASCII
// capitals lowered, each colon a hyphen. None for an origin that is not
// https or that holds a path.
std::optional<std::string> entry_host(std::string_view origin);

// The record's text in a buffer that starts with room for 128 bytes.
json::SecretText encode_stored_session(const StoredSession& s);

// Writes the host's entry; `bad_request` for an origin that has no entry.
std::expected<void, CoreError> write_stored_session(keystore::SecretStore& store, std::string_view profile_id,
                                                    const StoredSession& s);

// Decodes one entry's value, none when it does not decode; the value is wiped either way.
std::optional<StoredSession> parse_guild_session_record(base::SecretBytes value);

// The stored session of the host at `origin`: none without an entry, on a
// failed read, for a value that does not decode and for a record of another origin.
std::optional<StoredSession> load_stored_session(keystore::SecretStore& store, std::string_view profile_id,
                                                 std::string_view origin);

// Whether the session is still worth resuming at `now_unix_secs`: it must
// outlast the next five seconds (a clock before 1970 counts as 0).
bool usable_at(const StoredSession& s, std::int64_t now_unix_secs) noexcept;

}  // namespace core::guild
