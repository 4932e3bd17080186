/*
 * Asks the instance to delete this installation's device, with a request signed by the stored
 * device key. revoke_device needs a session, an open store and that key, and answers false without
 * sending when one is missing. It leaves the local session and the stored key as they are.
 */
#include "core/account/revoke.hpp"

#include "base/runtime.hpp"
#include "core/account/device.hpp"
#include "core/account/session.hpp"
#include "core/host/host.hpp"
#include "core/profile/store.hpp"
#include "core/wire/account.hpp"

#include <optional>
#include <string>

namespace core::account {

namespace asio = boost::asio;

asio::awaitable<bool> revoke_device(std::shared_ptr<Core> core) {
  auto session = require_session(*core);
  if (!session) co_return false;
  auto store = core->profile_store();
  if (!store) co_return false;

  std::optional<wire::DeviceDeleteReq> body;
  {
    auto load = [&core, &store] { return load_device_key(*core, store->id()); };
    auto key = co_await base::run_blocking(load);
    if (!key || !*key) co_return false;
    const std::string user(user_name_of(session->view.handle));
    body.emplace(wire::DeviceDeleteReq{sign_with_device_key(**key, kDeviceDeleteLabel, user)});
  }  // the key is wiped here, before anything is sent

  host::HostTarget target = std::move(session->target);
  auto sent = co_await host::send_json(target, host::Verb::delete_, kDeviceDeletePath, "account device delete", *body);
  // A failed exchange reads the same as a missing session or key, so the caller cannot tell them
  // apart.
  co_return sent.has_value();
}

}  // namespace core::account
