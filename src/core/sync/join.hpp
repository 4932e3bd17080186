#pragma once
// A spawned task that can be asked whether it finished, awaited with a
// deadline and aborted. Aborting is Asio's terminal cancellation, emitted on
// the task's own executor: the task ends at its next cancellable wait.
#include "core/sync/waiters.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace core::sync {

namespace asio = boost::asio;

namespace detail {
struct JoinState {
  std::mutex mu;
  WaitList waiters;
  bool done = false;
};
}  // namespace detail

class JoinHandle {
 public:
  // Starts `body` on `ex` (use a strand for a task with its own streams).
  static JoinHandle spawn(asio::any_io_executor ex, asio::awaitable<void> body) {
    JoinHandle h(ex);
    // The completion holds the signal: the task's frame uses its slot until the very end.
    auto on_done = [state = h.state_, signal = h.signal_](std::exception_ptr) {
      detail::WaitList::Taken woken;
      {
        std::lock_guard l(state->mu);
        state->done = true;
        woken = state->waiters.take_all();
      }
      detail::WaitList::complete(woken);
    };
    asio::co_spawn(ex, std::move(body), asio::bind_cancellation_slot(h.signal_->slot(), std::move(on_done)));
    return h;
  }

  bool finished() const {
    std::lock_guard l(state_->mu);
    return state_->done;
  }

  // Asks the task to end now; safe from any thread, any number of times.
  void abort() const {
    asio::post(ex_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
  }

  // Waits until the task finished or `limit` passed; whether it finished.
  asio::awaitable<bool> join_for(std::chrono::steady_clock::duration limit) const {
    using namespace asio::experimental::awaitable_operators;
    auto state = state_;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto done = detail::wait_until(state, [s = state.get()] { return s->done; });
    auto expired = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(done) || std::move(expired));
    co_return first.index() == 0;
  }

 private:
  explicit JoinHandle(asio::any_io_executor ex)
      : ex_(std::move(ex)),
        signal_(std::make_shared<asio::cancellation_signal>()),
        state_(std::make_shared<detail::JoinState>()) {}

  asio::any_io_executor ex_;
  std::shared_ptr<asio::cancellation_signal> signal_;
  std::shared_ptr<detail::JoinState> state_;
};

}  // namespace core::sync
