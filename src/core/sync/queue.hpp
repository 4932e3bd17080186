#pragma once
// An unbounded first-in first-out queue with one receiving side and any
// number of sending handles. Sending never waits and fails only once the
// receiver is gone; the receiver ends (none) once every sender is gone and
// the queue is drained. A sender made without a receiver is closed from the
// start, so every send on it fails.
//
// A receive raced against other waits and cancelled once one of them won may
// already hold a value, which the race then drops: raced waits use ready()
// (takes nothing) and then try_recv().
#include "core/sync/waiters.hpp"

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace core::sync {

namespace asio = boost::asio;

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

namespace detail {
template <class T>
struct QueueState {
  std::mutex mu;
  WaitList waiters;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
struct QueuePair;

template <class T>
QueuePair<T> make_queue();

template <class T>
class QueueSender {
 public:
  // A closed sender: no receiver will ever read what it sends.
  QueueSender() = default;
  QueueSender(const QueueSender& o) : state_(o.state_) { attach(); }
  QueueSender(QueueSender&& o) noexcept : state_(std::move(o.state_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~QueueSender() { detach(); }

  // Queues the value; false (the value is dropped) when the receiver is gone.
  bool send(T value) {
    if (!state_) return false;
    detail::WaitList::Taken woken;
    {
      std::lock_guard l(state_->mu);
      if (state_->receiver_gone) return false;
      state_->items.push_back(std::move(value));
      woken = state_->waiters.take_all();
    }
    detail::WaitList::complete(woken);
    return true;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard l(state_->mu);
    return state_->receiver_gone;
  }

  // Until nothing is queued or the receiver is gone: a producer that waits
  // for this stays at most one value ahead of its reader.
  asio::awaitable<void> drained() {
    if (!state_) co_return;
    auto st = state_;
    auto done = [s = st.get()] { return s->items.empty() || s->receiver_gone; };
    for (;;) {
      {
        std::lock_guard l(st->mu);
        if (done()) co_return;
      }
      co_await detail::wait_until(st, done);
    }
  }

 private:
  friend QueuePair<T> make_queue<T>();
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) { attach(); }
  void attach() {
    if (!state_) return;
    std::lock_guard l(state_->mu);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    detail::WaitList::Taken woken;
    {
      std::lock_guard l(state_->mu);
      if (--state_->senders == 0) woken = state_->waiters.take_all();
    }
    detail::WaitList::complete(woken);
    state_.reset();
  }
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  // The oldest queued value without waiting.
  std::optional<T> try_recv() {
    detail::WaitList::Taken woken;
    std::optional<T> v;
    {
      std::lock_guard l(state_->mu);
      v = pop_locked(woken);
    }
    detail::WaitList::complete(woken);
    return v;
  }

  // Every sender is gone and nothing is left: recv() would give none.
  bool ended() const {
    std::lock_guard l(state_->mu);
    return state_->items.empty() && state_->senders == 0;
  }

  // The oldest queued value; none once every sender is gone and nothing is left.
  // Cancellable: throws system_error(operation_aborted), nothing is taken
  // unless the value came before the cancellation (see the top).
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto v = try_recv()) co_return v;
      if (ended()) co_return std::nullopt;
      co_await ready();
    }
  }

  // Until a value is queued or every sender is gone; takes nothing, so a
  // race this wait loses leaves the value for the next try_recv().
  // Cancellable: throws system_error(operation_aborted).
  asio::awaitable<void> ready() {
    auto st = state_;
    auto readable = [s = st.get()] { return !s->items.empty() || s->senders == 0; };
    for (;;) {
      {
        std::lock_guard l(st->mu);
        if (readable()) co_return;
      }
      co_await detail::wait_until(st, readable);
    }
  }

  // Refuses further sends; what is queued is released.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    detail::WaitList::Taken woken;
    {
      std::lock_guard l(state_->mu);
      state_->receiver_gone = true;
      dropped.swap(state_->items);
      woken = state_->waiters.take_all();
    }
    detail::WaitList::complete(woken);
  }

 private:
  friend QueuePair<T> make_queue<T>();
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  // Wakes the senders waiting for the queue to drain (the only waits a
  // taken value can release: the receiver is the one taking).
  std::optional<T> pop_locked(detail::WaitList::Taken& woken) {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->items.front()));
    state_->items.pop_front();
    if (state_->items.empty()) woken = state_->waiters.take_all();
    return v;
  }
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
struct QueuePair {
  QueueSender<T> sender;
  QueueReceiver<T> receiver;
};

template <class T>
QueuePair<T> make_queue() {
  auto s = std::make_shared<detail::QueueState<T>>();
  return QueuePair<T>{QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace core::sync
