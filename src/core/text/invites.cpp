/*
 * Reads invite links, previews the guild behind one and joins it. Both operations run
 * `resolve_invite`, then ask `host_known_without_pin`, then put the link's pin on trial through
 * `check_link_pin`, and only then contact the host. An accept goes over REST when `host_request`
 * yields a session, and through `join_through_gateway` when the host is unknown. The pin guard
 * lives in the operation's own frame, so an early return drops it, and a successful accept is the
 * one place that keeps it. A failed first join also takes back the host state it made.
 */
#include "core/text/invites.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "core/account/settings.hpp"
#include "core/guild/access.hpp"
#include "core/guild/conn/conn.hpp"
#include "core/guild/conn/refresh.hpp"
#include "core/guild/host.hpp"
#include "core/guild/known_hosts.hpp"
#include "core/guild/ops.hpp"
#include "core/guild/task.hpp"
#include "core/strings.hpp"
#include "core/text/own_origin.hpp"
#include "core/text/rest.hpp"
#include "core/text/text.hpp"
#include "json/tree.hpp"

namespace core::text {

namespace asio = boost::asio;
namespace ps = view::profile_status;

namespace {

constexpr std::string_view kTextTarget = "vellum_core::text";

using Guard = std::optional<net::PinGuard>;

CoreError needs_account() {
  return CoreError::make(CoreErrorCode::NeedsSignup, "an account is needed first (registration code from the host)");
}

// A member of one entry of guild.list's answer, as text; empty when absent.
std::string_view member_text(const json::Value& v, std::string_view key) {
  // The returned view points into `v`, so the entry has to outlive it; `fallback_user_id` copies
  // the text before its list goes away.
  const auto* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? std::string_view(m->as_string()) : std::string_view{};
}
// Reads `full.guild.id`, and gives an empty text when a level is absent or is not an object.
std::string_view guild_id_of(const json::Value& entry) {
  const auto* full = entry.is_object() ? entry.find("full") : nullptr;
  const auto* guild = full && full->is_object() ? full->find("guild") : nullptr;
  return guild ? member_text(*guild, "id") : std::string_view{};
}

// The entries of the guild list; none when it is not a list.
asio::awaitable<std::vector<json::Value>> guild_entries(CorePtr core) {
  json::Value list = co_await guild::list(std::move(core));
  if (!list.is_array()) co_return std::vector<json::Value>{};
  co_return std::vector<json::Value>(std::make_move_iterator(list.as_array().begin()),
                                     std::make_move_iterator(list.as_array().end()));
}

// The user's id on the host when the guild could not be fetched after the
// accept: the guild list's for the host, else the member of the accepted
// guild whose handle is the account's, else nothing.
asio::awaitable<std::string> fallback_user_id(CorePtr core, const std::string& origin, const wire::GuildFull& guild) {
  for (const auto& entry : co_await guild_entries(core)) {
    if (member_text(entry, "host") != origin) continue;
    const auto id = member_text(entry, "my_user_id");
    if (!id.empty()) co_return std::string(id);
    // The first entry of the host decides. If it carries no id, the search moves on to the member
    // list instead of trying further entries.
    break;
  }
  auto status = co_await account::app_status(core);
  if (!status || !status->session) co_return std::string{};
  std::string handle = status->session->handle;
  if (handle.find('@') == std::string::npos) {
    // A bare user name is the account instance's: its host, without scheme or port.
    std::string_view host = status->session->origin;
    while (host.starts_with("https://")) host.remove_prefix(8);
    host = host.substr(0, host.find(':'));
    handle.append("@").append(host);
  }
  const auto member = std::find_if(guild.members.begin(), guild.members.end(),
                                   [&](const wire::Member& m) { return m.handle == handle; });
  // An empty id is a valid outcome here, as the accept has already taken effect and must not fail
  // over it.
  co_return member == guild.members.end() ? std::string{} : member->user_id.str();
}

// The view of the invited guild from the host's ready, when it lists it.
std::optional<view::GuildView> invited_guild(const guild::HostConn& host, const guild::GuildState& state,
                                             std::string_view guild_id) {
  for (const auto& g : state.guilds) {
    if (g.guild.id == guild_id) return guild::guild_view(host, state, g);
  }
  return std::nullopt;
}

// The first contact through the host's gateway: the identify carries the
// code, and the host's ready must list the invited guild.
asio::awaitable<std::expected<view::GuildView, CoreError>> join_through_gateway(CorePtr core,
                                                                             const InviteTarget& target,
                                                                             const std::string& origin) {
  const host::HostTarget anonymous{origin, std::nullopt, core->client};
  // Asked before any host entry is made, so a dead code or an unreachable host leaves nothing to
  // undo. The answer also names the guild that the host's ready has to list.
  auto preview = co_await rest::invite_preview(anonymous, target.code);
  if (!preview) co_return std::unexpected(host::short_link_error(target, std::move(preview.error())));

  auto entry = guild::host_entry(*core, origin, target.host.pin);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  // `made` tells whether this call created the entry. The undo at the end needs it, since an entry
  // that was there before must survive a failed join.
  auto [host, made] = std::move(*entry);

  if (guild::task_running(*host)) {
    // Someone else is connecting this host: no second task; the accept goes
    // over REST once the host is ready.
    auto ready = co_await guild::host_request(core, origin);
    if (!ready) co_return std::unexpected(host::short_link_error(target, std::move(ready.error())));
    co_return co_await accept_through_host(core, target, *ready, origin);
  }

  // The host's copy of the code, as the preview path sent it.
  auto code = check_invite_code(target.code);
  if (!code) co_return std::unexpected(std::move(code.error()));
  // Set before the task starts, because the identify takes the code from the entry. Starting the
  // task first could let it identify without the invite.
  guild::set_pending_invite(*host, std::move(*code));
  guild::ensure_task(host, core, co_await asio::this_coro::executor);

  std::expected<view::GuildView, CoreError> joined = std::unexpected(CoreError::make(CoreErrorCode::Internal));
  if (auto ready = co_await guild::wait_host_ready(core, host, guild::kHostReadyDeadline); !ready) {
    // Three outcomes: the host did not get ready in time or failed, the ready lists the guild, or
    // it lacks it. The last is an error although the connection works, since the user would not be
    // in the guild.
    joined = std::unexpected(std::move(ready.error()));
  } else if (auto view = invited_guild(*host, **ready, preview->guild_id)) {
    joined = std::move(*view);
  } else {
    joined = std::unexpected(CoreError::internal("the joined guild is missing from the host's ready"));
  }
  if (joined) {
    // The host is remembered once the join is certain, so a failed one leaves no entry in the
    // file.
    co_await guild::save_known_hosts(*core, host->origin, host->pin);
    co_return joined;
  }
  // Cleared before the undo: an entry that stays would otherwise offer this code again in a later
  // identify.
  guild::set_pending_invite(*host, std::nullopt);
  co_await guild::undo_first_contact(core, host, made, "join through identify failed: host state removed",
                                     joined.error());
  co_return joined;
}

}  // namespace

// The link is judged before the account, so text that is no link gives the link's own error even
// on a fresh profile. No host named by the link is contacted here.
asio::awaitable<std::expected<InviteTarget, CoreError>> resolve_invite(CorePtr core, std::string_view text) {
  auto target = host::parse_for_invite(text);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // A pin in the table takes precedence and skips the home-instance rule. Without one, that rule
  // may refuse the link or fill in the home pin, which is why `pinned` is read from the link after
  // the check.
  if (core->pins.get(target->host.host)) {
    target->pinned = true;
  } else {
    if (auto home = host::check_home_link_pin(target->host, core->config.home); !home)
      co_return std::unexpected(std::move(home.error()));
    target->pinned = target->host.pin.has_value();
  }

  auto account = co_await guild::require_account_session(core);
  if (account) co_return std::move(*target);
  // Just `NotLoggedIn` is refined below, as it covers several profile states that need different
  // advice. Other errors already say what is wrong.
  if (account.error().code != CoreErrorCode::NotLoggedIn) co_return std::unexpected(std::move(account.error()));
  auto status = co_await account::app_status(core);
  if (!status) co_return std::unexpected(needs_account());
  // Called by `std::visit` with the profile's current state; `if constexpr` picks the branch for
  // that type. States without a branch keep the original `NotLoggedIn`.
  auto refined = [&](const auto& state) -> CoreError {
    using S = std::decay_t<decltype(state)>;
    if constexpr (std::is_same_v<S, ps::Fresh>) return needs_account();
    if constexpr (std::is_same_v<S, ps::Damaged>) return CoreError::make(CoreErrorCode::ProfileDamaged);
    if constexpr (std::is_same_v<S, ps::OlderCopy>) return CoreError::make(CoreErrorCode::ProfileOlderCopy);
    if constexpr (std::is_same_v<S, ps::Replaced>) return CoreError::make(CoreErrorCode::ProfileReplaced);
    return account.error();  // bound: logged out, or a session that could not be had
  };
  co_return std::unexpected(std::visit(refined, status->profile));
}

// Asks the sources from the nearest to the farthest: the account's own origin, the host entries in
// memory, then the remembered hosts. An entry with a pin does not count, because it says nothing
// about trust through WebPKI.
asio::awaitable<bool> host_known_without_pin(CorePtr core, std::string host) {
  if (auto own = co_await own_origin(core)) {
    if (origin_https_host(*own) == host) co_return true;
  }
  for (const auto& h : core->hosts->handles()) {
    if (!h->pin && origin_https_host(h->origin) == host) co_return true;
  }
  for (const auto& k : co_await guild::load_known_hosts(*core)) {
    if (!k.pin && origin_https_host(k.origin) == host) co_return true;
  }
  co_return false;
}

asio::awaitable<std::expected<view::InvitePreviewView, CoreError>> invite_preview(CorePtr core,
                                                                               view::request::InvitePreview r) {
  auto target = co_await resolve_invite(core, r.text);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Has to be known before the pin check: a host already used without a pin must not be switched
  // to a pin by a link.
  const bool known = co_await host_known_without_pin(core, target->host.host);
  // Held to the end: a preview never keeps a pin.
  auto guard = host::check_link_pin(target->host, core->pins, known, core->config.home);
  if (!guard) co_return std::unexpected(std::move(guard.error()));

  const host::HostTarget anonymous{target->host.origin, std::nullopt, core->client};
  auto preview = co_await rest::invite_preview(anonymous, target->code);
  if (!preview) co_return std::unexpected(host::short_link_error(*target, std::move(preview.error())));
  auto dialled = guild::parse_origin(target->host.origin);
  if (!dialled) co_return std::unexpected(std::move(dialled.error()));
  auto named = guild::parse_origin(preview->origin);
  // Both sides are compared after `parse_origin`, so a difference in letter case or a trailing
  // path is not a mismatch and the host's own spelling stays. A text that does not parse, or names
  // another host or port, is replaced by the origin that was really contacted.
  if (!named || *named != *dialled) {
    base::log::warn(kTextTarget, "the host's preview names another origin: the dialled one is shown",
                    {{"op", "invite.preview"}});
    preview->origin = *dialled;
  }

  bool already_member = false;
  for (const auto& entry : co_await guild_entries(core)) {
    // Host and guild id must both match; an id alone does not tell guilds of different hosts
    // apart.
    if (member_text(entry, "host") == target->host.origin && guild_id_of(entry) == preview->guild_id) {
      already_member = true;
      break;
    }
  }
  base::log::info(kTextTarget, "invite previewed", {{"op", "invite.preview"}, {"guild_id", preview->guild_id}});
  co_return view::InvitePreviewView{std::move(target->host), std::move(*preview), already_member};
}

asio::awaitable<std::expected<view::GuildView, CoreError>> invite_accept(CorePtr core,
                                                                      view::request::InviteAccept r) {
  auto target = co_await resolve_invite(core, r.text);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const bool known = co_await host_known_without_pin(core, target->host.host);
  auto guard = host::check_link_pin(target->host, core->pins, known, core->config.home);
  if (!guard) co_return std::unexpected(std::move(guard.error()));

  const std::string origin = target->host.origin;
  std::expected<view::GuildView, CoreError> done = std::unexpected(CoreError::make(CoreErrorCode::Internal));
  // The error code chooses the path. `HostUnknown` means a first contact and goes through the
  // gateway, while another error concerns a host that is already known and is reported as it is.
  if (auto joined = co_await guild::host_request(core, origin)) {
    done = co_await accept_through_host(core, *target, *joined, origin);
  } else if (joined.error().code == CoreErrorCode::HostUnknown) {
    done = co_await join_through_gateway(core, *target, origin);
  } else {
    done = std::unexpected(host::short_link_error(*target, std::move(joined.error())));
  }
  // A guard dropped without being kept puts the table back as it was.
  if (!done) co_return done;
  // The inner optional can be empty, so it is tested before the pin is kept.
  if (*guard) std::move(**guard).keep();
  base::log::info(kTextTarget, "invite accepted", {{"op", "invite.accept"}, {"guild_id", done->full.guild.id.view()}});
  co_return done;
}

asio::awaitable<std::expected<view::GuildView, CoreError>> accept_through_host(CorePtr core,
                                                                            const InviteTarget& target,
                                                                            const host::HostTarget& host,
                                                                            std::string origin) {
  auto accepted = co_await rest::invite_accept(host, target.code);
  if (!accepted) co_return std::unexpected(host::short_link_error(target, std::move(accepted.error())));
  // The host accepted: from here on nothing fails the operation.
  if (auto fetched = co_await guild::fetch_guild(core, origin, accepted->guild.guild.id)) co_return std::move(*fetched);
  view::GuildView fallback;
  fallback.host = origin;
  fallback.host_pinned = core->pins.get(target.host.host).has_value();
  // Comes before the move on the next line, since the lookup still reads the member list of the
  // accepted guild.
  fallback.my_user_id = co_await fallback_user_id(core, origin, accepted->guild);
  fallback.full = std::move(accepted->guild);
  co_return fallback;
}

}  // namespace core::text
