#pragma once
// A session that ends on this machine: by logout or forget, or because the
// account instance no longer accepts it. None of these contacts the instance
// or touches the profile's binding, hosts, cached profile or device key.
#include "core/core.hpp"
#include "core/error.hpp"
#include "net/api_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string_view>

namespace core::account {

inline constexpr std::string_view kDeviceReplacedDetail = "device replaced";

// Stops the stream, clears the session, deletes the open profile's stored
// session (a failure is dropped), and when a session was present stops the
// guild hosts and forgets their sessions. Publishes nothing; never fails.
boost::asio::awaitable<void> clear_local_session(std::shared_ptr<Core> core);

// The end the instance imposed: clear_local_session, then (with a profile
// open) mark it replaced when `replaced` and publish `session.changed`.
boost::asio::awaitable<void> session_ended(std::shared_ptr<Core> core, bool replaced);

// What an account operation answers once the instance's verdict on the
// session is applied: `device_replaced` ends it as replaced and becomes
// `profile_replaced` "device replaced"; `session_invalid` ends it and is
// answered as it came; anything else passes untouched. Only `server` counts.
// The non-template core: gives the error to answer.
boost::asio::awaitable<CoreError> session_gone_error(std::shared_ptr<Core> core, CoreError error);

template <class T>
boost::asio::awaitable<std::expected<T, CoreError>> session_gone_check(std::shared_ptr<Core> core,
                                                                      std::expected<T, CoreError> outcome) {
  if (outcome) co_return outcome;
  const auto server = outcome.error().server;
  if (server != net::ApiErrorCode::DeviceReplaced && server != net::ApiErrorCode::SessionInvalid) co_return outcome;
  auto answered = co_await session_gone_error(std::move(core), std::move(outcome.error()));
  co_return std::unexpected(std::move(answered));
}

}  // namespace core::account
