#pragma once
// The first step of every operation that needs the profile: open it once per
// core (a failed open is tried again by the next caller), then, once, bring
// back the session an earlier run left in the credential store. Callers that
// arrive meanwhile wait without blocking a thread and see the outcome.
#include "base/secret.hpp"
#include "core/core.hpp"
#include "core/error.hpp"
#include "core/host/host.hpp"
#include "net/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace core::profile {
class ProfileStore;
}

namespace core::account {

using StorePtr = std::shared_ptr<profile::ProfileStore>;

// The open store, or the open's failure (the only failure it gives).
boost::asio::awaitable<std::expected<StorePtr, CoreError>> restore_session(std::shared_ptr<Core> core);

// The profile opened and the session restored as above, then the account
// instance with the session's token, what the guild module needs of the
// account (`not_logged_in` or `profile_replaced` otherwise).
boost::asio::awaitable<std::expected<host::HostTarget, CoreError>> me(std::shared_ptr<Core> core);

}  // namespace core::account

namespace core::profile {

// Before every write of account data: the store opened through
// restore_session, its health gate, then the credential store's generation
// compared with this process's (`profile_older_copy` once another copy moved it).
boost::asio::awaitable<std::expected<std::shared_ptr<ProfileStore>, CoreError>> check_generation(
    std::shared_ptr<Core> core);

}  // namespace core::profile
