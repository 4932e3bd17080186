#include "core/account/end.hpp"

#include "base/runtime.hpp"
#include "core/account/session.hpp"
#include "core/profile/folders.hpp"
#include "core/profile/store.hpp"

namespace core::account {

namespace asio = boost::asio;

asio::awaitable<void> clear_local_session(std::shared_ptr<Core> core) {
  stop_stream(*core);
  const bool had_session = current_session(*core).has_value();
  set_session(*core, std::nullopt);
  if (auto store = core->profile_store()) {
    // Done, no such entry or a failure: the next step runs all the same.
    auto job = [&core, name = profile::keystore_name(store->id(), "session")] {
      (void)core->keystore->remove(name);
    };
    co_await base::run_blocking(job);
  }
  if (had_session) co_await tell_guilds(core, AccountChange::LoggedOut);
}

asio::awaitable<void> session_ended(std::shared_ptr<Core> core, bool replaced) {
  co_await clear_local_session(core);
  auto store = core->profile_store();
  if (!store) co_return;
  // A failed write leaves the flag as it was; the status follows the flag.
  if (replaced) (void)co_await profile::set_replaced(store, true);
  emit_session_changed(*core, *store);
}

asio::awaitable<CoreError> session_gone_error(std::shared_ptr<Core> core, CoreError error) {
  if (error.server == net::ApiErrorCode::DeviceReplaced) {
    co_await session_ended(std::move(core), true);
    co_return CoreError::make(CoreErrorCode::ProfileReplaced, std::string(kDeviceReplacedDetail));
  }
  if (error.server == net::ApiErrorCode::SessionInvalid) co_await session_ended(std::move(core), false);
  co_return error;
}

}  // namespace core::account
