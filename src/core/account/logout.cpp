#include "core/account/logout.hpp"

#include "base/log.hpp"
#include "core/account/end.hpp"
#include "core/account/restore.hpp"
#include "core/account/session.hpp"
#include "core/host/host.hpp"
#include "core/profile/store.hpp"

namespace core::account {

namespace asio = boost::asio;

std::expected<void, CoreError> logout_answer(bool all, std::expected<void, CoreError> request) {
  if (request || !all || request.error().server == net::ApiErrorCode::SessionInvalid) return {};
  return request;
}

asio::awaitable<std::expected<void, CoreError>> logout(std::shared_ptr<Core> core, bool all) {
  auto account_guard = co_await core->account_lock.lock();

  auto store = co_await restore_session(core);
  if (!store) co_return std::unexpected(std::move(store.error()));
  auto session = require_session(*core);
  if (!session) co_return std::unexpected(std::move(session.error()));

  // The stream goes first, so that it does not take the instance's answer
  // for a revocation.
  stop_stream(*core);
  const host::HostTarget& target = session->target;
  const std::string_view path = all ? "/acct/v1/logout-all" : "/acct/v1/logout";
  auto request = co_await host::send_json(target, host::Verb::post, path, "account logout");
  // Unreachable, refused or answered: the session ends here all the same.
  co_await clear_local_session(core);
  emit_session_changed(*core, **store);
  base::log::info("vellum_core::account", "logged out", {{"account", session->view.account_id}, {"all", all}});
  co_return logout_answer(all, std::move(request));
}

}  // namespace core::account
