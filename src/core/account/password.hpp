#pragma once
// Changing the password of the logged-in account: an OPAQUE login with the
// old password in re-authentication mode, then an OPAQUE registration of the
// new one under the login id it gave. Nothing local changes.
#include "base/secret.hpp"
#include "core/core.hpp"
#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

namespace core::account {

// `account.change_password`.
boost::asio::awaitable<std::expected<void, CoreError>> change_password(std::shared_ptr<Core> core,
                                                                      base::SecretString old_password,
                                                                      base::SecretString new_password);

}  // namespace core::account
