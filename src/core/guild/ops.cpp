// guild.create, guild.members, host.limits and host.retry_now: one request
// each to the host with its guild session, or one command to its task.
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/core.hpp"
#include "core/guild/access.hpp"
#include "core/guild/conn/conn.hpp"
#include "core/guild/host.hpp"
#include "core/guild/log_target.hpp"
#include "core/guild/ops.hpp"
#include "core/guild/session.hpp"
#include "core/guild/task.hpp"
#include "core/host/host.hpp"
#include "core/profile/store.hpp"
#include "core/wire/requests.hpp"
#include "proto/text.hpp"

namespace core::guild {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Undoes a contact in a fixed order: the task first, because a live one could still store a
// session or publish guilds, then the entry and the stored session if this contact made them, then
// the Closed event. With `made` false only the task stop, the event and the log record remain.
asio::awaitable<void> undo_first_contact(CorePtr core, HostPtr host, bool made, std::string_view message,
                                         const CoreError& why) {
  co_await conn::stop_task(conn::kStopDeadline, host);
  if (made) {
    // `host` is a shared pointer held by this coroutine, so the entry stays readable for the event
    // and the record below after the table has dropped it.
    remove_host(*core, host->origin);
    if (auto store = core->profile_store()) {
      // The job captures its own copies of the keystore handle, the store id and the origin, since
      // it runs through run_blocking rather than in this coroutine.
      auto job = [ks = core->keystore, id = store->id(), origin = host->origin] { delete_session(*ks, id, origin); };
      co_await base::run_blocking(job);
    }
  }
  // The session may have published the host's guilds already; a stopped
  // task publishes nothing more.
  emit_host_connection(*core, *host, view::HostConnState::Closed, std::nullopt);
  base::log::info(kGuildLogTarget, message, {{"host", host->origin}, {"error", to_string(why)}});
}

namespace {

// Steps 3 to 13 of a creation on a normalised origin.
asio::awaitable<std::expected<view::GuildView, CoreError>> create_on(CorePtr core, HostPtr host, std::string name,
                                                                   std::optional<std::string> code) {
  const auto ex = co_await asio::this_coro::executor;
  // The module's start rule does not apply: creating a guild connects its host.
  ensure_task(host, core, ex);
  {
    // A host that does not become ready ends the creation here, before any POST is sent.
    auto ready = co_await wait_host_ready(core, host);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
  }  // the state copy is not kept
  auto ready_target = co_await host_request(core, host->origin);
  if (!ready_target) co_return std::unexpected(std::move(ready_target.error()));
  // This is a reference into `ready_target`, which must stay in the coroutine frame until the
  // exchange below has finished.
  const host::HostTarget& target = *ready_target;

  const wire::GuildCreateReq body{std::move(name), std::move(code)};
  auto created =
      co_await host::exchange_json<wire::GuildFull>(target, host::Verb::post, "/guild/v1/guilds", "guild-create", body);
  if (!created) co_return std::unexpected(std::move(created.error()));

  // Other work may have removed the host during the awaits above, so the table is asked again; if
  // the entry is gone the answer is HostUnknown and no state is touched.
  auto entry = find_host_conn(*core, host->origin);
  if (!entry) co_return std::unexpected(CoreError::make(CoreErrorCode::HostUnknown));
  // The guild goes into the state before the snapshot is borrowed, so the view is built from a
  // state that already has it.
  state_add_guild(*entry, *created);
  index::schedule_save(ex, core, entry->origin);
  auto snapshot = entry->state.borrow();
  co_return guild_view(*entry, *snapshot, *created);
}

}  // namespace

// Works on a copy of the trimmed text: " CODE-1\t" becomes "CODE-1", and a code of three blanks
// becomes none.
std::optional<std::string> trimmed_code(std::optional<std::string> code) {
  if (!code) return std::nullopt;
  std::string kept(proto::text::trim(*code));
  if (kept.empty()) return std::nullopt;
  return kept;
}

asio::awaitable<std::expected<view::GuildView, CoreError>> create(std::shared_ptr<Core> core, std::string name,
                                                                std::optional<std::string> host,
                                                                std::optional<std::string> code) {
  code = trimmed_code(std::move(code));
  std::string where;
  if (host) {
    where = std::move(*host);
  } else {
    // No host: the account's own instance.
    auto account = co_await require_account_session(core);
    if (!account) co_return std::unexpected(std::move(account.error()));
    where = std::move(account->origin);
  }
  // A host given by the caller and the account's origin both pass through the parser, so the table
  // lookups below use one normalised form.
  auto origin = parse_origin(where);
  if (!origin) co_return std::unexpected(std::move(origin.error()));

  auto entry = host_entry(*core, *origin, std::nullopt);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  // `made` is true when this call entered the host; it decides whether a failure may remove the
  // entry.
  auto [target, made] = std::move(*entry);
  auto done = co_await create_on(core, target, std::move(name), std::move(code));
  // undo_first_contact takes the error by reference and the message as a view; `done` lives in
  // this frame until the await ends, and the message is a literal.
  if (!done && made) co_await undo_first_contact(core, target, true, "guild create failed: host state removed", done.error());
  co_return done;
}

asio::awaitable<std::expected<std::vector<wire::Member>, CoreError>> members(std::shared_ptr<Core> core,
                                                                            std::string host, std::string guild_id) {
  auto target = co_await host_request(core, host);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The id is checked before it becomes part of the path, so a value such as one starting with
  // "../" never reaches the host.
  auto id = check_id(guild_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  const std::string path = "/guild/v1/guilds/" + *id + "/members";
  // A body over kListLimit fails the call as a whole; no shortened list is returned.
  co_return co_await host::fetch_json<std::vector<wire::Member>>(*target, path, "guild-members", host::kListLimit);
}

asio::awaitable<std::expected<wire::Limits, CoreError>> community_limits(std::shared_ptr<Core> core, std::string host) {
  auto target = co_await host_request(core, host);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto doc = co_await host::get_json<wire::CommunityDoc>(*target, "/.well-known/vellum/community.json", "community-doc");
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return doc->limits;
}

asio::awaitable<std::expected<void, CoreError>> retry_now(std::shared_ptr<Core> core, std::string host) {
  auto origin = parse_origin(host);
  if (!origin) co_return std::unexpected(std::move(origin.error()));
  auto entry = find_host_conn(*core, *origin);
  // A host that is not in the table is no error: there is nothing to retry, and no entry is made
  // for it.
  if (!entry) co_return std::expected<void, CoreError>{};
  // A running task gets a command and keeps its connection state; only a stopped one needs
  // ensure_task, and only while the guild module is started. With neither, the call still succeeds
  // without effect.
  if (task_running(*entry)) {
    (void)send_command(*entry, HostCommand{HostCommand::RetryNow{}});
  } else if (core->guilds_started.load()) {
    const auto ex = co_await asio::this_coro::executor;
    ensure_task(entry, core, ex);
  }
  co_return std::expected<void, CoreError>{};
}

}  // namespace core::guild
