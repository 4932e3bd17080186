/*
 * Names, writes, reads and removes one profile's guild sessions in the credential store. Work on a
 * single host is passed to the functions of stored.hpp, while listing and bulk removal go by the
 * name prefix that the profile's entries share. No state is kept between calls.
 */
#include "core/guild/session.hpp"

#include "core/profile/folders.hpp"

namespace core::guild {

namespace {

// For "p1" this gives "vellum/p1/guild/"; the slash after the id keeps a listing for "p1" from
// matching "p10".
std::string prefix_of(std::string_view profile_id) { return profile::keystore_name(profile_id, "guild/"); }

}  // namespace

std::optional<std::string> host_key(std::string_view origin) { return entry_host(origin); }

std::optional<std::string> session_entry_name(std::string_view profile_id, std::string_view origin) {
  auto key = host_key(origin);
  if (!key) return std::nullopt;
  return prefix_of(profile_id) + *key;
}

bool store_session(keystore::SecretStore& store, std::string_view profile_id, const StoredHostSession& s) {
  return write_stored_session(store, profile_id, s).has_value();
}

std::optional<StoredHostSession> load_session(keystore::SecretStore& store, std::string_view profile_id,
                                          std::string_view origin) {
  return load_stored_session(store, profile_id, origin);
}

void delete_session(keystore::SecretStore& store, std::string_view profile_id, std::string_view origin) {
  if (auto name = session_entry_name(profile_id, origin)) (void)store.remove(*name);
}

std::vector<StoredHostSession> list_stored_sessions(keystore::SecretStore& store, std::string_view profile_id) {
  std::vector<StoredHostSession> out;
  auto names = store.list(prefix_of(profile_id));
  if (!names) return out;
  for (const auto& name : *names) {
    auto got = profile::keystore_get(store, name);
    // Two layers: the read itself can fail, or succeed and find no entry, as when one is removed
    // after the listing.
    if (!got || !*got) continue;
    if (auto rec = parse_guild_session_record(std::move(**got))) out.push_back(std::move(*rec));
  }
  return out;
}

// Goes by name without decoding, so entries that list_stored_sessions skips are removed too.
std::size_t delete_stored_sessions(keystore::SecretStore& store, std::string_view profile_id) {
  auto names = store.list(prefix_of(profile_id));
  if (!names) return 0;
  std::size_t removed = 0;
  for (const auto& name : *names) {
    auto gone = store.remove(name);
    if (gone && *gone) ++removed;
  }
  return removed;
}

}  // namespace core::guild
