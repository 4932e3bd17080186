#pragma once
// One guild host as the core knows it (HostConn): its origin and pin, the
// watched live state (GuildState), the control of its gateway task; and the
// operations on the host table and on the state that everyone shares.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "core/view/state.hpp"
#include "core/view/status.hpp"
#include "core/error.hpp"
#include "core/guild/conn/rules.hpp"
#include "core/guild/table.hpp"
#include "core/sync/join.hpp"
#include "core/sync/queue.hpp"
#include "core/sync/watch.hpp"
#include "core/guild/command.hpp"
#include "core/wire/gateway.hpp"
#include "core/wire/guild.hpp"
#include "json/tree.hpp"

namespace core {
class Core;
}

namespace core::guild {

// The live state of one guild host. Readers share immutable snapshots; a
// writer changes the state in place unless a reader still holds the
// current snapshot, and copies it then.
struct GuildState {
  std::optional<std::int64_t> retry_at_ms;  // unix ms of the next attempt
  GuildList guilds;                         // in the host's order
  std::optional<std::string> user_id;       // the user's id on this host
  // The bearer token of the host's REST calls; shared, never copied.
  std::shared_ptr<const base::SecretString> guild_session;
  std::optional<CoreError> error;  // the last failure reported for the host
  std::optional<std::uint32_t> rtt_ms;
  std::uint64_t ready_count = 0;
  std::int64_t session_expires_at = 0;  // unix seconds, as the host gave it
  bool join_refused = false;
  bool ready_once = false;  // a ready was taken since the last reset
  std::optional<view::HostConnState> state;
};

using StateWatch = sync::WatchSender<GuildState>;
using StateReceiver = sync::WatchReceiver<GuildState>;

// One guild host's entry in the host table.
struct HostConn {
  HostConn(std::string origin, std::optional<std::string> pin) : origin(std::move(origin)), pin(std::move(pin)) {}
  HostConn(const HostConn&) = delete;
  HostConn& operator=(const HostConn&) = delete;

  const std::string origin;              // normalised; the table key
  const std::optional<std::string> pin;  // certificate pin; none for WebPKI
  StateWatch state;

  // Each behind its own mutex; never two of them held at once, never across a wait.
  std::mutex commands_mu;
  CommandSender commands;  // closed until a task starts; fresh at each start
  std::mutex task_mu;
  std::optional<sync::JoinHandle> task;
  std::mutex invite_mu;
  std::optional<std::string> pending_invite;
};

using HostPtr = std::shared_ptr<HostConn>;

// ---------------------------------------------------------------------------
// Texts and identifiers.

// "https://" + the lower-case host + ":port" unless 443, for an https URL
// without credentials whose host is a valid instance name (path, query and
// fragment ignored); else `bad_request` "origin".
std::expected<std::string, CoreError> parse_origin(std::string_view text);

// Both texts read as origins and normalise to the same one.
bool same_origin(std::string_view a, std::string_view b);

// A guild id by the ULID rule, unchanged; else `bad_request` "id".
std::expected<std::string, CoreError> check_id(std::string_view text);

// ---------------------------------------------------------------------------
// The host table.

// The entry of the normalised origin, made when missing (true): with the
// given pin, else the pin table's pin for its host. An existing entry keeps its pin.
std::expected<std::pair<HostPtr, bool>, CoreError> host_entry(Core& core, std::string_view origin,
                                                              std::optional<std::string> pin);
// Never creates; pass a normalised origin.
HostPtr find_host_conn(const Core& core, std::string_view origin);
void remove_host(Core& core, std::string_view origin);

// host.rtt: the entry's last round trip, null without an entry or a measurement.
std::expected<std::optional<std::uint32_t>, CoreError> host_rtt(const Core& core, std::string_view host);

// ---------------------------------------------------------------------------
// Guild lists (the list rules, keep_voice_order and upsert_guild_entry, are
// in core/guild/conn/rules.hpp).

// One guild as the pages see it, live (no `stale`).
view::GuildView guild_view(const HostConn& host, const GuildState& s, const wire::GuildFull& guild);
// The same of every guild of the state, appended as the answer's values
// written straight from the state (no guild is copied first).
void append_guild_values(json::Value::Array& out, const HostConn& host, const GuildState& s);
// The same entries as text, comma-separated, after a comma when `out` holds
// some and does not end with the '[' that opens the list.
void append_guild_text(std::string& out, const HostConn& host, const GuildState& s);
// The same of the given guilds of the state, in their order.
void append_guild_text(std::string& out, const HostConn& host, const GuildState& s,
                       std::span<const wire::GuildFull* const> guilds);

// ---------------------------------------------------------------------------
// State writers: each one change under the watch's write lock that wakes
// every receiver.

// `state` and `retry_at_ms` as given; `error` only when one is given.
void publish_host_state(HostConn& host, view::HostConnState state, std::optional<std::int64_t> retry_at_ms,
                        std::optional<CoreError> error);
// Publishes the state (no retry time), then `host.connection` on the bus.
void emit_host_connection(Core& core, HostConn& host, view::HostConnState state, std::optional<CoreError> error);
void emit_host_connection_at(Core& core, HostConn& host, view::HostConnState state,
                             std::optional<std::int64_t> retry_at_ms, std::optional<CoreError> error);

// closed, no guild session; no event.
void state_mark_closed(HostConn& host);
// Guilds, user id, expiry, ready_once and retry time back to their start.
void state_reset(HostConn& host);
void state_upsert_guild(HostConn& host, wire::GuildFull guild);
// Appends unless listed; wakes the receivers either way.
void state_add_guild(HostConn& host, wire::GuildFull guild);

// A ready taken: guilds (voice order kept per guild), user id, guild
// session, expiry; error cleared; ready_count + 1; ready_once.
void state_apply_ready(HostConn& host, wire::gateway::Ready ready);
void state_forget_guild_session(HostConn& host);
void state_set_error(HostConn& host, CoreError error);
void state_set_session_expiry(HostConn& host, std::int64_t expires_at);
void state_set_rtt(HostConn& host, std::uint32_t rtt_ms);
// join_refused and no guild session.
void state_mark_join_refused(HostConn& host);
void state_clear_join_refused(HostConn& host);

}  // namespace core::guild
