#pragma once
// Test helpers: run a coroutine to its end on a fresh io_context.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace net::test {

namespace asio = boost::asio;

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> aw, std::optional<T>& out) {
  out.emplace(co_await std::move(aw));
}

// Runs `aw` on an io_context with `threads` threads until no work is left,
// so the call returning also shows that nothing was left running.
template <class T>
T run(asio::awaitable<T> aw, unsigned threads = 1) {
  asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(ctx, store_into(std::move(aw), out), [&](std::exception_ptr e) { error = e; });
  std::vector<std::thread> extra;
  for (unsigned i = 1; i < threads; ++i) extra.emplace_back([&] { ctx.run(); });
  ctx.run();
  for (auto& t : extra) t.join();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace net::test
