#include "core/account/stream.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace core::account::stream {

namespace asio = boost::asio;

// Until the stream client exists the task only holds its place in the slot:
// it waits to be cancelled, so that starting, replacing and stopping behave
// as they will with the stream behind them.
asio::awaitable<void> run(WeakCore core, std::string origin, base::SecretString token) {
  (void)core;
  (void)origin;
  token.clear();
  asio::steady_timer idle(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  while (!ec) {
    idle.expires_after(std::chrono::hours(1));
    co_await idle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace core::account::stream
