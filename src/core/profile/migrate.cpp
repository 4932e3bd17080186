/*
 * Brings a profile database up to date by running embedded SQL scripts in span order and recording
 * each in a table together with the script's digest. A run first creates that table, then stops if
 * a row is marked unsuccessful, then loads the recorded digests. Scripts already recorded are only
 * compared; the rest run one per transaction, so a failure keeps the migrations committed before
 * it. Errors come back as values that the text functions turn into messages.
 */
#include "core/profile/migrate.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>
#include <map>

namespace core::profile {

namespace {

// The scripts, embedded byte for byte from migrations/*.sql at build time.
#include "core/profile/migrations_embedded.inc"

// The view borrows the bytes, so the array must outlive it; the embedded arrays have static
// storage.
std::string_view view(const unsigned char* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Entries run in this order and nothing sorts them, so a new one goes last with a higher version.
// sizeof takes in the whole array, so each byte is both executed and hashed.
const Migration kMigrations[] = {
    {101, "m1 profile", view(kMigration0101, sizeof kMigration0101)},
    {310, "m3p", view(kMigration0310, sizeof kMigration0310)},
};

// Declared types are the format; they are not all STRICT types, so this one
// table is an ordinary table.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ");";

// Version 0 means no particular migration; the text for this kind leaves the version out.
MigrateError bookkeeping(DbError e) { return {MigrateError::Kind::execute, 0, std::move(e)}; }

}  // namespace

Checksum checksum_of(std::string_view script) {
  Checksum out{};
  unsigned int n = 0;
  // SHA-384 yields 48 bytes, exactly the size of Checksum.
  EVP_Digest(script.data(), script.size(), out.data(), &n, EVP_sha384(), nullptr);
  return out;
}

std::span<const Migration> profile_migrations() { return kMigrations; }

std::string to_string(const MigrateError& e) {
  switch (e.kind) {
    case MigrateError::Kind::execute:
      return "while executing migrations: " + to_string(e.db);
    case MigrateError::Kind::execute_migration:
      return fmt::format("while executing migration {}: {}", e.version, to_string(e.db));
    case MigrateError::Kind::version_mismatch:
      return fmt::format("migration {} was previously applied but has been modified", e.version);
    case MigrateError::Kind::dirty:
      return fmt::format(
          "migration {} is partially applied; fix it and remove its row from the {} table", e.version,
          kMigrationsTable);
  }
  return "migration error";
}

CoreError core_error_from_migrate(const MigrateError& e) { return CoreError::internal(to_string(e)); }

std::expected<void, MigrateError> run_migrations(Connection& conn, std::span<const Migration> migrations) {
  if (auto r = conn.execute(kCreateTable); !r) return std::unexpected(bookkeeping(std::move(r.error())));

  {
    // Checked before any script runs. With unsuccessful rows for 310 and 101, the ordering makes
    // 101 the one reported.
    auto st = conn.prepare("SELECT version FROM schema_migrations WHERE success = false ORDER BY version LIMIT 1");
    if (!st) return std::unexpected(bookkeeping(std::move(st.error())));
    auto row = st->step();
    if (!row) return std::unexpected(bookkeeping(std::move(row.error())));
    if (*row) {
      auto v = st->optional_int64(0);
      if (!v) return std::unexpected(bookkeeping(std::move(v.error())));
      return std::unexpected(MigrateError{MigrateError::Kind::dirty, v->value_or(0), {}});
    }
  }

  // Read once and not updated below, so a version listed twice in the span would run its script
  // twice and then fail on the primary key.
  std::map<std::int64_t, std::vector<std::uint8_t>> applied;
  {
    auto st = conn.prepare("SELECT version, checksum FROM schema_migrations ORDER BY version");
    if (!st) return std::unexpected(bookkeeping(std::move(st.error())));
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(bookkeeping(std::move(row.error())));
      if (!*row) break;
      auto v = st->optional_int64(0);
      if (!v) return std::unexpected(bookkeeping(std::move(v.error())));
      auto sum = st->bytes(1);
      if (!sum) return std::unexpected(bookkeeping(std::move(sum.error())));
      applied.emplace(v->value_or(0), std::move(*sum));
    }
  }

  for (const auto& m : migrations) {
    const Checksum sum = checksum_of(m.sql);
    if (auto it = applied.find(m.version); it != applied.end()) {
      // The four-iterator form also compares lengths, so a stored blob of 47 bytes is a mismatch
      // rather than a read past its end.
      if (!std::equal(it->second.begin(), it->second.end(), sum.begin(), sum.end())) {
        return std::unexpected(MigrateError{MigrateError::Kind::version_mismatch, m.version, {}});
      }
      continue;
    }

    const auto start = std::chrono::steady_clock::now();
    auto rollback = [&] { (void)conn.execute("ROLLBACK"); };
    if (auto r = conn.execute("BEGIN"); !r) return std::unexpected(bookkeeping(std::move(r.error())));
    if (auto r = conn.execute(m.sql); !r) {
      rollback();
      return std::unexpected(MigrateError{MigrateError::Kind::execute_migration, m.version, std::move(r.error())});
    }
    {
      // The row is inserted inside the script's transaction, so schema change and record are
      // committed or undone together. The -1 stands until the time is known.
      auto st = conn.prepare(
          "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
          "VALUES (?1, ?2, TRUE, ?3, -1)");
      if (!st) {
        rollback();
        return std::unexpected(bookkeeping(std::move(st.error())));
      }
      st->bind(1, m.version).bind(2, m.description).bind_blob(3, sum);
      if (auto r = st->run(); !r) {
        rollback();
        return std::unexpected(bookkeeping(std::move(r.error())));
      }
    }
    // SQLite can leave the transaction open when COMMIT fails, hence the rollback here too.
    if (auto r = conn.execute("COMMIT"); !r) {
      rollback();
      return std::unexpected(bookkeeping(std::move(r.error())));
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    // Runs after the commit because the measured time includes it. If this update fails, the
    // migration stays applied with -1 and the next run skips it.
    auto st = conn.prepare("UPDATE schema_migrations SET execution_time = ?1 WHERE version = ?2");
    if (!st) return std::unexpected(bookkeeping(std::move(st.error())));
    st->bind(1, static_cast<std::int64_t>(elapsed)).bind(2, m.version);
    if (auto r = st->run(); !r) return std::unexpected(bookkeeping(std::move(r.error())));
  }
  return {};
}

DbResult<std::optional<std::int64_t>> applied_level(Connection& conn) {
  // MAX without matching rows still yields one row holding NULL, which is how an empty table comes
  // out as no level.
  auto st = conn.prepare("SELECT MAX(version) FROM schema_migrations WHERE success = 1");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::int64_t>{};
  return st->optional_int64(0);
}

}  // namespace core::profile
