#pragma once
// Numbered forward migrations of profile.db and the runner that applies them,
// each in its own transaction, recording every applied version with the
// SHA-384 of its script in the table below.
#include "core/error.hpp"
#include "core/profile/sqlite.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace core::profile {

// The runner's own table. Its name and columns are part of the file format.
inline constexpr std::string_view kMigrationsTable = "schema_migrations";

using Checksum = std::array<std::uint8_t, 48>;

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

Checksum checksum_of(std::string_view script);

// The migrations this program carries, in ascending version.
std::span<const Migration> profile_migrations();

struct MigrateError {
  enum class Kind {
    // Bookkeeping failed: the migrations table, a row, a transaction, the connection.
    execute,
    // A migration's own script failed.
    execute_migration,
    // An applied migration's recorded checksum differs from the script's.
    version_mismatch,
    // A row records a migration that began and never completed.
    dirty,
  };
  Kind kind;
  std::int64_t version = 0;
  DbError db{};
};

std::string to_string(const MigrateError& e);

// Applies what is missing, on one connection. Applied versions the program
// does not carry are left alone.
std::expected<void, MigrateError> run_migrations(Connection& conn, std::span<const Migration> migrations);

// The highest version recorded as applied, or none.
DbResult<std::optional<std::int64_t>> applied_level(Connection& conn);

CoreError core_error_from_migrate(const MigrateError& e);

}  // namespace core::profile
