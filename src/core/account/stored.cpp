/*
 * Moves a session record between its struct form and the JSON text kept under the profile's
 * `session` entry; writer and reader build the entry name separately, so both must change
 * together.
 */
#include "core/account/stored.hpp"

#include "core/profile/folders.hpp"

namespace core::account {

json::SecretText encode_stored_session(const StoredSession& s) { return json::to_secret_json(s, 128); }

std::expected<void, CoreError> write_stored_session(keystore::SecretStore& store, std::string_view profile_id,
                                                    const StoredSession& s) {
  const json::SecretText text = encode_stored_session(s);
  return profile::keystore_set(store, profile::keystore_name(profile_id, "session"), text.bytes());
}

std::optional<StoredSession> read_stored_session(keystore::SecretStore& store, std::string_view profile_id) {
  auto got = profile::keystore_get(store, profile::keystore_name(profile_id, "session"));
  // `got` has two layers: the outer fails when the read failed, the inner is empty when no entry
  // exists. Both collapse to none.
  if (!got || !*got) return std::nullopt;
  auto rec = json::from_json<StoredSession>((**got).view());
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

bool matches_binding(const StoredSession& s, const profile::Binding& b) noexcept {
  return s.handle == b.handle && s.origin == b.origin && s.instance_id == b.instance_id;
}

}  // namespace core::account
