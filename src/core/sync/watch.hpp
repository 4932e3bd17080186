#pragma once
// A watched value: one sending side that changes it, any number of
// receivers that read it and wait for its next change.
//
// The value is held as a shared immutable snapshot, so a reader takes a
// reference, never a copy, and keeps a consistent view for as long as it
// likes. A change is made on a fresh copy unless nobody else holds the
// current snapshot, in which case it is changed in place; either way it ends
// by advancing the version and waking every waiting receiver, so a receiver
// that subscribed before a change always sees it. Make T cheap to copy
// (large parts behind shared pointers) when readers hold snapshots long.
#include "core/sync/waiters.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace core::sync {

namespace asio = boost::asio;

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::make_shared<T>(std::move(initial))) {}

  // The value and its version; readers hold `rw` shared only to copy the pointer.
  mutable std::shared_mutex rw;
  std::shared_ptr<T> value;  // never handed out as non-const
  std::uint64_t version = 0;

  // The waits; `closed` and `version` are read under `mu` by waiters too.
  std::mutex mu;
  WaitList waiters;
  std::uint64_t version_seen_by_waiters = 0;  // mirror of `version` under `mu`
  bool closed = false;
};

}  // namespace detail

// The reading side; each receiver remembers the version it last saw.
template <class T>
class WatchReceiver {
 public:
  // The current snapshot; does not mark it seen.
  std::shared_ptr<const T> borrow() const {
    std::shared_lock l(state_->rw);
    return state_->value;
  }
  // The current snapshot, marked seen.
  std::shared_ptr<const T> borrow_and_update() {
    std::shared_lock l(state_->rw);
    seen_ = state_->version;
    return state_->value;
  }
  // Runs f on the current value under the read lock (take only what you need).
  template <class F>
  auto read(F&& f) const -> std::invoke_result_t<F&, const T&> {
    std::shared_lock l(state_->rw);
    return std::forward<F>(f)(std::as_const(*state_->value));
  }

  bool has_changed() const {
    std::shared_lock l(state_->rw);
    return state_->version != seen_;
  }

  // Waits until the value changes after the version last seen, and marks the
  // new version seen. False once the sender is gone (no change can follow).
  // Cancellable: throws system_error(operation_aborted).
  asio::awaitable<bool> changed() {
    auto st = state_;
    const auto seen = seen_;
    auto moved_on = [s = st.get(), seen] { return s->closed || s->version_seen_by_waiters != seen; };
    co_await detail::wait_until(st, moved_on);
    std::uint64_t now = 0;
    bool closed = false;
    {
      std::lock_guard l(st->mu);
      now = st->version_seen_by_waiters;
      closed = st->closed;
    }
    if (now != seen) {
      seen_ = now;
      co_return true;
    }
    co_return !closed;
  }

 private:
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

// The changing side; dropping it wakes every receiver with `false`.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial = T{}) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) = delete;
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() {
    if (!state_) return;
    detail::WaitList::Taken woken;
    {
      std::lock_guard l(state_->mu);
      state_->closed = true;
      woken = state_->waiters.take_all();
    }
    detail::WaitList::complete(woken);
  }

  std::shared_ptr<const T> borrow() const {
    std::shared_lock l(state_->rw);
    return state_->value;
  }
  template <class F>
  auto read(F&& f) const -> std::invoke_result_t<F&, const T&> {
    std::shared_lock l(state_->rw);
    return std::forward<F>(f)(std::as_const(*state_->value));
  }

  // Changes the value with f(T&) under the write lock and wakes every
  // receiver, also when f changed nothing. Gives what f gives.
  template <class F>
  auto modify(F&& f) -> std::invoke_result_t<F&, T&> {
    using R = std::invoke_result_t<F&, T&>;
    std::unique_lock l(state_->rw);
    // Nobody else holds the current snapshot: change it in place. A reader
    // can only get a new reference through the lock we hold.
    if (state_->value.use_count() != 1) state_->value = std::make_shared<T>(std::as_const(*state_->value));
    const auto version = ++state_->version;
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)(*state_->value);
      l.unlock();
      wake(version);
    } else {
      R out = std::forward<F>(f)(*state_->value);
      l.unlock();
      wake(version);
      return out;
    }
  }

  // Replaces the value whole.
  void send(T value) {
    auto fresh = std::make_shared<T>(std::move(value));
    std::shared_ptr<T> old;  // released after the lock: it may be large
    std::unique_lock l(state_->rw);
    old = std::exchange(state_->value, std::move(fresh));
    const auto version = ++state_->version;
    l.unlock();
    wake(version);
  }

  WatchReceiver<T> subscribe() const {
    std::shared_lock l(state_->rw);
    return WatchReceiver<T>(state_, state_->version);
  }

  std::uint64_t version() const {
    std::shared_lock l(state_->rw);
    return state_->version;
  }

 private:
  void wake(std::uint64_t version) {
    detail::WaitList::Taken woken;
    {
      std::lock_guard l(state_->mu);
      // Versions may arrive here out of order from two writers; keep the highest.
      if (version > state_->version_seen_by_waiters) state_->version_seen_by_waiters = version;
      woken = state_->waiters.take_all();
    }
    detail::WaitList::complete(woken);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace core::sync
