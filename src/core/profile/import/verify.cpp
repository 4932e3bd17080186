/*
 * Takes an old profile from the chosen folder to a published copy in three steps: plan and copy,
 * check the copy, write the ready marker. File and credential store calls that block go through
 * `run_blocking`, while questions to the copied database go through a pool of one connection. Each
 * refusal travels up as an `ImportOutcome`, and `import_old_folder` turns standard exceptions into
 * the `internal` code. The marker comes last, so a copy that fails a check is removed before it
 * can be published.
 */
#include "core/profile/import/verify.hpp"

#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "core/profile/folders.hpp"
#include "core/profile/import/files.hpp"
#include "core/profile/pool.hpp"
#include "core/profile/records.hpp"
#include "core/profile/seal.hpp"

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace core::profile::import {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// Another connection on the copy (there is none) would be waited for this long.
constexpr std::chrono::milliseconds kBusyWait{5000};

ImportOutcome damaged(std::string_view why) { return ImportOutcome::with_text(ImportCode::damaged, std::string(why)); }

// The value of a `meta` row; any failure of the query means the file is no profile.
asio::awaitable<std::expected<std::optional<Bytes>, ImportOutcome>> meta_value(const Pool& pool, std::string key) {
  // Absence and failure stay apart: a missing row is a success holding none, which the caller
  // words itself, while a failed prepare, step or read is an error.
  auto read = [key](Connection& c) -> DbResult<std::optional<Bytes>> {
    auto st = c.prepare("SELECT value FROM meta WHERE key = ?");
    if (!st) return std::unexpected(st.error());
    st->bind(1, key);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Bytes>();
    auto v = st->bytes(0);
    if (!v) return std::unexpected(v.error());
    return std::optional<Bytes>(std::move(*v));
  };
  auto got = co_await pool.run(read);
  if (!got) co_return std::unexpected(damaged("the database has no profile table"));
  co_return std::move(*got);
}

// "ok", or the first row of the check's answer; none when the query fails.
asio::awaitable<std::optional<std::string>> quick_check(const Pool& pool) {
  auto got = co_await pool.run([](Connection& c) -> DbResult<std::string> {
    auto st = c.prepare("PRAGMA quick_check");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // An empty text is not "ok", so an answer without rows counts as a failed check.
    if (!*row) return std::string();
    auto text = st->optional_text(0);
    if (!text) return std::unexpected(text.error());
    return text->value_or(std::string());
  });
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// Three results come back: an error when the store itself fails, none when it has no such entry,
// or the secret. The job holds its own reference to the store, which keeps it alive while the
// blocking call runs.
asio::awaitable<std::expected<std::optional<base::SecretBytes>, ImportOutcome>> secret(
    std::shared_ptr<keystore::SecretStore> store, std::string name) {
  auto job = [store, name] { return store->get(name); };
  auto got = co_await base::run_blocking(job);
  if (!got) co_return std::unexpected(ImportOutcome::with_text(ImportCode::keystore, keystore::to_string(got.error())));
  co_return std::move(*got);
}

// The checks that need the open database; the caller closes it.
asio::awaitable<std::expected<void, ImportOutcome>> check_database(const Pool& pool,
                                                                   std::shared_ptr<keystore::SecretStore> store,
                                                                   const std::string& id) {
  // Health comes first, so that a damaged file is refused before its rows are believed or the
  // credential store is asked.
  auto health = co_await quick_check(pool);
  if (!health) co_return std::unexpected(damaged("the database is unreadable"));
  if (*health != "ok") co_return std::unexpected(damaged("the database failed its integrity check"));

  auto marked = co_await meta_value(pool, "profile_id");
  if (!marked) co_return std::unexpected(marked.error());
  // The bytes are compared with their length, without trimming: a row holding "p-old" and a
  // trailing space does not match "p-old".
  if (!*marked || std::string_view(reinterpret_cast<const char*>((*marked)->data()), (*marked)->size()) != id)
    co_return std::unexpected(damaged("the database belongs to another profile"));

  auto key = co_await secret(store, keystore_name(id, "storage-key"));
  if (!key) co_return std::unexpected(key.error());
  // A key of the wrong length is treated like a missing one. The fixed-size span built below also
  // depends on this test, as its length must be exactly `kStorageKeyBytes`.
  if (!*key || (*key)->size() != kStorageKeyBytes) co_return std::unexpected(ImportOutcome::plain(ImportCode::other_pc));

  auto sealed = co_await meta_value(pool, "store_generation");
  if (!sealed) co_return std::unexpected(sealed.error());
  if (!*sealed) co_return std::unexpected(damaged("no store generation"));
  // Stays empty both when the key does not unseal the row and when the unsealed bytes do not
  // decode; the two get the same refusal.
  std::optional<DbGen> db_gen;
  {
    auto plain = unseal(std::span<const std::uint8_t, kStorageKeyBytes>((*key)->data(), kStorageKeyBytes), "meta",
                        "store_generation", **sealed);
    if (plain) {
      auto decoded = json::from_json<DbGen>(plain->view());
      if (decoded) db_gen = std::move(*decoded);
    }
    // The plain bytes are wiped here, as `plain` goes.
  }
  // The key has done its work, so it is dropped before the next wait rather than kept in the
  // suspended coroutine.
  key->reset();
  if (!db_gen) co_return std::unexpected(damaged("the keys do not open the database"));

  auto gen_entry = co_await secret(store, keystore_name(id, "generation"));
  if (!gen_entry) co_return std::unexpected(gen_entry.error());
  std::optional<GenRecord> record;
  if (*gen_entry)
    if (auto r = json::from_json<GenRecord>((*gen_entry)->view())) record = std::move(*r);
  gen_entry->reset();
  // A missing entry and one that does not decode end alike: without a record there is nothing to
  // compare the database with.
  if (!record) co_return std::unexpected(ImportOutcome::plain(ImportCode::other_pc));
  // Equal generations agree without a look at the nonce. Otherwise the database may stand at the
  // record's pending generation, but only with the same nonce. With the database at 3, a record of
  // gen 2 and pending 3 passes if the nonces match, while a record of gen 4 is refused as
  // `older_copy`.
  const bool agree = record->gen == db_gen->gen ||
                     (record->pending && *record->pending == db_gen->gen && record->nonce && *record->nonce == db_gen->nonce);
  if (!agree) co_return std::unexpected(ImportOutcome::plain(ImportCode::older_copy));
  co_return std::expected<void, ImportOutcome>{};
}

}  // namespace

asio::awaitable<std::expected<void, ImportOutcome>> verify_staged(std::shared_ptr<keystore::SecretStore> store,
                                                                 fs::path staging, std::string id) {
  const fs::path profile_dir = active_profile_dir(staging / "data");
  // The id is read again from the copy, so a marker that changed or vanished since the plan stops
  // the import before the database is opened.
  if (read_profile_id(profile_dir) != id) co_return std::unexpected(damaged("the marker changed"));

  ConnectOptions connect;
  connect.file = profile_dir / "profile.db";
  connect.busy_timeout = kBusyWait;
  connect.as_found = true;
  PoolOptions options;
  // The checks run one after another, so one connection is enough.
  options.max_connections = 1;
  auto pool = co_await Pool::connect(connect, options);
  if (!pool) co_return std::unexpected(damaged("the database does not open"));

  std::expected<void, ImportOutcome> checked;
  // A handler cannot contain `co_await`, so the exception is kept here, the pool is closed outside
  // the handler, and only then is it thrown again.
  std::exception_ptr thrown;
  try {
    checked = co_await check_database(*pool, store, id);
  } catch (...) {
    thrown = std::current_exception();
  }
  // Closed before anything removes or renames the staging folder.
  co_await pool->close();
  // This must come before the return: `checked` starts out as a success and would still say so
  // after a throw.
  if (thrown) std::rethrow_exception(thrown);
  co_return checked;
}

asio::awaitable<std::expected<Staged, ImportOutcome>> import_old_folder(std::shared_ptr<keystore::SecretStore> store,
                                                                       fs::path data_dir, fs::path chosen,
                                                                       ImportLimits limits) {
  using Checked = std::expected<std::pair<ImportCheck, fs::path>, ImportOutcome>;
  // The references stay valid because the coroutine waits for this job before it goes on, and its
  // frame holds everything captured.
  auto stage = [&]() -> Checked {
    auto check = check_old_folder(chosen, data_dir, *store, limits.files, limits.bytes);
    if (!check) return std::unexpected(std::move(check.error()));
    auto staging = copy_folder(*check, data_dir);
    if (!staging) return std::unexpected(std::move(staging.error()));
    return std::pair{std::move(*check), std::move(*staging)};
  };
  Checked staged;
  try {
    staged = co_await base::run_blocking(stage);
  } catch (const std::exception& e) {
    co_return std::unexpected(ImportOutcome::with_text(ImportCode::internal, e.what()));
  }
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  auto& [check, staging] = *staged;

  std::expected<void, ImportOutcome> verified;
  try {
    verified = co_await verify_staged(store, staging, check.profile_id);
  } catch (const std::exception& e) {
    verified = std::unexpected(ImportOutcome::with_text(ImportCode::internal, e.what()));
  }
  // `verify_staged` has closed its pool by now on both the normal and the throwing path, so the
  // database is no longer held open when the tree is removed.
  if (!verified) {
    remove_tree(staging);
    co_return std::unexpected(std::move(verified.error()));
  }

  // Runs only after the checks have passed, so a refused import never gets as far as replacing an
  // earlier published one.
  auto publish = [&] { return write_ready_marker(data_dir, staging, check); };
  try {
    co_return co_await base::run_blocking(publish);
  } catch (const std::exception& e) {
    remove_tree(staging);
    co_return std::unexpected(ImportOutcome::with_text(ImportCode::internal, e.what()));
  }
}

}  // namespace core::profile::import
