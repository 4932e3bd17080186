#pragma once
// How the account side tells the guild module that the session changed: a
// login or a restored session starts the known hosts, a session that ends
// stops them and forgets their sessions, a changed profile makes every
// connected host identify the account again.
#include "core/core.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace core::sync {
class Clock;
}

namespace core::guild {

struct HostConn;

// What the account side's notices run (the core's `account_change`). Never
// fails. LoggedIn and ProfileChanged are run on a detached task
// (account::spawn_account_change); LoggedOut is awaited by the account code.
boost::asio::awaitable<void> on_account_change(std::shared_ptr<Core> core, AccountChange change);

// The module is started and `epoch` is still the current one.
bool module_current(const Core& core, std::uint64_t epoch);

// Work of the start that made `epoch` starts the host's gateway task only
// while that start is current; when a stop came meanwhile, the task it may
// just have started is stopped again, so no gateway outlives the stop.
// Gives whether the task runs for this start.
boost::asio::awaitable<bool> start_if_current(std::shared_ptr<Core> core, std::shared_ptr<HostConn> host,
                                              std::uint64_t epoch, boost::asio::any_io_executor ex);

// The re-identify timer of one host: Reauth after the delay (a closed queue drops it).
boost::asio::awaitable<void> delayed_reauth(std::shared_ptr<HostConn> host, std::chrono::milliseconds delay,
                                            std::shared_ptr<sync::Clock> clock);

// The delay of the host at `position` of the origin order: 1.5 s a step.
constexpr std::chrono::milliseconds reauth_delay(std::size_t position) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(position) * 1500);
}

// The clock the module waits on, shared (the core's configured one, else the steady clock).
std::shared_ptr<sync::Clock> guild_clock_handle(const Core& core);

}  // namespace core::guild
