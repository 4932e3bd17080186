/*
 * Opens, creates and guards a profile whose state is split between a SQLite database in its folder
 * and entries in the credential store. Both sides carry a generation number, and each full open
 * moves it on by one, which is how a copied folder or a second running copy is noticed.
 * `open_store` decides which profile the folder holds, creates or finishes one if needed, compares
 * the generations, advances them and then reconciles the account binding. Every change that
 * touches both sides is written in a fixed order, so that the next open can tell an interruption
 * from damage. Damaged and outdated profiles come back as stores with a matching health, while a
 * failed read or write comes back as an error.
 */
#include "core/profile/store.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/profile/folders.hpp"
#include "core/profile/meta.hpp"
#include "core/profile/seal.hpp"
#include "proto/text.hpp"

namespace core::profile {
namespace {

constexpr std::string_view kTarget = "vellum_core::profile";

// Orders the states by severity for `set_health`, which only lets a store move to a higher rank.
int rank(ProfileHealth h) {
  switch (h) {
    case ProfileHealth::ok: return 0;
    case ProfileHealth::older_copy: return 1;
    case ProfileHealth::damaged: return 2;
    case ProfileHealth::forgotten: return 3;
  }
  return 3;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Credential-store calls can wait up to 30 s for the cross-process lock, so
// they run on the blocking pool rather than on a runtime worker.
asio::awaitable<std::expected<std::optional<base::SecretBytes>, CoreError>> ks_get(
    const std::shared_ptr<keystore::SecretStore>& ks, std::string name) {
  // The job holds references into this coroutine's frame and to the caller's pointer. They stay
  // valid because the coroutine is suspended until the job ends, and the caller must keep `ks`
  // alive until then.
  auto job = [&ks, &name] { return keystore_get(*ks, name); };
  co_return co_await base::run_blocking(job);
}

asio::awaitable<std::expected<void, CoreError>> ks_set(const std::shared_ptr<keystore::SecretStore>& ks,
                                                       std::string name, std::string_view value) {
  // `value` is only a view, so its text must outlive the await. A temporary string in the awaiting
  // expression is enough, since it lives until that full expression ends.
  auto job = [&ks, &name, value] { return keystore_set(*ks, name, bytes_of(value)); };
  co_return co_await base::run_blocking(job);
}

// Records where the profile lives; a failure, or a path too long for one
// credential, is passed over.
asio::awaitable<void> write_folder_entry(const std::shared_ptr<keystore::SecretStore>& ks, std::string_view id,
                                         const std::filesystem::path& folder) {
  std::string text = folder_entry_text(folder);
  if (text.size() > kFolderEntryLimit) co_return;
  (void)co_await ks_set(ks, keystore_name(id, "folder"), text);
}

// An absent row, one that does not unseal and one that does not parse all give nullopt.
// `open_store` looks at the raw row as well when it must tell absent from unreadable.
std::optional<DbGen> read_db_gen(const ProfileStore& store, const std::optional<std::vector<std::uint8_t>>& row) {
  if (!row) return std::nullopt;
  auto plain = store.unseal("meta", "store_generation", *row);
  if (!plain) return std::nullopt;
  auto rec = json::from_json<DbGen>(plain->view());
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

// Equal numbers match without looking at the nonce. Otherwise the database may be one step ahead,
// if the pending record announced exactly that step. With a record of gen 5, pending 6, nonce n, a
// database at 5 or at 6 with nonce n matches; 6 with another nonce was written by a different
// copy's advance and does not.
bool generations_match(const DbGen& b, const GenRecord& k) {
  if (b.gen == k.gen) return true;
  return k.pending && *k.pending == b.gen && k.nonce && *k.nonce == b.nonce;
}

// Moves both copies of the generation from g to g + 1 in an order that a
// crash at any point leaves recognisable to the next open.
asio::awaitable<std::expected<void, CoreError>> advance(const std::shared_ptr<ProfileStore>& store,
                                                        const std::shared_ptr<keystore::SecretStore>& ks,
                                                        std::uint64_t g) {
  const std::string nonce = new_nonce();
  const std::string gen_name = keystore_name(store->id(), "generation");
  const GenRecord pending{.gen = g, .pending = g + 1, .nonce = nonce};
  // The announcement has to come first. If the database moved to 6 while the record still said a
  // plain 5, a crash there would make the next open take this profile for an older copy.
  if (auto r = co_await ks_set(ks, gen_name, gen_record_json(pending)); !r) co_return std::unexpected(r.error());

  const DbGen next{.gen = g + 1, .nonce = nonce};
  auto sealed = store->seal("meta", "store_generation", bytes_of(json::to_json(next)));
  if (!sealed) co_return std::unexpected(sealed.error());
  if (auto r = co_await meta_set(store->pool(), "store_generation", std::move(*sealed)); !r)
    co_return std::unexpected(r.error());

  // Dropping the pending number and nonce closes the step: from here only a database at g + 1
  // matches. If this write fails, the pending record still matches the new database row through
  // its nonce.
  const GenRecord settled{.gen = g + 1};
  if (auto r = co_await ks_set(ks, gen_name, gen_record_json(settled)); !r) co_return std::unexpected(r.error());
  store->set_generation(g + 1);
  co_return std::expected<void, CoreError>{};
}

// Whether an interrupted first creation is all the profile holds: the
// database has only the creation's `meta` rows, and the credential store has
// no entry of the id beyond the storage key (and the folder): no binding, no
// session, nothing of a later open.
asio::awaitable<std::expected<bool, CoreError>> is_unfinished_creation(const std::shared_ptr<ProfileStore>& store,
                                                                       const std::shared_ptr<keystore::SecretStore>& ks) {
  std::vector<std::string> own_rows{"profile_id", "store_generation"};
  auto only_meta = co_await holds_only_meta(store->pool(), std::move(own_rows));
  if (!only_meta) co_return std::unexpected(only_meta.error());
  if (!*only_meta) co_return false;
  // An empty entry name gives the common prefix of all the id's entries, used both to list them
  // and to cut the names down to the part after it.
  const std::string prefix = keystore_name(store->id(), "");
  auto job = [&ks, &prefix] { return ks->list(prefix); };
  auto names = co_await base::run_blocking(job);
  if (!names) co_return std::unexpected(core_error_from_keystore(names.error()));
  for (const auto& n : *names) {
    if (!n.starts_with(prefix)) continue;
    std::string_view entry = std::string_view(n).substr(prefix.size());
    // A `binding` entry, for example, shows that the profile was used after its creation, so
    // starting the creation again could lose something.
    if (entry != "storage-key" && entry != "folder") co_return false;
  }
  co_return true;
}

}  // namespace

// Re-encodes the path scalar by scalar instead of copying its bytes, as a native path need not be
// valid UTF-8. The result can differ in length from the path, so `write_folder_entry` measures
// this text against its limit.
std::string folder_entry_text(const std::filesystem::path& p) {
  const std::string& raw = p.native();
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) proto::text::append_utf8(out, proto::text::next_scalar(raw, pos));
  return out;
}

ProfileStore::ProfileStore(std::string id, Pool pool, std::optional<base::SecretBytes> key, ProfileHealth health)
    : id_(std::move(id)), pool_(std::move(pool)), key_(std::move(key)), health_(health) {}

std::shared_ptr<ProfileStore> ProfileStore::new_shared(std::string id, Pool pool, base::SecretBytes storage_key) {
  return std::make_shared<ProfileStore>(std::move(id), std::move(pool), std::move(storage_key), ProfileHealth::ok);
}

// A store without a key: `seal` and `unseal` fail on it, and `check_usable` refuses it from the
// start.
std::shared_ptr<ProfileStore> ProfileStore::new_damaged(std::string id, Pool pool) {
  return std::make_shared<ProfileStore>(std::move(id), std::move(pool), std::nullopt, ProfileHealth::damaged);
}

ProfileHealth ProfileStore::health() const {
  std::lock_guard lock(health_mu_);
  return health_;
}

// Health only gets worse. An older copy can still become damaged, but setting `ok` or `older_copy`
// on a damaged store changes nothing, so a later check cannot hide an earlier finding.
void ProfileStore::set_health(ProfileHealth h) {
  std::lock_guard lock(health_mu_);
  if (rank(h) > rank(health_)) health_ = h;
}

// A forgotten profile is reported with the same error as a damaged one; only an older copy has its
// own code.
std::expected<void, CoreError> ProfileStore::check_usable() const {
  switch (health()) {
    case ProfileHealth::ok: return {};
    case ProfileHealth::older_copy: return std::unexpected(CoreError::make(CoreErrorCode::ProfileOlderCopy));
    case ProfileHealth::damaged:
    case ProfileHealth::forgotten: break;
  }
  return std::unexpected(CoreError::make(CoreErrorCode::ProfileDamaged));
}

// The first condition that applies wins: bad health hides the binding, and a replaced profile is
// shown as such even while a session is held.
view::ProfileStatus ProfileStore::status(bool session_held) const {
  namespace ps = view::profile_status;
  switch (health()) {
    case ProfileHealth::older_copy: return ps::OlderCopy{};
    case ProfileHealth::damaged:
    case ProfileHealth::forgotten: return ps::Damaged{};
    case ProfileHealth::ok: break;
  }
  auto b = binding();
  if (!b) return ps::Fresh{};
  if (is_replaced()) return ps::Replaced{b->handle, b->origin};
  if (session_held) return ps::LoggedIn{b->handle, b->origin};
  return ps::BoundLoggedOut{b->handle, b->origin};
}

std::optional<Binding> ProfileStore::binding() const {
  std::lock_guard lock(binding_mu_);
  return binding_;
}

void ProfileStore::set_binding(std::optional<Binding> b) {
  std::lock_guard lock(binding_mu_);
  binding_ = std::move(b);
}

// The key is viewed with a fixed length and its size is not checked here. `open_store` and
// `create_store` therefore compare a stored key's size with `kStorageKeyBytes` before they build a
// store from it.
std::expected<std::vector<std::uint8_t>, CoreError> ProfileStore::seal(std::string_view table, std::string_view row,
                                                                       std::span<const std::uint8_t> plaintext) const {
  if (!key_) return std::unexpected(CoreError::make(CoreErrorCode::ProfileDamaged));
  return profile::seal(std::span<const std::uint8_t, kStorageKeyBytes>(key_->data(), kStorageKeyBytes), table, row,
                       plaintext);
}

// Whatever the reason for the failure, the caller gets ProfileDamaged. The store's health is left
// alone, so the caller decides whether one bad row condemns the profile.
std::expected<base::SecretBytes, CoreError> ProfileStore::unseal(std::string_view table, std::string_view row,
                                                                 std::span<const std::uint8_t> sealed) const {
  if (!key_) return std::unexpected(CoreError::make(CoreErrorCode::ProfileDamaged));
  auto plain =
      profile::unseal(std::span<const std::uint8_t, kStorageKeyBytes>(key_->data(), kStorageKeyBytes), table, row, sealed);
  if (!plain) return std::unexpected(CoreError::make(CoreErrorCode::ProfileDamaged));
  return std::move(*plain);
}

// Gives nullopt both for a missing entry and for one that does not parse; callers that need the
// difference test the entry itself.
std::optional<GenRecord> parse_gen_record(const std::optional<base::SecretBytes>& entry) {
  if (!entry) return std::nullopt;
  auto rec = json::from_json<GenRecord>(entry->view());
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

std::string gen_record_json(const GenRecord& r) { return json::to_json(r); }

// An unbound profile accepts any name. For one bound to "ann@example", both "ann@example" and
// "ann" pass, while "ann@other" fails because a typed name with an '@' must equal the whole
// handle. The comparison is exact, including case.
std::expected<void, CoreError> check_same_account(const ProfileStore& store, std::string_view typed) {
  auto b = store.binding();
  if (!b) return {};
  std::string_view bound = b->handle;
  bool same = typed.find('@') != std::string_view::npos ? typed == bound : typed == bound.substr(0, bound.find('@'));
  if (same) return {};
  return std::unexpected(
      CoreError::make(CoreErrorCode::ProfileBoundOther, std::string("this profile is bound to another account")));
}

// Answers whether the generation has moved, without changing the store's health. A missing or
// unreadable record counts as not moved here, whereas `check_generation` treats it as moved.
asio::awaitable<std::expected<bool, CoreError>> read_generation(std::shared_ptr<keystore::SecretStore> ks,
                                                                std::shared_ptr<const ProfileStore> store) {
  switch (store->health()) {
    case ProfileHealth::older_copy: co_return true;
    case ProfileHealth::damaged:
    case ProfileHealth::forgotten: co_return false;
    case ProfileHealth::ok: break;
  }
  auto entry = co_await ks_get(ks, keystore_name(store->id(), "generation"));
  if (!entry) co_return std::unexpected(entry.error());
  auto rec = parse_gen_record(*entry);
  co_return rec.has_value() && rec->gen != store->generation();
}

asio::awaitable<std::expected<void, CoreError>> check_generation(std::shared_ptr<keystore::SecretStore> ks,
                                                                 std::shared_ptr<ProfileStore> store) {
  if (auto ok = store->check_usable(); !ok) co_return std::unexpected(ok.error());
  auto entry = co_await ks_get(ks, keystore_name(store->id(), "generation"));
  if (!entry) co_return std::unexpected(entry.error());
  auto rec = parse_gen_record(*entry);
  // While another copy is advancing from 5 to 6, its pending record still has gen 5, so a store at
  // 5 passes until the settled record is written. After that the mismatch is permanent for this
  // store, because the health set here is checked first on the next call.
  if (!rec || rec->gen != store->generation()) {
    base::log::warn(kTarget, "store generation moved: another copy of this profile started");
    store->set_health(ProfileHealth::older_copy);
    co_return std::unexpected(CoreError::make(CoreErrorCode::ProfileOlderCopy));
  }
  co_return std::expected<void, CoreError>{};
}

// Can be run again with the same id after stopping at any step: a usable storage key is kept and
// the other writes replace what is there. `open_store` relies on this to finish an interrupted
// creation.
asio::awaitable<std::expected<std::shared_ptr<ProfileStore>, CoreError>> create_store(
    std::string id, std::filesystem::path folder, std::shared_ptr<keystore::SecretStore> ks, Pool pool) {
  using Result = std::expected<std::shared_ptr<ProfileStore>, CoreError>;
  // 1. The storage key: kept when one of the right size is already there.
  const std::string key_name = keystore_name(id, "storage-key");
  auto existing = co_await ks_get(ks, key_name);
  if (!existing) co_return std::unexpected(existing.error());
  base::SecretBytes key;
  // An entry of the wrong size could not be used by `seal`, so it is overwritten with a new key.
  if (*existing && (*existing)->size() == kStorageKeyBytes) {
    key = std::move(**existing);
  } else {
    key = new_storage_key();
    auto job = [&ks, &key_name, &key] { return keystore_set(*ks, key_name, key.span()); };
    if (auto r = co_await base::run_blocking(job); !r) co_return std::unexpected(r.error());
  }

  // 2. The marker ties the folder to the id; 3. so does the `profile_id` row.
  if (auto r = write_file_replacing(folder / "profile_id", id); !r) co_return std::unexpected(r.error());
  if (auto r = co_await meta_set(pool, "profile_id", std::vector<std::uint8_t>(id.begin(), id.end())); !r)
    co_return std::unexpected(r.error());

  // 4. to 9. The first generation, in the database and then in the credential store.
  auto store = ProfileStore::new_shared(id, pool, std::move(key));
  // The database goes first here, the reverse of `advance`. A crash in between leaves a row of
  // generation 1 and no `generation` entry, which is the pattern `open_store` recognises as an
  // unfinished creation.
  const DbGen first{.gen = 1, .nonce = new_nonce()};
  auto sealed = store->seal("meta", "store_generation", bytes_of(json::to_json(first)));
  if (!sealed) co_return std::unexpected(sealed.error());
  if (auto r = co_await meta_set(pool, "store_generation", std::move(*sealed)); !r)
    co_return std::unexpected(r.error());
  const GenRecord settled{.gen = 1};
  if (auto r = co_await ks_set(ks, keystore_name(id, "generation"), gen_record_json(settled)); !r)
    co_return std::unexpected(r.error());
  store->set_generation(1);

  // 10. Best effort.
  co_await write_folder_entry(ks, id, folder);
  base::log::info(kTarget, "new profile created");
  co_return Result(std::move(store));
}

// Compares the two stored halves of the binding and loads it when they agree. An error means that
// a read, a seal or a write failed; a disagreement returns success and shows only in the store's
// health.
asio::awaitable<std::expected<void, CoreError>> check_binding(std::shared_ptr<ProfileStore> store,
                                                              std::shared_ptr<keystore::SecretStore> ks) {
  // `unreadable` is kept apart from `absent` so that a row which exists but cannot be opened is
  // never overwritten from the credential store.
  enum class Side { absent, unreadable, present };
  auto row = co_await meta_get(store->pool(), "binding");
  if (!row) co_return std::unexpected(row.error());
  Side db_side = Side::absent;
  Binding db_binding;
  if (*row) {
    db_side = Side::unreadable;
    if (auto plain = store->unseal("meta", "binding", **row)) {
      if (auto b = json::from_json<Binding>(plain->view())) {
        db_binding = std::move(*b);
        db_side = Side::present;
      }
    }
  }

  auto entry = co_await ks_get(ks, keystore_name(store->id(), "binding"));
  if (!entry) co_return std::unexpected(entry.error());
  std::optional<Binding> ks_binding;
  if (*entry) {
    if (auto b = json::from_json<Binding>((*entry)->view())) ks_binding = std::move(*b);
  }

  if (db_side == Side::absent && !ks_binding) co_return std::expected<void, CoreError>{};
  if (db_side == Side::present && ks_binding && *ks_binding == db_binding) {
    store->set_binding(std::move(db_binding));
    co_return std::expected<void, CoreError>{};
  }
  // A login stopped between its two writes leaves one half and nothing on the
  // other side. The present half is authentic (the row opened under the
  // storage key; the entry sits in the user's own credential store), so the
  // missing one is written from it. Two halves that disagree stay damaged.
  if (store->health() == ProfileHealth::ok) {
    // Tests the raw entry rather than `ks_binding`: an entry that exists but does not parse is
    // left as it is, and the profile is marked damaged.
    if (db_side == Side::present && !*entry) {
      base::log::warn(kTarget, "profile binding missing from the keystore: completed from the DB");
      if (auto r = co_await ks_set(ks, keystore_name(store->id(), "binding"), json::to_json(db_binding)); !r)
        co_return std::unexpected(r.error());
      store->set_binding(std::move(db_binding));
      co_return std::expected<void, CoreError>{};
    }
    if (db_side == Side::absent && ks_binding) {
      base::log::warn(kTarget, "profile binding missing from the DB: completed from the keystore");
      auto sealed = store->seal("meta", "binding", bytes_of(json::to_json(*ks_binding)));
      if (!sealed) co_return std::unexpected(std::move(sealed.error()));
      if (auto r = co_await meta_set(store->pool(), "binding", std::move(*sealed)); !r)
        co_return std::unexpected(r.error());
      store->set_binding(std::move(*ks_binding));
      co_return std::expected<void, CoreError>{};
    }
  }
  base::log::warn(kTarget, "profile binding differs between the DB and the keystore: damaged");
  store->set_health(ProfileHealth::damaged);
  co_return std::expected<void, CoreError>{};
}

// Binds an unbound profile to an account. Repeating the same binding succeeds without writing, and
// a different one is refused, so an existing binding is never replaced here.
asio::awaitable<std::expected<void, CoreError>> store_binding(std::shared_ptr<ProfileStore> store,
                                                              std::shared_ptr<keystore::SecretStore> ks,
                                                              Binding binding) {
  if (auto cached = store->binding()) {
    if (*cached == binding) co_return std::expected<void, CoreError>{};
    co_return std::unexpected(CoreError::make(CoreErrorCode::ProfileBoundOther));
  }
  const std::string text = json::to_json(binding);
  auto sealed = store->seal("meta", "binding", bytes_of(text));
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  // Row, then entry, then memory. A stop after the row leaves a readable row and no entry, which
  // `check_binding` completes at the next open. The cached binding is set last, so after a failed
  // write a retry is not cut short by the check above.
  if (auto r = co_await meta_set(store->pool(), "binding", std::move(*sealed)); !r) co_return std::unexpected(r.error());
  if (auto r = co_await ks_set(ks, keystore_name(store->id(), "binding"), text); !r) co_return std::unexpected(r.error());
  store->set_binding(std::move(binding));
  co_return std::expected<void, CoreError>{};
}

// The flag is the presence of the row: `open_store` never looks at its value. The flag in memory
// follows only after a successful write or delete, so a failure leaves it as it was.
asio::awaitable<std::expected<void, CoreError>> set_replaced(std::shared_ptr<ProfileStore> store, bool replaced) {
  std::expected<void, CoreError> written;
  if (replaced) {
    Bytes one(1, '1');
    written = co_await meta_set(store->pool(), "replaced", std::move(one));
  } else {
    written = co_await meta_delete(store->pool(), "replaced");
  }
  if (!written) co_return std::unexpected(written.error());
  store->set_replaced_flag(replaced);
  co_return std::expected<void, CoreError>{};
}

// The folder's marker file and the `profile_id` row each name the profile. With neither, a new one
// is created; with only the row, the marker is restored; with both, they must agree; with only the
// marker, either a creation stopped early or the data is gone.
asio::awaitable<std::expected<std::shared_ptr<ProfileStore>, CoreError>> open_store(
    std::filesystem::path folder, std::shared_ptr<keystore::SecretStore> ks, DbOptions db_options) {
  using Result = std::expected<std::shared_ptr<ProfileStore>, CoreError>;
  const std::optional<std::string> marker = read_id_marker(folder);

  auto opened = co_await open_db(folder, db_options);
  if (!opened) co_return std::unexpected(opened.error());
  Pool pool = std::move(*opened);

  auto row = co_await meta_get(pool, "profile_id");
  if (!row) co_return std::unexpected(row.error());
  std::optional<std::string> db_id;
  if (*row && proto::text::is_utf8(std::string_view(reinterpret_cast<const char*>((*row)->data()), (*row)->size()))) db_id.emplace((*row)->begin(), (*row)->end());

  // Which profile does the folder hold?
  std::string id;
  if (!marker && !db_id) {
    co_return co_await create_store(new_profile_id(), folder, ks, pool);
  } else if (!marker) {
    if (!is_valid_id(*db_id)) co_return Result(ProfileStore::new_damaged(*db_id, pool));
    // The key is looked up before the marker is restored, so a database that has lost its key is
    // reported as damaged without its folder being touched.
    auto key = co_await ks_get(ks, keystore_name(*db_id, "storage-key"));
    if (!key) co_return std::unexpected(key.error());
    if (!*key) co_return Result(ProfileStore::new_damaged(*db_id, pool));
    (void)write_file_replacing(folder / "profile_id", *db_id);  // restoring the marker is best effort
    id = *db_id;
  } else if (db_id) {
    if (*marker != *db_id || !is_valid_id(*db_id)) co_return Result(ProfileStore::new_damaged(*db_id, pool));
    id = *db_id;
  } else {
    if (!is_valid_id(*marker)) co_return Result(ProfileStore::new_damaged(*marker, pool));
    // `create_store` writes this entry last. Without it, the missing rows mean that the creation
    // never finished; with it, the profile was once complete and its data has disappeared.
    auto gen = co_await ks_get(ks, keystore_name(*marker, "generation"));
    if (!gen) co_return std::unexpected(gen.error());
    // A creation that stopped before its database rows: run it again.
    if (!*gen) co_return co_await create_store(*marker, folder, ks, pool);
    base::log::warn(kTarget, "profile marker without data: damaged");
    co_return Result(ProfileStore::new_damaged(*marker, pool));
  }

  auto key = co_await ks_get(ks, keystore_name(id, "storage-key"));
  if (!key) co_return std::unexpected(key.error());
  // A store must not be built from a key of another size, because `seal` and `unseal` view it with
  // a fixed length.
  if (!*key || (*key)->size() != kStorageKeyBytes) {
    base::log::warn(kTarget, "profile data without its storage key: damaged");
    co_return Result(ProfileStore::new_damaged(id, pool));
  }
  auto store = ProfileStore::new_shared(id, pool, std::move(**key));

  auto entry = co_await ks_get(ks, keystore_name(id, "generation"));
  if (!entry) co_return std::unexpected(entry.error());
  const std::optional<GenRecord> k = parse_gen_record(*entry);

  auto gen_row = co_await meta_get(pool, "store_generation");
  if (!gen_row) co_return std::unexpected(gen_row.error());
  const std::optional<DbGen> b = read_db_gen(*store, *gen_row);

  // The entry must be truly absent, not merely unreadable, and the row either absent or readable
  // with generation 1. A database at 7 without an entry has been opened since its creation, so it
  // goes on to be marked damaged.
  if (!k && !*entry && (!*gen_row || (b && b->gen == 1))) {
    // A first creation that stopped between its database rows and its
    // `generation` entry. While the profile holds nothing but what the
    // creation wrote, finishing it loses nothing (the storage key is kept);
    // anything more, and it stays damaged below.
    auto fresh = co_await is_unfinished_creation(store, ks);
    if (!fresh) co_return std::unexpected(fresh.error());
    if (*fresh) {
      base::log::info(kTarget, "finishing an interrupted profile creation");
      // `create_store` reads the kept key from the credential store again and builds its own
      // store, so this one is no longer needed.
      store.reset();
      co_return co_await create_store(id, folder, ks, pool);
    }
  }
  if (!k || !b) {
    base::log::warn(kTarget, "store generation missing: damaged");
    store->set_health(ProfileHealth::damaged);
    co_return Result(std::move(store));
  }

  // Neither side is advanced for an older copy, so the record keeps matching the newer one. With
  // the database at 4 and a settled record of 6, the store is returned at generation 4 and
  // `check_usable` refuses it.
  if (!generations_match(*b, *k)) {
    base::log::warn(kTarget, "older copy of the profile folder", {{"db", b->gen}, {"keystore", k->gen}});
    store->set_health(ProfileHealth::older_copy);
    store->set_generation(b->gen);
    if (auto r = co_await check_binding(store, ks); !r) co_return std::unexpected(r.error());
    co_return Result(std::move(store));
  }

  // This claims the profile: if a copy running at 5 is joined by one that opens and moves to 6,
  // the first finds 6 at its next `check_generation` and stops. The step starts from the
  // database's number because the record may lag after a crash: with the record at 5, pending 6,
  // and the database at 6, both move to 7.
  if (auto r = co_await advance(store, ks, b->gen); !r) co_return std::unexpected(r.error());
  if (auto r = co_await check_binding(store, ks); !r) co_return std::unexpected(r.error());

  auto replaced = co_await meta_get(pool, "replaced");
  if (!replaced) co_return std::unexpected(replaced.error());
  if (*replaced) store->set_replaced_flag(true);

  // Rewritten at each full open, so the entry follows a folder that has been moved. The older-copy
  // path returned earlier and leaves the recorded location alone.
  co_await write_folder_entry(ks, id, folder);
  co_return Result(std::move(store));
}

}  // namespace core::profile
