/*
 * Turns host texts into normalised origins, keeps the host table keyed by them, writes guild views
 * as JSON values or text, and changes each host's watched state. Table entries are shared pointers
 * to a HostConn, whose state is changed here only through its modify call, one call per operation.
 * Costly work is done before that call, and large or secret values are moved out to be released
 * after it. The emit functions publish the state first and put the event on the bus second.
 */
#include "core/guild/host.hpp"

#include <algorithm>

#include "core/core.hpp"
#include "core/events/events.hpp"
#include "core/strings.hpp"
#include "json/record.hpp"
#include "json/sorted_text.hpp"
#include "proto/links.hpp"
#include "proto/ulid.hpp"
#include "proto/url.hpp"

namespace core::guild {

namespace {

CoreError bad_origin() { return CoreError::bad_request("origin"); }

}  // namespace

std::expected<std::string, CoreError> parse_origin(std::string_view text) {
  auto url = proto::url::parse(text);
  // A text that doesn't parse, another scheme and credentials in the URL all give the same error,
  // so the caller can't tell them apart.
  if (!url || url->scheme() != "https" || url->has_credentials()) return std::unexpected(bad_origin());
  const auto& host = url->host_record();
  if (!host || host->kind == proto::url::HostKind::empty || host->text.empty()) return std::unexpected(bad_origin());
  std::string origin = proto::links::ascii_lowercase_owned(host->text, url->effective_port().value_or(443));
  // The predicate also covers pin markers, as its name says, so the prefix test keeps only results
  // in the https form.
  if (!proto::links::is_origin_or_pin_marker(origin) || !origin.starts_with("https://"))
    return std::unexpected(bad_origin());
  return origin;
}

bool same_origin(std::string_view a, std::string_view b) {
  // A text that isn't an origin equals nothing, not even itself.
  auto x = parse_origin(a);
  if (!x) return false;
  auto y = parse_origin(b);
  return y && *x == *y;
}

std::expected<std::string, CoreError> check_id(std::string_view text) {
  if (!proto::ulid::is_ulid(text)) return std::unexpected(CoreError::bad_request("id"));
  return std::string(text);
}

// ---------------------------------------------------------------------------

std::expected<std::pair<HostPtr, bool>, CoreError> host_entry(Core& core, std::string_view origin,
                                                              std::optional<std::string> pin) {
  auto normal = parse_origin(origin);
  if (!normal) return std::unexpected(std::move(normal.error()));
  // The lambda builds an entry only when the table has none for this origin, so the pin passed in
  // is ignored for an existing host. Normalising first makes different spellings of one host meet
  // in one entry.
  return core.hosts->find_or_insert(*normal, [&] {
    if (!pin) {
      if (auto host = origin_https_host(*normal)) pin = core.pins.get(*host);
    }
    return std::make_shared<HostConn>(*normal, std::move(pin));
  });
}

// The origin is looked up as given. Callers with raw text must run parse_origin first, as host_rtt
// does.
HostPtr find_host_conn(const Core& core, std::string_view origin) { return core.hosts->find(origin); }

void remove_host(Core& core, std::string_view origin) { core.hosts->remove(origin); }

std::expected<std::optional<std::uint32_t>, CoreError> host_rtt(const Core& core, std::string_view host) {
  auto origin = parse_origin(host);
  if (!origin) return std::unexpected(std::move(origin.error()));
  auto conn = find_host_conn(core, *origin);
  // A valid origin without an entry is a success holding null. Only a text that isn't an origin is
  // an error.
  if (!conn) return std::optional<std::uint32_t>{};
  return conn->state.read([](const GuildState& s) { return s.rtt_ms; });
}

// ---------------------------------------------------------------------------

namespace {

bool listed(const GuildList& guilds, std::string_view id) {
  return std::any_of(guilds.begin(), guilds.end(), [&](const wire::GuildFull& g) { return g.guild.id == id; });
}

}  // namespace

view::GuildView guild_view(const HostConn& host, const GuildState& s, const wire::GuildFull& guild) {
  // The user id is an empty string until a ready has supplied one.
  return view::GuildView{host.origin, host.pin.has_value(), s.user_id.value_or(std::string()), guild, std::nullopt};
}

void append_guild_values(json::Value::Array& out, const HostConn& host, const GuildState& s) {
  // The view's own members as its record writes them, with an empty guild
  // whose value is then replaced by the state's guild.
  const json::Value head =
      json::to_value(view::GuildView{host.origin, host.pin.has_value(), s.user_id.value_or(std::string()), {}, std::nullopt});
  out.reserve(out.size() + s.guilds.size());
  for (const auto& g : s.guilds) {
    // The host's own members are converted once in `head`. Each guild gets a copy in which only
    // "full" is replaced.
    json::Value v = head;
    v.set("full", json::to_value(g));
    out.push_back(std::move(v));
  }
}

namespace {

// This pair lets append_text_of walk both a list of guilds and a span of pointers. The pointers
// must not be null, as they are dereferenced unchecked.
const wire::GuildFull& guild_of(const wire::GuildFull& g) { return g; }
const wire::GuildFull& guild_of(const wire::GuildFull* g) { return *g; }

template <class Guilds>
void append_text_of(std::string& out, const HostConn& host, const GuildState& s, const Guilds& guilds) {
  // The view's own members are written once: its text with an empty guild
  // has "full" first (keys in byte order), so each entry is that head, the
  // guild's text and the same tail.
  view::GuildView empty{host.origin, host.pin.has_value(), s.user_id.value_or(std::string()), {}, std::nullopt};
  const std::string whole = json::to_sorted_json(empty);
  const std::string head = "{\"full\":" + json::to_sorted_json(empty.full);
  // With E for the empty guild's text, `whole` is {"full":E,...} and `head` is {"full":E, so
  // `tail` is everything from the comma to the closing brace. Should another key ever sort before
  // "full", the prefix fails to match and each entry is written in full instead. `tail` points
  // into `whole`, which must outlive the loop.
  const bool split = whole.starts_with(head);
  const std::string_view tail = split ? std::string_view(whole).substr(head.size()) : std::string_view();
  for (const auto& entry : guilds) {
    const wire::GuildFull& g = guild_of(entry);
    // Tested for every entry, so it separates entries of this call as well as those an earlier
    // call left in `out`.
    if (!out.empty() && out.back() != '[') out += ',';
    if (!split) {
      json::append_sorted_json(out, guild_view(host, s, g));
      continue;
    }
    out += "{\"full\":";
    json::append_sorted_json(out, g);
    out += tail;
  }
}

}  // namespace

void append_guild_text(std::string& out, const HostConn& host, const GuildState& s) {
  append_text_of(out, host, s, s.guilds);
}

void append_guild_text(std::string& out, const HostConn& host, const GuildState& s,
                       std::span<const wire::GuildFull* const> guilds) {
  append_text_of(out, host, s, guilds);
}

// ---------------------------------------------------------------------------

void publish_host_state(HostConn& host, view::HostConnState state, std::optional<std::int64_t> retry_at_ms,
                        std::optional<CoreError> error) {
  host.state.modify([&](GuildState& s) {
    s.state = state;
    s.retry_at_ms = retry_at_ms;
    // Without a new error the earlier one stays; a ready or state_set_error replaces or clears it.
    if (error) s.error = std::move(error);
  });
}

void emit_host_connection_at(Core& core, HostConn& host, view::HostConnState state,
                             std::optional<std::int64_t> retry_at_ms, std::optional<CoreError> error) {
  // `error` is copied here because the event below takes it by move. The state comes first, so
  // whoever handles the event can already read it there.
  publish_host_state(host, state, retry_at_ms, error);
  events::emit(core.bus, events::CoreEvent{events::HostConnection{host.origin, state, std::move(error), retry_at_ms}});
}

void emit_host_connection(Core& core, HostConn& host, view::HostConnState state, std::optional<CoreError> error) {
  // Passing no retry time also clears one published earlier.
  emit_host_connection_at(core, host, state, std::nullopt, std::move(error));
}

void state_mark_closed(HostConn& host) {
  std::shared_ptr<const base::SecretString> session;  // released after the lock
  host.state.modify([&](GuildState& s) {
    s.state = view::HostConnState::Closed;
    session = std::move(s.guild_session);
    s.guild_session.reset();
  });
}

// The guild session, the error, the round trip, ready_count and the connection state are left as
// they are.
void state_reset(HostConn& host) {
  GuildList guilds;  // released after the lock: they may be large
  host.state.modify([&](GuildState& s) {
    guilds = std::exchange(s.guilds, GuildList{});
    s.user_id.reset();
    s.session_expires_at = 0;
    s.ready_once = false;
    s.retry_at_ms.reset();
  });
}

void state_upsert_guild(HostConn& host, wire::GuildFull guild) {
  host.state.modify([&](GuildState& s) { upsert_guild_entry(s.guilds, std::move(guild)); });
}

void state_add_guild(HostConn& host, wire::GuildFull guild) {
  // Done before the lock because it goes through the guild's members.
  share_texts(guild);
  host.state.modify([&](GuildState& s) {
    // A guild already listed keeps its held version, unlike in state_upsert_guild, which replaces
    // it.
    if (!listed(s.guilds, guild.guild.id)) s.guilds.push_back(std::move(guild));
  });
}

void state_apply_ready(HostConn& host, wire::gateway::Ready ready) {
  auto session = std::make_shared<const base::SecretString>(std::move(ready.guild_session));
  share_texts(ready.guilds);  // before the lock: it visits every member
  GuildList old;  // released after the lock
  host.state.modify([&](GuildState& s) {
    for (auto& g : ready.guilds) {
      const auto* held = s.guilds.find_if([&](const wire::GuildFull& o) { return o.guild.id == g.guild.id; });
      // Must run before the exchange below, while the held guilds are still there to give their
      // order. A guild that wasn't held keeps the order the host sent.
      if (held) keep_voice_order(held->voice_states, g.voice_states);
    }
    old = std::exchange(s.guilds, GuildList(std::move(ready.guilds)));
    s.user_id = std::move(ready.user_id);
    s.guild_session = std::move(session);
    s.session_expires_at = ready.session_expires_at;
    s.error.reset();
    // state_reset clears ready_once but not this count, so it keeps rising across resets.
    ++s.ready_count;
    s.ready_once = true;
  });
}

void state_forget_guild_session(HostConn& host) {
  // Drops only the state's own pointer. A caller that copied it earlier keeps the token alive
  // until it lets go.
  host.state.modify([](GuildState& s) { s.guild_session.reset(); });
}

void state_set_error(HostConn& host, CoreError error) {
  host.state.modify([&](GuildState& s) { s.error = std::move(error); });
}

void state_set_session_expiry(HostConn& host, std::int64_t expires_at) {
  host.state.modify([&](GuildState& s) { s.session_expires_at = expires_at; });
}

void state_set_rtt(HostConn& host, std::uint32_t rtt_ms) {
  host.state.modify([&](GuildState& s) { s.rtt_ms = rtt_ms; });
}

void state_mark_join_refused(HostConn& host) {
  host.state.modify([](GuildState& s) {
    // Neither a ready nor state_reset clears this flag; state_clear_join_refused does, without
    // bringing the session back.
    s.join_refused = true;
    s.guild_session.reset();
  });
}

void state_clear_join_refused(HostConn& host) {
  host.state.modify([](GuildState& s) { s.join_refused = false; });
}

}  // namespace core::guild
