/*
 * Reads and writes the rows of `meta`, `hosts` and `settings` through the pool. Each public
 * function is a coroutine that builds a job around its own parameters and hands it to `on_pool`,
 * which runs it on a connection and turns a database error into a `CoreError`. Within a job every
 * step that can fail is checked before the next, and the first error ends it. A row that does not
 * exist is a success holding none, not an error.
 */
#include "core/profile/meta.hpp"

#include "core/profile/db.hpp"
#include "core/profile/migrate.hpp"

namespace core::profile {

namespace {

// Runs one job on the pool and maps a database failure.
template <class F>
auto on_pool(const Pool& pool, F& job) -> asio::awaitable<std::expected<
    typename std::invoke_result_t<F&, Connection&>::value_type, CoreError>> {
  // The job is passed by reference and stays in the caller's frame, which is suspended here until
  // the pool has finished with it.
  auto r = co_await pool.run(job);
  if (!r) co_return std::unexpected(core_error_from_db(r.error()));
  // A job that returns no value leaves nothing to move out of the result, so success has to be
  // built separately.
  if constexpr (std::is_void_v<typename std::invoke_result_t<F&, Connection&>::value_type>) {
    co_return std::expected<void, CoreError>{};
  } else {
    co_return std::move(*r);
  }
}

}  // namespace

asio::awaitable<std::expected<std::optional<Bytes>, CoreError>> meta_get(Pool pool, std::string key) {
  // Capturing by reference is sound because `key` is a by-value parameter: it lives in the
  // coroutine frame until the wait below is over. The other jobs here rely on the same rule.
  auto job = [&key](Connection& c) -> DbResult<std::optional<Bytes>> {
    auto st = c.prepare("SELECT value FROM meta WHERE key = ?");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, key);
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<Bytes>{};
    auto v = st->bytes(0);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<Bytes>(std::move(*v));
  };
  co_return co_await on_pool(pool, job);
}

asio::awaitable<std::expected<void, CoreError>> meta_set(Pool pool, std::string key, Bytes value) {
  auto job = [&key, &value](Connection& c) -> DbResult<void> {
    // Insert and replace are one statement, so no other writer can slip in between a look for the
    // row and the write.
    auto st = c.prepare(
        "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, key).bind_blob(2, value);
    return st->run();
  };
  co_return co_await on_pool(pool, job);
}

asio::awaitable<std::expected<void, CoreError>> meta_delete(Pool pool, std::string key) {
  auto job = [&key](Connection& c) -> DbResult<void> {
    auto st = c.prepare("DELETE FROM meta WHERE key = ?");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, key);
    return st->run();
  };
  co_return co_await on_pool(pool, job);
}

asio::awaitable<std::expected<bool, CoreError>> holds_only_meta(Pool pool, std::vector<std::string> keys) {
  auto job = [&keys](Connection& c) -> DbResult<bool> {
    std::vector<std::string> tables;
    {
      // The underscore is a wildcard in LIKE, so it is escaped to skip only names that begin with
      // "sqlite_". Unescaped, a table called "sqlitex1" would be passed over as well. The names
      // are gathered first, and this statement is gone before the tables are queried.
      auto st = c.prepare("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
      if (!st) return std::unexpected(std::move(st.error()));
      for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        auto name = st->text(0);
        if (!name) return std::unexpected(std::move(name.error()));
        tables.push_back(std::move(*name));
      }
    }
    for (const auto& t : tables) {
      if (t == kMigrationsTable) continue;  // the migrations' own record, not profile data
      std::string sql;
      if (t == "meta") {
        // One placeholder per allowed key.
        sql = "SELECT EXISTS (SELECT 1 FROM meta WHERE key NOT IN (";
        // Two keys give "?,?". With no keys the list is empty, which SQLite accepts: NOT IN is
        // then true for each row, so a single `meta` row makes the answer false.
        for (std::size_t i = 0; i < keys.size(); ++i) sql += i ? ",?" : "?";
        sql += "))";
      } else {
        // The name comes from the schema itself; quoted as an identifier all the same.
        std::string quoted = "\"";
        // A quote inside the name is doubled, so a"b becomes "a""b". The opening quote is already
        // in place and the closing one is added with the statement.
        for (char ch : t) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        sql = "SELECT EXISTS (SELECT 1 FROM " + quoted + "\")";
      }
      // A table name cannot be bound as a parameter, so each table needs a statement of its own.
      auto st = c.prepare(sql);
      if (!st) return std::unexpected(std::move(st.error()));
      // Parameters count from 1 and the vector from 0, hence the shift. The other tables'
      // statements have no placeholders to fill.
      if (t == "meta")
        for (std::size_t i = 0; i < keys.size(); ++i) st->bind(static_cast<int>(i + 1), keys[i]);
      auto row = st->step();
      if (!row) return std::unexpected(std::move(row.error()));
      auto any = st->optional_int64(0);
      if (!any) return std::unexpected(std::move(any.error()));
      // EXISTS answers 1 as soon as one row is found, and one such table settles the matter
      // without asking the rest.
      if (*any && **any != 0) return false;
    }
    // Also the answer when the schema lists no tables to check.
    return true;
  };
  co_return co_await on_pool(pool, job);
}

