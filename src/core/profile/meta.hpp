#pragma once
// The row statements of the `meta`, `hosts` and `settings` tables. Each runs
// one statement on one borrowed connection; none joins another in a
// transaction. What the values mean (sealing, JSON) is the callers' concern.
#include "core/error.hpp"
#include "core/profile/pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace core::profile {

using Bytes = std::vector<std::uint8_t>;

// One row of `hosts` as the profile reads it.
struct HostRow {
  std::string origin;
  std::string kind;  // "account", "community" or "both"
  std::optional<std::string> pin;
  std::optional<std::string> instance_id;
  friend bool operator==(const HostRow&, const HostRow&) = default;
};

// The value stored under `key`, or none when no row has it.
asio::awaitable<std::expected<std::optional<Bytes>, CoreError>> meta_get(Pool pool, std::string key);
// Inserts the row or replaces its value (bound as a BLOB: `meta` is STRICT).
asio::awaitable<std::expected<void, CoreError>> meta_set(Pool pool, std::string key, Bytes value);

// Removes the row of `key`; no such row is no failure.
asio::awaitable<std::expected<void, CoreError>> meta_delete(Pool pool, std::string key);

// Whether the database holds nothing but `meta` rows whose keys are among
// `keys`: every other table of the schema (the migrations' record aside) is empty.
asio::awaitable<std::expected<bool, CoreError>> holds_only_meta(Pool pool, std::vector<std::string> keys);

// The row of `origin` (compared byte for byte), or none.
asio::awaitable<std::expected<std::optional<HostRow>, CoreError>> host_get(Pool pool, std::string origin);

// Records the account instance: a new row gets all five values; an existing
// row becomes kind 'account', keeps its own pin and instance id where it has
// them, and keeps everything else (added_at included).
asio::awaitable<std::expected<void, CoreError>> upsert_account_host(Pool pool, std::string origin,
                                                                    std::optional<std::string> pin,
                                                                    std::string instance_id, std::int64_t added_at);

// One setting's text, or none when it has no row.
asio::awaitable<std::expected<std::optional<std::string>, CoreError>> setting_get(Pool pool, std::string key);
// Stores a setting, or removes its row when given none.
asio::awaitable<std::expected<void, CoreError>> setting_set(Pool pool, std::string key,
                                                            std::optional<std::string> value);

}  // namespace core::profile
