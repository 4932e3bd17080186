#pragma once
// A cell filled at most once by an asynchronous initialiser.
//
// One caller runs the initialiser at a time; the others wait in line. When it
// succeeds every waiter sees the value; when it fails (or its caller is
// cancelled) nothing is kept and the next waiter runs the initialiser itself,
// so a failure is retried by whoever asks next. A cell that must remember a
// failure stores the failure as its value (get_or_init with an expected).
#include "core/sync/mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <concepts>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

namespace core::sync {

// The value of a cell that only marks that something ran.
struct Done {
  friend bool operator==(Done, Done) = default;
};

template <class T>
class AsyncOnceCell {
 public:
  AsyncOnceCell() = default;
  AsyncOnceCell(const AsyncOnceCell&) = delete;
  AsyncOnceCell& operator=(const AsyncOnceCell&) = delete;

  // The value once set; never waits.
  const T* get() const noexcept { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  T* get() noexcept { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  bool is_set() const noexcept { return ready_.load(std::memory_order_acquire); }

  // Sets the value unless one is there or an initialiser runs; whether it was set.
  bool set(T value) {
    auto guard = init_lock_.try_lock();
    if (!guard || is_set()) return false;
    publish(std::move(value));
    return true;
  }

  // `init` is a callable giving asio::awaitable<std::expected<T, E>>.
  template <class F, class R = typename std::invoke_result_t<F&>::value_type,
            class E = typename R::error_type>
  asio::awaitable<std::expected<std::reference_wrapper<T>, E>> get_or_try_init(F init) {
    if (auto* v = get()) co_return std::ref(*v);
    auto guard = co_await init_lock_.lock();
    if (auto* v = get()) co_return std::ref(*v);
    auto made = co_await init();
    if (!made) co_return std::unexpected(std::move(made.error()));
    publish(std::move(*made));
    co_return std::ref(*value_);
  }

  // `init` is a callable giving asio::awaitable<T>; an exception counts as a failure.
  template <class F>
  asio::awaitable<std::reference_wrapper<T>> get_or_init(F init) {
    if (auto* v = get()) co_return std::ref(*v);
    auto guard = co_await init_lock_.lock();
    if (auto* v = get()) co_return std::ref(*v);
    T made = co_await init();
    publish(std::move(made));
    co_return std::ref(*value_);
  }

 private:
  // Called with the init lock held and the cell empty.
  void publish(T value) {
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
  }

  AsyncMutex init_lock_;
  std::optional<T> value_;
  std::atomic<bool> ready_{false};
};

}  // namespace core::sync