asio::awaitable<std::expected<void, CoreError>> upsert_account_host(Pool pool, std::string origin,
                                                                    std::optional<std::string> pin,
                                                                    std::string instance_id, std::int64_t added_at) {
  auto job = [&](Connection& c) -> DbResult<void> {
    // COALESCE puts the stored value first: a stored pin "OWN" survives an incoming "PIN", while a
    // stored NULL takes it. `added_at` is absent from the update list, so a row added at 7 stays
    // at 7 when the call brings 100.
    auto st = c.prepare(
        "INSERT INTO hosts (origin, kind, pin, instance_id, added_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT(origin) DO "
        "UPDATE SET kind = excluded.kind, pin = COALESCE(hosts.pin, excluded.pin), instance_id = "
        "COALESCE(hosts.instance_id, excluded.instance_id)");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, origin).bind(2, std::string_view("account"));
    // No pin must be bound as NULL, not as an empty text: COALESCE would take an empty text for a
    // pin and keep it against a later real one.
    if (pin) {
      st->bind(3, *pin);
    } else {
      st->bind_null(3);
    }
    st->bind(4, instance_id).bind(5, added_at);
    return st->run();
  };
  co_return co_await on_pool(pool, job);
}

asio::awaitable<std::expected<std::optional<HostRow>, CoreError>> host_get(Pool pool, std::string origin) {
  auto job = [&origin](Connection& c) -> DbResult<std::optional<HostRow>> {
    auto st = c.prepare("SELECT origin, kind, pin, instance_id FROM hosts WHERE origin = ?");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, origin);
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<HostRow>{};
    // By name, as the columns are the contract rather than their order.
    auto col = [&](std::string_view name) { return st->column_index(name); };
    auto i_origin = col("origin");
    auto i_kind = col("kind");
    auto i_pin = col("pin");
    auto i_instance = col("instance_id");
    // The four lookups are checked together, before any index is used to read a value.
    for (auto* i : {&i_origin, &i_kind, &i_pin, &i_instance}) {
      if (!*i) return std::unexpected(std::move(i->error()));
    }
    HostRow h;
    // Origin and kind must be TEXT, while pin and instance id may also be NULL. Reading stops at
    // the first column of the wrong type, and its error is the one reported.
    auto o = st->text(*i_origin);
    if (!o) return std::unexpected(std::move(o.error()));
    auto k = st->text(*i_kind);
    if (!k) return std::unexpected(std::move(k.error()));
    auto p = st->optional_text(*i_pin);
    if (!p) return std::unexpected(std::move(p.error()));
    auto id = st->optional_text(*i_instance);
    if (!id) return std::unexpected(std::move(id.error()));
    h.origin = std::move(*o);
    h.kind = std::move(*k);
    h.pin = std::move(*p);
    h.instance_id = std::move(*id);
    return std::optional<HostRow>(std::move(h));
  };
  co_return co_await on_pool(pool, job);
}

asio::awaitable<std::expected<std::optional<std::string>, CoreError>> setting_get(Pool pool, std::string key) {
  auto job = [&key](Connection& c) -> DbResult<std::optional<std::string>> {
    auto st = c.prepare("SELECT value FROM settings WHERE key = ?");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, key);
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::string>{};
    auto v = st->text(0);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<std::string>(std::move(*v));
  };
  co_return co_await on_pool(pool, job);
}

asio::awaitable<std::expected<void, CoreError>> setting_set(Pool pool, std::string key,
                                                            std::optional<std::string> value) {
  auto job = [&key, &value](Connection& c) -> DbResult<void> {
    // Both statements have the key as their first parameter, so its binding is shared, and only
    // the insert has a second. An empty text is still a value and is stored; only none removes the
    // row.
    auto st = value ? c.prepare("INSERT INTO settings (key, value) VALUES (?, ?) "
                                "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
                    : c.prepare("DELETE FROM settings WHERE key = ?");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, key);
    if (value) st->bind(2, *value);
    return st->run();
  };
  co_return co_await on_pool(pool, job);
}

}  // namespace core::profile
