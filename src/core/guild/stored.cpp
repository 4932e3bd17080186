/*
 * Turns a guild host's session into JSON text and back, and keeps it in the credential store under
 * a name made from the profile id and the origin. Writing and loading both take the name from
 * entry_host, so they meet at the same entry. Loading ignores the expiry; usable_at is the
 * separate test for that.
 */
#include "core/guild/stored.hpp"

#include "core/profile/folders.hpp"

namespace core::guild {

namespace {

template <class T>
std::optional<T> decode_entry(const base::SecretBytes& value) {
  auto rec = json::from_json<T>(value.view());
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

}  // namespace

std::optional<std::string> entry_host(std::string_view origin) {
  constexpr std::string_view scheme = "https://";
  if (!origin.starts_with(scheme)) return std::nullopt;
  std::string host(origin.substr(scheme.size()));
  if (host.empty() || host.find('/') != std::string::npos) return std::nullopt;
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (c == ':') c = '-';
  }
  return host;
}

json::SecretText encode_stored_session(const StoredHostSession& s) { return json::to_secret_json(s, 128); }

std::expected<void, CoreError> write_stored_session(keystore::SecretStore& store, std::string_view profile_id,
                                                    const StoredHostSession& s) {
  auto host = entry_host(s.origin);
  if (!host) return std::unexpected(CoreError::bad_request("no guild session entry for this origin"));
  const json::SecretText text = encode_stored_session(s);
  return profile::keystore_set(store, profile::keystore_name(profile_id, "guild/" + *host), text.bytes());
}

std::optional<StoredHostSession> parse_guild_session_record(base::SecretBytes value) {
  return decode_entry<StoredHostSession>(value);
}

std::optional<StoredHostSession> load_stored_session(keystore::SecretStore& store, std::string_view profile_id,
                                                 std::string_view origin) {
  auto host = entry_host(origin);
  if (!host) return std::nullopt;
  auto got = profile::keystore_get(store, profile::keystore_name(profile_id, "guild/" + *host));
  if (!got || !*got) return std::nullopt;
  auto rec = decode_entry<StoredHostSession>(**got);
  // Origins that differ in spelling can share an entry, so the record must name exactly the origin
  // asked for.
  if (!rec || rec->origin != origin) return std::nullopt;
  return rec;
}

bool usable_at(const StoredHostSession& s, std::int64_t now_unix_secs) noexcept {
  // At 1000 an expiry of 1006 leaves 6 seconds and passes, 1005 leaves 5 and does not. Clamping to
  // 0 also keeps the subtraction below from overflowing, as both sides are then non-negative.
  const std::int64_t now = now_unix_secs < 0 ? 0 : now_unix_secs;
  // Compared without forming now + the margin, which could overflow.
  return s.expires_at > now && s.expires_at - now > kSessionMarginS;
}

}  // namespace core::guild
