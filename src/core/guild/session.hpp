#pragma once
// Guild sessions in the credential store: one entry per host and profile,
// "vellum/<profile id>/guild/<host key>". No operation here reports a
// failure: the session is then simply not kept, not found or not deleted.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guild/stored.hpp"
#include "keystore/keystore.hpp"

namespace core::guild {

// The origin after "https://", ASCII capitals lowered, ":" as "-"; none for
// an origin that is not https or holds a "/" after the scheme.
std::optional<std::string> host_key(std::string_view origin);
std::optional<std::string> session_entry_name(std::string_view profile_id, std::string_view origin);

// Whether the entry was written.
bool store_session(keystore::SecretStore& store, std::string_view profile_id, const StoredHostSession& s);
// None for a missing entry, a failed read, a record that does not decode or
// one written for another origin (compared byte for byte).
std::optional<StoredHostSession> load_session(keystore::SecretStore& store, std::string_view profile_id,
                                          std::string_view origin);
void delete_session(keystore::SecretStore& store, std::string_view profile_id, std::string_view origin);
// The records that read, in the store's name order.
std::vector<StoredHostSession> list_stored_sessions(keystore::SecretStore& store, std::string_view profile_id);
// How many entries were removed.
std::size_t delete_stored_sessions(keystore::SecretStore& store, std::string_view profile_id);

}  // namespace core::guild
