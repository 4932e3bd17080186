#include "core/guild/host.hpp"

#include <algorithm>

#include "core/core.hpp"
#include "core/events/events.hpp"
#include "core/helpers.hpp"
#include "proto/links.hpp"
#include "proto/ulid.hpp"
#include "proto/url.hpp"

namespace core::guild {

namespace {

CoreError bad_origin() { return CoreError::bad_request("origin"); }

}  // namespace

std::expected<std::string, CoreError> parse_origin(std::string_view text) {
  auto url = proto::url::parse(text);
  if (!url || url->scheme() != "https" || url->has_credentials()) return std::unexpected(bad_origin());
  const auto& host = url->host_record();
  if (!host || host->kind == proto::url::HostKind::empty || host->text.empty()) return std::unexpected(bad_origin());
  std::string origin = proto::links::ascii_lowercase_owned(host->text, url->effective_port().value_or(443));
  if (!proto::links::is_origin_or_pin_marker(origin) || !origin.starts_with("https://"))
    return std::unexpected(bad_origin());
  return origin;
}

bool same_origin(std::string_view a, std::string_view b) {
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
  return core.hosts.find_or_insert(*normal, [&] {
    if (!pin) {
      if (auto host = origin_https_host(*normal)) pin = core.pins.get(*host);
    }
    return std::make_shared<HostConn>(*normal, std::move(pin));
  });
}

HostPtr find_host_conn(const Core& core, std::string_view origin) { return core.hosts.find(origin); }

void remove_host(Core& core, std::string_view origin) { core.hosts.remove(origin); }

std::expected<std::optional<std::uint32_t>, CoreError> host_rtt(const Core& core, std::string_view host) {
  auto origin = parse_origin(host);
  if (!origin) return std::unexpected(std::move(origin.error()));
  auto conn = find_host_conn(core, *origin);
  if (!conn) return std::optional<std::uint32_t>{};
  return conn->state.read([](const GuildState& s) { return s.rtt_ms; });
}

// ---------------------------------------------------------------------------

void keep_voice_order(std::span<const wire::VoiceState> old, std::vector<wire::VoiceState>& fresh) {
  if (old.empty() || fresh.size() < 2) return;
  std::vector<wire::VoiceState> ordered;
  ordered.reserve(fresh.size());
  std::vector<bool> taken(fresh.size(), false);
  for (const auto& o : old) {
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      if (!taken[i] && fresh[i].user_id == o.user_id && fresh[i].channel_id == o.channel_id) {
        taken[i] = true;
        ordered.push_back(std::move(fresh[i]));
        break;
      }
    }
  }
  for (std::size_t i = 0; i < fresh.size(); ++i)
    if (!taken[i]) ordered.push_back(std::move(fresh[i]));
  fresh = std::move(ordered);
}

namespace {

std::optional<std::size_t> index_of(const std::vector<GuildPtr>& guilds, std::string_view id) {
  for (std::size_t i = 0; i < guilds.size(); ++i)
    if (guilds[i]->guild.id == id) return i;
  return std::nullopt;
}

}  // namespace

void upsert_guild_entry(std::vector<GuildPtr>& guilds, wire::GuildFull guild) {
  if (auto i = index_of(guilds, guild.guild.id)) {
    keep_voice_order(guilds[*i]->voice_states, guild.voice_states);
    guilds[*i] = std::make_shared<const wire::GuildFull>(std::move(guild));
    return;
  }
  guilds.push_back(std::make_shared<const wire::GuildFull>(std::move(guild)));
}

std::optional<std::size_t> find_guild(const GuildState& s, std::string_view guild_id) {
  return index_of(s.guilds, guild_id);
}

wire::GuildFull& edit_guild(GuildState& s, std::size_t i) {
  GuildPtr& slot = s.guilds.at(i);
  // The state's writer holds the watch's write lock, so a count of one means
  // no snapshot can reach this guild: it was made non-const and may change in place.
  if (slot.use_count() != 1) slot = std::make_shared<const wire::GuildFull>(*slot);
  return const_cast<wire::GuildFull&>(*slot);
}

api::GuildView guild_view(const HostConn& host, const GuildState& s, const wire::GuildFull& guild) {
  return api::GuildView{host.origin, host.pin.has_value(), s.user_id.value_or(std::string()), guild, std::nullopt};
}

std::vector<api::GuildView> collect_host_guilds(const HostConn& host, const GuildState& s) {
  std::vector<api::GuildView> out;
  out.reserve(s.guilds.size());
  for (const auto& g : s.guilds) out.push_back(guild_view(host, s, *g));
  return out;
}

// ---------------------------------------------------------------------------

void publish_host_state(HostConn& host, api::HostConnState state, std::optional<std::int64_t> retry_at_ms,
                        std::optional<CoreError> error) {
  host.state.modify([&](GuildState& s) {
    s.state = state;
    s.retry_at_ms = retry_at_ms;
    if (error) s.error = std::move(error);
  });
}

void emit_host_connection_at(Core& core, HostConn& host, api::HostConnState state,
                             std::optional<std::int64_t> retry_at_ms, std::optional<CoreError> error) {
  publish_host_state(host, state, retry_at_ms, error);
  events::emit(core.bus, events::CoreEvent{events::HostConnection{host.origin, state, std::move(error), retry_at_ms}});
}

void emit_host_connection(Core& core, HostConn& host, api::HostConnState state, std::optional<CoreError> error) {
  emit_host_connection_at(core, host, state, std::nullopt, std::move(error));
}

void state_mark_closed(HostConn& host) {
  std::shared_ptr<const base::SecretString> session;  // released after the lock
  host.state.modify([&](GuildState& s) {
    s.state = api::HostConnState::Closed;
    session = std::move(s.guild_session);
    s.guild_session.reset();
  });
}

void state_reset(HostConn& host) {
  std::vector<GuildPtr> guilds;  // released after the lock: they may be large
  host.state.modify([&](GuildState& s) {
    guilds.swap(s.guilds);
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
  host.state.modify([&](GuildState& s) {
    if (!index_of(s.guilds, guild.guild.id))
      s.guilds.push_back(std::make_shared<const wire::GuildFull>(std::move(guild)));
  });
}

void state_apply_ready(HostConn& host, wire::gateway::Ready ready) {
  std::vector<GuildPtr> fresh;
  fresh.reserve(ready.guilds.size());
  auto session = std::make_shared<const base::SecretString>(std::move(ready.guild_session));
  std::vector<GuildPtr> old;  // released after the lock
  host.state.modify([&](GuildState& s) {
    for (auto& g : ready.guilds) {
      if (auto i = index_of(s.guilds, g.guild.id)) keep_voice_order(s.guilds[*i]->voice_states, g.voice_states);
      fresh.push_back(std::make_shared<const wire::GuildFull>(std::move(g)));
    }
    old = std::exchange(s.guilds, std::move(fresh));
    s.user_id = std::move(ready.user_id);
    s.guild_session = std::move(session);
    s.session_expires_at = ready.session_expires_at;
    s.error.reset();
    ++s.ready_count;
    s.ready_once = true;
  });
}

void state_forget_guild_session(HostConn& host) {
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
    s.join_refused = true;
    s.guild_session.reset();
  });
}

void state_clear_join_refused(HostConn& host) {
  host.state.modify([](GuildState& s) { s.join_refused = false; });
}

}  // namespace core::guild
