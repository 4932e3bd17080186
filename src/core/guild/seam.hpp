#pragma once
// How the account side tells the guild module that the session changed: a
// login or a restored session starts the known hosts, a session that ends
// stops them and forgets their sessions, a changed profile makes every
// connected host identify the account again.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace core {
class Core;
}

namespace core::guild {

enum class AccountChange : std::uint8_t { LoggedIn, LoggedOut, ProfileChanged };

// Never fails. LoggedIn and ProfileChanged are run on a detached task
// (spawn_account_change); LoggedOut is awaited by the account code.
boost::asio::awaitable<void> on_account_change(std::shared_ptr<Core> core, AccountChange change);

// Runs on_account_change on a task of its own on `ex`; nobody waits for it.
void spawn_account_change(const boost::asio::any_io_executor& ex, std::shared_ptr<Core> core, AccountChange change);

}  // namespace core::guild
