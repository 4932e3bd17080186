#pragma once
// Running a coroutine to its end on a test's own io_context, its result
// given back (or its exception thrown again).
#include "base/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace core::testing {

enum class RunUntil {
  finished,  // the coroutine's end: what it started keeps its place on the context
  idle,      // the context has no work left
};

template <class T>
T run_on(boost::asio::io_context& ctx, boost::asio::awaitable<T> aw, RunUntil until = RunUntil::finished) {
  base::Outcome<T> out;
  bool done = false;
  auto wrap = [](boost::asio::awaitable<T> a, base::Outcome<T>& o) -> boost::asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(a);
      o.set();
    } else {
      o.set(co_await std::move(a));
    }
  };
  boost::asio::co_spawn(ctx, wrap(std::move(aw), out), [&](std::exception_ptr e) {
    if (e) out.fail(e);
    done = true;
  });
  ctx.restart();
  if (until == RunUntil::idle) {
    ctx.run();
  } else {
    while (!done && ctx.run_one() > 0) {
    }
  }
  if (!done) throw std::runtime_error("the coroutine never finished");
  return out.take();
}

}  // namespace core::testing
