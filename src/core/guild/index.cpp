/*
 * Keeps a sealed copy of each ready host's guilds in the profile database and reads it back.
 * schedule_save marks an origin as pending and starts save, which waits for the core's index lock,
 * clears the mark, seals a snapshot of the host's state on the blocking pool and replaces the
 * origin's rows in one transaction. load fetches the rows of all origins and lets open_index_row
 * drop those that do not open. Sealing and opening have to build the same row key, which ties a
 * value to its origin and guild.
 */
#include "core/guild/index.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <span>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/core.hpp"
#include "core/guild/host.hpp"
#include "core/profile/db.hpp"

namespace core::guild {

std::string index_row_key(std::string_view origin, std::string_view guild_id) {
  std::string key;
  key.reserve(origin.size() + 1 + guild_id.size());
  key.append(origin).append("|").append(guild_id);
  return key;
}

std::expected<std::vector<std::uint8_t>, CoreError> seal_index_value(const profile::ProfileStore& store,
                                                                     std::string_view origin,
                                                                     const wire::IndexValue& value) {
  std::string text;
  text.reserve(128);
  json::append_json(text, value);
  // The id is taken from the value itself, so key and contents name the same guild, as
  // open_index_row demands.
  return store.seal(kIndexTable, index_row_key(origin, value.full.guild.id),
                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<IndexedGuild> open_index_row(const profile::ProfileStore& store, GuildIndexRow row) {
  auto plain = store.unseal(kIndexTable, index_row_key(row.origin, row.guild_id), row.sealed);
  if (!plain) {
    base::log::warn("vellum_core::guild", "guild index row does not unseal: skipped", {{"host", row.origin}});
    return std::nullopt;
  }
  auto value = json::from_json<wire::IndexValue>(plain->view());
  // The seal vouches for the row key, not for what the text says: a value naming G8 but sealed for
  // G7 gets this far and is dropped without a log line.
  if (!value || value->full.guild.id != row.guild_id) return std::nullopt;
  return IndexedGuild{std::move(row.origin), std::move(value->user_id), std::move(value->full), row.ready_at};
}

namespace index {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "vellum_core::guild::index";

struct PreparedRow {
  std::string guild_id;
  std::vector<std::uint8_t> sealed;
};

// Sealed rows of the snapshot; none when the store lost its key meanwhile.
struct Prepared {
  // Can be a partial list when error or no_key is set. It must not be written then, as write_rows
  // would delete the rows of the guilds left out.
  std::vector<PreparedRow> rows;
  std::optional<CoreError> error;
  bool no_key = false;
};

// Needs a state with a user id, which save checks beforehand.
Prepared prepare(const profile::ProfileStore& store, const std::string& origin, const GuildState& s) {
  Prepared out;
  out.rows.reserve(s.guilds.size());
  for (const auto& g : s.guilds) {
    if (!store.has_storage_key()) {
      out.no_key = true;
      return out;
    }
    // The empty last member stands for the voice states, which are not saved. Copying the others
    // one by one leaves the shared snapshot untouched.
    wire::IndexValue value{1, *s.user_id, {g.guild, g.channels, g.roles, g.members, {}}};
    auto sealed = seal_index_value(store, origin, value);
    if (!sealed) {
      // The key can vanish between the check above and the seal. Asking again tells that case,
      // which ends quietly, from a real failure, which is logged.
      if (!store.has_storage_key()) out.no_key = true;
      else out.error = std::move(sealed.error());
      return out;
    }
    out.rows.push_back(PreparedRow{g.guild.id, std::move(*sealed)});
  }
  return out;
}

std::int64_t now_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of a negative time.
  return secs < 0 ? 0 : secs;
}

profile::DbResult<void> write_rows(profile::Connection& c, const std::string& origin,
                                   const std::vector<PreparedRow>& rows, std::int64_t ready_at) {
  // IMMEDIATE takes SQLite's write lock at once, so a busy database shows here, before anything is
  // deleted.
  if (auto r = c.execute("BEGIN IMMEDIATE"); !r) return r;
  auto body = [&]() -> profile::DbResult<void> {
    // Deleting first removes guilds the host no longer lists; with no rows to insert, the origin
    // ends up empty.
    auto del = c.prepare("DELETE FROM guild_index WHERE origin = ?");
    if (!del) return std::unexpected(std::move(del.error()));
    if (auto r = del->bind(1, origin).run(); !r) return r;
    for (const auto& row : rows) {
      auto ins = c.prepare("INSERT INTO guild_index (origin, guild_id, sealed, ready_at) VALUES (?, ?, ?, ?)");
      if (!ins) return std::unexpected(std::move(ins.error()));
      if (auto r = ins->bind(1, origin).bind(2, row.guild_id).bind_blob(3, row.sealed).bind(4, ready_at).run(); !r)
        return r;
    }
    return c.execute("COMMIT");
  };
  auto r = body();
  // SQLite ends the transaction itself on some errors, and a ROLLBACK would then fail. The caller
  // gets the first error, not the rollback's.
  if (!r && c.in_transaction()) (void)c.execute("ROLLBACK");
  return r;
}

}  // namespace

void schedule_save(asio::any_io_executor ex, std::shared_ptr<Core> core, std::string origin) {
  {
    std::lock_guard l(core->guild_index_pending_mu);
    if (!core->guild_index_pending.insert(origin).second) return;
  }
  // The detached coroutine outlives this call, so it takes over core and origin by value.
  asio::co_spawn(std::move(ex), save(std::move(core), std::move(origin)), asio::detached);
}

asio::awaitable<void> save(std::shared_ptr<Core> core, std::string origin) {
  // Held until the coroutine ends, database write included, so an older snapshot cannot overwrite
  // a newer one.
  auto held = co_await core->guild_index_lock.lock();
  {
    // From here on a new change schedules a save of its own.
    std::lock_guard l(core->guild_index_pending_mu);
    // A save called directly has no mark to clear.
    if (auto it = core->guild_index_pending.find(origin); it != core->guild_index_pending.end())
      core->guild_index_pending.erase(it);
  }
  auto host = find_host_conn(*core, origin);
  if (!host) co_return;
  // Read after the mark is cleared. The other way round, a change in between would find the mark,
  // schedule nothing and be lost.
  auto snapshot = host->state.borrow();
  host.reset();
  if (!snapshot->user_id || !snapshot->ready_once) co_return;
  auto store = core->profile_store();
  if (!store) co_return;

  // Serialising and sealing many members is work for the blocking pool.
  auto seal_job = [&] { return prepare(*store, origin, *snapshot); };
  Prepared prepared = co_await base::run_blocking(seal_job);
  // While the snapshot is held, a change to the state has to copy it, so it goes before the
  // database work.
  snapshot.reset();
  if (prepared.no_key) co_return;
  if (prepared.error) {
    base::log::info(kTarget, "guild index not saved", {{"host", origin}, {"error", to_string(*prepared.error)}});
    co_return;
  }
  // One time for all rows of the origin, taken at this save.
  const std::int64_t ready_at = now_secs();
  auto write_job = [&](profile::Connection& c) { return write_rows(c, origin, prepared.rows, ready_at); };
  auto written = co_await store->pool().run(write_job);
  if (!written)
    base::log::info(kTarget, "guild index not saved", {{"host", origin}, {"error", profile::to_string(written.error())}});
}

asio::awaitable<std::expected<std::vector<IndexedGuild>, CoreError>> load(std::shared_ptr<profile::ProfileStore> store) {
  auto read_job = [](profile::Connection& c) -> profile::DbResult<std::vector<GuildIndexRow>> {
    auto q = c.prepare("SELECT origin, guild_id, sealed, ready_at FROM guild_index ORDER BY origin, guild_id");
    if (!q) return std::unexpected(std::move(q.error()));
    std::vector<GuildIndexRow> rows;
    for (;;) {
      auto more = q->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto origin = q->text(0);
      auto guild_id = q->text(1);
      auto sealed = q->bytes(2);
      auto ready_at = q->int64(3);
      // An unreadable column fails the whole load, unlike a value that does not open, which costs
      // only its own row.
      if (!origin) return std::unexpected(std::move(origin.error()));
      if (!guild_id) return std::unexpected(std::move(guild_id.error()));
      if (!sealed) return std::unexpected(std::move(sealed.error()));
      if (!ready_at) return std::unexpected(std::move(ready_at.error()));
      rows.push_back(GuildIndexRow{std::move(*origin), std::move(*guild_id), std::move(*sealed), *ready_at});
    }
    return rows;
  };
  auto rows = co_await store->pool().run(read_job);
  if (!rows) co_return std::unexpected(profile::core_error_from_db(rows.error()));
  std::vector<IndexedGuild> out;
  out.reserve(rows->size());
  for (auto& row : *rows)
    if (auto g = open_index_row(*store, std::move(row))) out.push_back(std::move(*g));
  co_return out;
}

}  // namespace index
}  // namespace core::guild
