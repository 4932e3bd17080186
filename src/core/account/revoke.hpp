#pragma once
// Asking the account instance to remove this device before the profile is
// forgotten here. Best effort: it never fails, never retries and logs
// nothing of its own.
#include "core/core.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace core::account {

// The account has one device slot; the session's own device id is not used.
inline constexpr std::string_view kDeviceDeletePath = "/acct/v1/devices/1";

// True only when the instance accepted the deletion (any 2xx). Nothing is
// sent without a logged-in session, an open profile or a usable device key.
boost::asio::awaitable<bool> revoke_device(std::shared_ptr<Core> core);

}  // namespace core::account
