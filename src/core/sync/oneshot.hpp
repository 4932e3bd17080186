#pragma once
// A one-shot slot: one value handed from one side to the other. The
// receiving side learns when the sending side went away without answering.
#include "core/sync/waiters.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace core::sync {

namespace asio = boost::asio;

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  WaitList waiters;
  std::optional<T> value;
  bool sender_gone = false;
};
}  // namespace detail

template <class T>
struct OneshotPair;

template <class T>
OneshotPair<T> make_oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { release(); }

  // The receiving side is gone: an answer would reach nobody.
  bool receiver_gone() const noexcept { return !state_ || state_.use_count() == 1; }

  // Answers once; a second answer, or one after release, is dropped (false).
  bool send(T value) {
    if (!state_) return false;
    detail::WaitList::Taken woken;
    {
      std::lock_guard l(state_->mu);
      state_->value.emplace(std::move(value));
      state_->sender_gone = true;
      woken = state_->waiters.take_all();
    }
    detail::WaitList::complete(woken);
    state_.reset();
    return true;
  }

 private:
  friend OneshotPair<T> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    detail::WaitList::Taken woken;
    {
      std::lock_guard l(state_->mu);
      state_->sender_gone = true;
      woken = state_->waiters.take_all();
    }
    detail::WaitList::complete(woken);
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  // The answer; none when the sender went away without one. Cancellable.
  asio::awaitable<std::optional<T>> recv() {
    auto st = state_;
    auto answered = [s = st.get()] { return s->sender_gone; };
    co_await detail::wait_until(st, answered);
    std::lock_guard l(st->mu);
    co_return std::exchange(st->value, std::nullopt);
  }

 private:
  friend OneshotPair<T> make_oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
struct OneshotPair {
  OneshotSender<T> sender;
  OneshotReceiver<T> receiver;
};

template <class T>
OneshotPair<T> make_oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return OneshotPair<T>{OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace core::sync
