#pragma once
// A guild the user joined elsewhere: the host's member event names the user
// in a guild its list does not hold, so the guild is fetched from the host,
// put into the host's state, saved into the index and shown to the pages as
// a guild.create of that host.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/view/state.hpp"
#include "core/core.hpp"
#include "core/error.hpp"

namespace core::guild {

// Reaches the host (the host access road), fetches the guild, merges it
// into the host's state, schedules the index save and publishes guild.create.
boost::asio::awaitable<std::expected<view::GuildView, CoreError>> fetch_guild(CorePtr core, std::string origin,
                                                                            std::string guild_id);

namespace conn {

// The detached task: one fetch_guild, a failure logged, nothing retried.
boost::asio::awaitable<void> refresh_joined_guild(CorePtr core, std::string origin, std::string guild_id);

}  // namespace conn
}  // namespace core::guild
