#include "core/profile/db.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/profile/migrate.hpp"
#include "core/update/paths.hpp"
#include "core/update/schema.hpp"

namespace core::profile {

CoreError core_error_from_db(const DbError& e) { return CoreError::internal(to_string(e)); }

// GCC 12 pairs Asio's recycled coroutine-frame allocation with the wrong
// deallocation when it inlines it here and warns; the pair is Asio's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<Pool, CoreError>> open_db(std::filesystem::path folder, DbOptions options) {
  ConnectOptions connect;
  connect.file = folder / "profile.db";
  connect.busy_timeout = options.busy_timeout;

  auto pool = co_await Pool::connect(std::move(connect), std::move(options.pool));
  if (!pool) co_return std::unexpected(core_error_from_db(pool.error()));

  auto migrate = [](Connection& c) -> DbResult<std::expected<void, MigrateError>> {
    return run_migrations(c, profile_migrations());
  };
  auto migrated = co_await pool->run(migrate);
  if (!migrated) {
    // The connection itself could not be had.
    MigrateError e{MigrateError::Kind::execute, 0, std::move(migrated.error())};
    co_return std::unexpected(core_error_from_migrate(e));
  }
  if (!*migrated) co_return std::unexpected(core_error_from_migrate(migrated->error()));

  // The schema level for the updater; nothing here may fail the open.
  auto level_query = [](Connection& c) { return applied_level(c); };
  auto level = co_await pool->run(level_query);
  if (level && *level) {
    auto paths = update::UpdatePaths::in_data_dir(folder);
    const std::int64_t n = **level;
    auto write = [&paths, n] { return update::write_schema_marker(paths, n); };
    auto written = co_await base::run_blocking(write);
    if (!written) {
      base::log::warn("vellum_core::profile", "update schema marker not written",
                      {{"error", core_error_from_io(written.error()).detail.value_or("")}});
    }
  }
  co_return std::move(*pool);
}
#pragma GCC diagnostic pop

}  // namespace core::profile
