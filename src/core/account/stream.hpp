#pragma once
// The body of the account-stream task: it keeps the account instance's event
// stream open for the session it was started with, until it is cancelled.
#include "base/secret.hpp"
#include "core/core.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace core::account::stream {

// Started by account::start_stream on a strand of its own, bound to the
// slot's cancellation. It must never keep the core alive: it locks `core`
// only while it needs it.
boost::asio::awaitable<void> run(WeakCore core, std::string origin, base::SecretString token);

}  // namespace core::account::stream
