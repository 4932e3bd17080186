#pragma once
// Logging out of this device, or of all of the account's devices: the
// instance is told, and the session ends here whatever it answers. The
// profile stays bound to its account.
#include "core/core.hpp"
#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

namespace core::account {

// Which failures of the instance request reach the pages: none for this
// device's logout; for all devices every one but `session_invalid`.
std::expected<void, CoreError> logout_answer(bool all, std::expected<void, CoreError> request);

// `account.logout`.
boost::asio::awaitable<std::expected<void, CoreError>> logout(std::shared_ptr<Core> core, bool all);

}  // namespace core::account
