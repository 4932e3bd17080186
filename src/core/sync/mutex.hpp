#pragma once
// An asynchronous mutex: one holder at a time, waiters served in the order
// they asked, a waiter that is cancelled simply leaves the queue.
//
// The holder owns a Guard; releasing it hands the lock straight to the first
// waiter (the lock never looks free in between, so nobody can overtake the
// queue). The Guard travels inside the waiter's completion, so a completion
// that is destroyed without running (its context shut down) still releases.
// The mutex itself needs no executor and may be shared by any number.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace core::sync {

namespace asio = boost::asio;

class AsyncMutex {
  struct State;

 public:
  // Ownership of the lock; releases on destruction. An empty Guard owns nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

    void unlock() noexcept {
      if (auto s = std::move(state_)) s->release();
    }

   private:
    friend class AsyncMutex;
    friend struct State;
    explicit Guard(std::shared_ptr<State> s) noexcept : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. A cancelled wait throws
  // boost::system::system_error(operation_aborted) and leaves the queue.
  asio::awaitable<Guard> lock() {
    LockInit init{state_};
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec, guard] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code, Guard)>(
        init, token);
    if (ec) throw boost::system::system_error(ec);
    co_return std::move(guard);
  }

  // The lock when nobody holds it and nobody waits for it.
  std::optional<Guard> try_lock() {
    std::lock_guard l(state_->mu);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
  }

  bool is_locked() const {
    std::lock_guard l(state_->mu);
    return state_->locked;
  }
  std::size_t waiting() const {
    std::lock_guard l(state_->mu);
    return state_->waiters.size();
  }

 private:
  using Handler = asio::any_completion_handler<void(boost::system::error_code, Guard)>;

  struct Waiter {
    std::uint64_t id;
    asio::any_io_executor ex;
    Handler handler;
  };
  // Handlers are move-only, but their converting constructor would accept a copy.
  static_assert(std::is_nothrow_move_constructible_v<Waiter>);

  struct State : std::enable_shared_from_this<State> {
    mutable std::mutex mu;
    bool locked = false;
    std::list<Waiter> waiters;  // a list: erasing never moves (assigns) a handler
    std::uint64_t next_id = 0;

    void enqueue(asio::any_io_executor ex, Handler handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      std::unique_lock l(mu);
      if (!locked) {
        locked = true;
        l.unlock();
        asio::post(ex, asio::append(std::move(handler), boost::system::error_code{}, Guard(shared_from_this())));
        return;
      }
      const auto id = ++next_id;
      if (slot.is_connected()) {
        std::weak_ptr<State> weak = weak_from_this();
        slot.assign([weak, id](asio::cancellation_type type) {
          if (type == asio::cancellation_type::none) return;
          if (auto s = weak.lock()) s->cancel(id);
        });
      }
      waiters.push_back(Waiter{id, std::move(ex), std::move(handler)});
    }

    // The holder lets go: the first waiter becomes the holder.
    void release() noexcept {
      std::optional<Waiter> next;
      {
        std::lock_guard l(mu);
        if (waiters.empty()) {
          locked = false;
          return;
        }
        next.emplace(std::move(waiters.front()));
        waiters.pop_front();
      }
      auto ex = next->ex;
      asio::post(ex, asio::append(std::move(next->handler), boost::system::error_code{}, Guard(shared_from_this())));
    }

    void cancel(std::uint64_t id) {
      std::optional<Waiter> gone;
      {
        std::lock_guard l(mu);
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
          if (it->id == id) {
            gone.emplace(std::move(*it));
            waiters.erase(it);
            break;
          }
        }
      }
      if (!gone) return;  // already handed the lock; the waiter will release it
      auto ex = gone->ex;
      asio::post(ex, asio::append(std::move(gone->handler), boost::system::error_code(asio::error::operation_aborted),
                                  Guard()));
    }
  };

  struct LockInit {
    std::shared_ptr<State> state;
    template <class H>
    void operator()(H&& handler) const {
      asio::any_io_executor ex = asio::get_associated_executor(handler);
      state->enqueue(std::move(ex), Handler(std::forward<H>(handler)));
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace core::sync
