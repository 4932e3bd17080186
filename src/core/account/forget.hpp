#pragma once
// profile.forget: removes the active profile from this computer. It revokes
// this device on the account instance when it can, ends the local session,
// deletes the profile's credential-store entries, closes its database,
// deletes its files and empties the media cache. A folder that is an older
// copy loses only its files: the device and the entries belong to the copy
// in use elsewhere.
#include "core/core.hpp"
#include "core/error.hpp"
#include "core/profile/erase.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

namespace core::account {

boost::asio::awaitable<std::expected<profile::ForgetOutcome, CoreError>> forget(std::shared_ptr<Core> core);
// The same with the file removal and the clock replaced (tests).
boost::asio::awaitable<std::expected<profile::ForgetOutcome, CoreError>> forget(std::shared_ptr<Core> core,
                                                                       const profile::EraseHooks& hooks);

}  // namespace core::account
