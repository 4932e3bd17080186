#pragma once
// The guild operations on a host as a whole: the guild list (live guilds of
// the ready hosts, then the last known guilds of the others from the guild
// index), guild creation, a guild's members, a host's limits and retry-now.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/view/status.hpp"
#include "core/error.hpp"
#include "core/guild/index.hpp"
#include "core/wire/guild.hpp"
#include "core/wire/instance.hpp"
#include "json/tree.hpp"

namespace core {
class Core;
}

namespace core::guild {

struct HostConn;

// A host whose guilds guild.list takes from the index.
struct StaleHost {
  std::string origin;
  bool pinned = false;
};

// The stored guilds of the stale hosts as the answer's values, after the
// live entries: a row is kept when its origin is a stale host's.
void append_stored(json::Value::Array& answer, const std::vector<StaleHost>& stale, std::vector<IndexedGuild> stored);

// guild.list's answer, an array of GuildView values; never fails.
boost::asio::awaitable<json::Value> list(std::shared_ptr<Core> core);
// The same answer as the pages get it: the text of list()'s value, written
// straight from the states without the tree.
boost::asio::awaitable<std::string> list_text(std::shared_ptr<Core> core);

// The creation code as sent: blanks at both ends removed, none when nothing is left.
std::optional<std::string> trimmed_code(std::optional<std::string> code);

// guild.create: on `host`, else on the account's own instance.
boost::asio::awaitable<std::expected<view::GuildView, CoreError>> create(std::shared_ptr<Core> core, std::string name,
                                                                       std::optional<std::string> host,
                                                                       std::optional<std::string> code);

// What a failed first contact with a host (a creation or a join) takes
// back: the host's task stopped (at most 3 s) and the pages told that the
// host is closed; when this contact `made` the entry, the entry and the
// guild session its gateway may have stored go too (an entry that was there
// before stays). `message` is the info record's.
boost::asio::awaitable<void> undo_first_contact(std::shared_ptr<Core> core, std::shared_ptr<HostConn> host, bool made,
                                                std::string_view message, const CoreError& why);

// guild.members: the member list as the host sent it.
boost::asio::awaitable<std::expected<std::vector<wire::Member>, CoreError>> members(std::shared_ptr<Core> core,
                                                                                   std::string host,
                                                                                   std::string guild_id);

// host.limits: the limits of the host's community document.
boost::asio::awaitable<std::expected<wire::Limits, CoreError>> community_limits(std::shared_ptr<Core> core,
                                                                               std::string host);

// host.retry_now: a running task cuts its back-off short; a stopped one is
// started while the guild module is started. Null for an unknown host.
boost::asio::awaitable<std::expected<void, CoreError>> retry_now(std::shared_ptr<Core> core, std::string host);

}  // namespace core::guild
