#pragma once
// profile.db: opening it as a pool, bringing its schema up to date and
// recording the schema level for the updater.
#include "core/error.hpp"
#include "core/profile/pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>

namespace core::profile {

// Database failures reach the pages as `internal` with the failure's text.
CoreError core_error_from_db(const DbError& e);

struct DbOptions {
  PoolOptions pool{};
  std::chrono::milliseconds busy_timeout{5000};
};

// Opens `profile.db` in the profile folder (creating it when missing) with one
// connection established, applies the migrations the program carries and
// writes the schema marker `updates/schema.json` (a failure there is only
// logged).
asio::awaitable<std::expected<Pool, CoreError>> open_db(std::filesystem::path folder, DbOptions options = {});

}  // namespace core::profile
