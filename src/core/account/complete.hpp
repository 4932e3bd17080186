#pragma once
// A session the account instance granted (after a login or a registration)
// becomes the local logged-in state. The caller has checked that the answer
// is for the instance and account the profile expects, and holds the core's
// account lock.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/account/device.hpp"
#include "core/view/status.hpp"
#include "core/error.hpp"
#include "core/profile/store.hpp"
#include "core/wire/account.hpp"

namespace core::account {

// In this order, each step only after the ones before it succeeded: the
// device key stored, the pending key cleared, the account host recorded, a
// fresh profile bound, the session stored, a replaced mark lifted; then
// (never failing) the profile fetched, the session set, the stream started,
// session.changed published and the guild hosts started in the background.
// A failure leaves what the earlier steps wrote and the in-memory state as
// it was.
boost::asio::awaitable<std::expected<view::SessionView, CoreError>> finish_login(
    std::shared_ptr<Core> core, std::shared_ptr<profile::ProfileStore> store, std::string origin,
    std::optional<std::string> pin, wire::SessionResp answer, DeviceKey key);

}  // namespace core::account
