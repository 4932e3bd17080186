#pragma once
// The account session kept in the credential store as plain JSON text
// (entry `session` of the profile). Every buffer that holds its text is
// zeroed over its whole capacity before it is released.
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
