/*
 * Fetches one guild from its host and makes it known locally. The guild is merged into the host's
 * state first, then the index save is scheduled and the event emitted, so both follow a state that
 * already holds it. A failure at an earlier step returns its error and leaves that state
 * untouched.
 */
#include "core/guild/conn/refresh.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "core/events/events.hpp"
#include "core/guild/access.hpp"
#include "core/guild/conn/frames.hpp"
#include "core/guild/host.hpp"
#include "core/guild/index.hpp"
#include "core/host/host.hpp"
#include "core/wire/gateway.hpp"
#include "core/wire/guild.hpp"
#include "json/tree.hpp"

namespace core::guild {

namespace asio = boost::asio;

namespace {

// The pages cannot tell it from a guild.create the host dispatched.
events::GuildEvent guild_created(const std::string& origin, const wire::GuildFull& full) {
  const wire::gateway::GuildCreated payload{full};
  return events::GuildEvent{origin, events::guild_event_doc("guild.create", payload)};
}

}  // namespace

asio::awaitable<std::expected<view::GuildView, CoreError>> fetch_guild(CorePtr core, std::string origin,
                                                                     std::string guild_id) {
  auto target = co_await host_request(core, origin);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The id becomes part of the request path, so it is checked before the path is built.
  auto id = check_id(guild_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  const host::HostTarget& bearer = *target;
  const std::string path = "/guild/v1/guilds/" + *id;
  auto full = co_await host::fetch_json<wire::GuildFull>(bearer, path, "guild-get", host::kListLimit);
  if (!full) co_return std::unexpected(std::move(full.error()));

  auto normal = parse_origin(origin);
  if (!normal) co_return std::unexpected(std::move(normal.error()));
  // Looked up only after the fetch, since the host may have been removed while the request was
  // under way; the result is then HostUnknown.
  HostPtr host = find_host_conn(*core, *normal);
  if (!host) co_return std::unexpected(CoreError::make(CoreErrorCode::HostUnknown));
  state_upsert_guild(*host, *full);
  const auto ex = co_await asio::this_coro::executor;
  index::schedule_save(ex, core, host->origin);
  events::emit(core->bus, events::CoreEvent{guild_created(host->origin, *full)});
  // The view is built from the state after the merge, inside the read callback.
  co_return host->state.read([&](const GuildState& s) { return guild_view(*host, s, *full); });
}

namespace conn {

asio::awaitable<void> refresh_joined_guild(CorePtr core, std::string origin, std::string guild_id) {
  // `origin` is copied because the log line below still needs it; the id is not used again and is
  // moved.
  auto done = co_await fetch_guild(core, origin, std::move(guild_id));
  if (!done) {
    base::log::info(kConnTarget, "joined guild refresh failed", {{"host", origin}, {"error", to_string(done.error())}});
  }
}

}  // namespace conn
}  // namespace core::guild
