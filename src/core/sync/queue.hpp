#pragma once
// An unbounded first-in first-out queue with one receiving side and any
// number of sending handles. Sending never waits and fails only once the
// receiver is gone; the receiver ends (none) once every sender is gone and
// the queue is drained. A sender made without a receiver is closed from the
// start, so every send on it fails.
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
    std::lock_guard l(state_->mu);
    return pop_locked();
  }

  // The oldest queued value; none once every sender is gone and nothing is left.
  // Cancellable: throws system_error(operation_aborted), nothing is taken.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      {
        std::lock_guard l(state_->mu);
        if (auto v = pop_locked()) co_return v;
        if (state_->senders == 0) co_return std::nullopt;
      }
      auto st = state_;
      auto readable = [s = st.get()] { return !s->items.empty() || s->senders == 0; };
      co_await detail::wait_until(st, readable);
    }
  }

  // Refuses further sends; what is queued is released.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard l(state_->mu);
      state_->receiver_gone = true;
      dropped.swap(state_->items);
    }
  }

 private:
  friend QueuePair<T> make_queue<T>();
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  std::optional<T> pop_locked() {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->items.front()));
    state_->items.pop_front();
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
