#pragma once
// The guild index of the profile database: one sealed IndexValue per guild
// host and guild, listed by guild.list also while the host is down.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/profile/store.hpp"
#include "core/wire/index.hpp"

namespace core {
class Core;
}

namespace core::guild {

inline constexpr std::string_view kIndexTable = "guild_index";

// One row of `guild_index` as read from the database.
struct GuildIndexRow {
  std::string origin;
  std::string guild_id;
  std::vector<std::uint8_t> sealed;
  std::int64_t ready_at = 0;
};

// What guild.list takes from a row that opens.
struct IndexedGuild {
  std::string origin;
  std::string user_id;
  wire::GuildFull full;
  std::int64_t ready_at = 0;
};

// The row key the value is sealed under: "<origin>|<guild id>".
std::string index_row_key(std::string_view origin, std::string_view guild_id);

// The sealed value of a row: the IndexValue's compact text, sealed for that row.
std::expected<std::vector<std::uint8_t>, CoreError> seal_index_value(const profile::ProfileStore& store,
                                                                     std::string_view origin,
                                                                     const wire::IndexValue& value);

// One row as guild.list shows it, or none when it is skipped: a value that
// does not unseal (logged), does not decode, or names another guild.
std::optional<IndexedGuild> open_index_row(const profile::ProfileStore& store, GuildIndexRow row);

namespace index {

// Starts a detached save of the host's rows and returns at once. A save of
// the origin that is already waiting for its turn takes this change too (it
// reads the state when it gets the lock), so no second one is queued.
void schedule_save(boost::asio::any_io_executor ex, std::shared_ptr<Core> core, std::string origin);

// Rewrites every row of the origin from the host's live state, under the
// core's index lock: nothing for a host that is unknown, not ready since its
// last reset, or without a user id, open store or storage key; a failure is
// logged ("guild index not saved") and the previous rows stay.
boost::asio::awaitable<void> save(std::shared_ptr<Core> core, std::string origin);

// Every row that opens, by origin and guild id; a failed query or column
// fails the load.
boost::asio::awaitable<std::expected<std::vector<IndexedGuild>, CoreError>> load(
    std::shared_ptr<profile::ProfileStore> store);

}  // namespace index
}  // namespace core::guild
