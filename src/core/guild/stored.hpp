#pragma once
// One guild host's session kept in the credential store as plain JSON text
// (entry `guild/<host>` of the profile). Every buffer that holds its text is
// zeroed over its whole capacity before it is released.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "core/error.hpp"
#include "json/record.hpp"
#include "json/secret.hpp"
#include "json/secret_text.hpp"
#include "keystore/keystore.hpp"

namespace core::guild {

struct StoredHostSession {
  std::uint32_t v = 1;  // written as 1, never compared
  std::string origin;
  std::optional<std::string> pin;  // the host's certificate pin
  base::SecretString guild_session;
  std::int64_t expires_at = 0;  // unix seconds
  std::string user_id;

  friend constexpr auto json_record(json::tag<StoredHostSession>) {
    return json::record("StoredSession", json::field("v", &StoredHostSession::v),
                        json::field("origin", &StoredHostSession::origin), json::field("pin", &StoredHostSession::pin),
                        json::field("guild_session", &StoredHostSession::guild_session),
                        json::field("expires_at", &StoredHostSession::expires_at),
                        json::field("user_id", &StoredHostSession::user_id));
  }
};

// The host part of a host's entry name: the origin without "https://", ASCII
// capitals lowered, each colon a hyphen. None for an origin that is not
// https or that holds a path.
std::optional<std::string> entry_host(std::string_view origin);

// The record's text in a buffer that starts with room for 128 bytes.
json::SecretText encode_stored_session(const StoredHostSession& s);

// Writes the host's entry; `bad_request` for an origin that has no entry.
std::expected<void, CoreError> write_stored_session(keystore::SecretStore& store, std::string_view profile_id,
                                                    const StoredHostSession& s);

// Decodes one entry's value, none when it does not decode; the value is wiped either way.
std::optional<StoredHostSession> parse_guild_session_record(base::SecretBytes value);

// The stored session of the host at `origin`: none without an entry, on a
// failed read, for a value that does not decode and for a record of another origin.
std::optional<StoredHostSession> load_stored_session(keystore::SecretStore& store, std::string_view profile_id,
                                                 std::string_view origin);

// A session that ends sooner than this would lapse before its resume is answered.
inline constexpr std::int64_t kSessionMarginS = 5;

// Whether the session is still worth resuming at `now_unix_secs`: it must
// outlast the next five seconds (a clock before 1970 counts as 0).
bool usable_at(const StoredHostSession& s, std::int64_t now_unix_secs) noexcept;

}  // namespace core::guild
