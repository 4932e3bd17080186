#pragma once
// A bounded broadcast channel: one sending side, any number of receivers.
//
// Every value is stored once in a ring; each receiver reads it in publishing
// order from its own position. Publishing never waits: a full ring overwrites
// its oldest value, and a receiver whose position was overwritten is told how
// many values it missed, then continues with the oldest one still held. A
// value is released as soon as every receiver that existed when it was
// published has read it (or dropped out), or when the ring overwrites it.
//
// T is handed to each receiver by copy, so for large values use a shared
// immutable handle (std::shared_ptr<const V>).
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace core::sync {

namespace asio = boost::asio;

// The receiver fell behind: `missed` values were overwritten before it read them.
struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
// The sending side is gone and everything that remained has been read.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};
// Nothing to read yet (only from try_recv).
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

template <class T>
using RecvResult = std::variant<T, Lagged, Closed>;
template <class T>
using TryRecvResult = std::variant<T, Lagged, Closed, Empty>;

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
class BroadcastState {
 public:
  using Waiter = asio::any_completion_handler<void(boost::system::error_code)>;

  explicit BroadcastState(std::size_t capacity) : ring_(capacity) { assert(capacity > 0); }

  std::size_t capacity() const noexcept { return ring_.size(); }
  std::size_t receiver_count() const noexcept { return receivers_.load(std::memory_order_acquire); }

  // Gives false when the value was dropped for want of receivers (or after close).
  template <class U>
  bool publish(U&& value) {
    // Without receivers nothing is stored, so skip the lock altogether.
    if (receivers_.load(std::memory_order_acquire) == 0) return false;
    std::list<PendingWait> woken;
    std::optional<T> overwritten;  // released after the lock: it may be large
    {
      std::lock_guard lock(mu_);
      if (closed_ || receivers_.load(std::memory_order_relaxed) == 0) return false;
      Slot& s = ring_[tail_ % ring_.size()];
      overwritten.swap(s.value);
      s.seq = tail_;
      s.value.emplace(std::forward<U>(value));
      s.remaining = receivers_.load(std::memory_order_relaxed);
      ++tail_;
      woken.swap(waiters_);
    }
    complete(woken, {});
    return true;
  }

  void close() {
    std::list<PendingWait> woken;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      woken.swap(waiters_);
    }
    complete(woken, {});
  }

  // A new reading position after the newest value.
  std::uint64_t attach() {
    std::lock_guard lock(mu_);
    receivers_.fetch_add(1, std::memory_order_acq_rel);
    return tail_;
  }

  // Gives up the receiver's share of every value it has not read.
  void detach(std::uint64_t next) {
    std::vector<T> released;  // destroyed after the lock
    std::lock_guard lock(mu_);
    for (std::uint64_t seq = std::max(next, oldest_locked()); seq < tail_; ++seq) {
      Slot& s = ring_[seq % ring_.size()];
      if (s.remaining > 0 && --s.remaining == 0) {
        released.push_back(std::move(*s.value));
        s.value.reset();
      }
    }
    receivers_.fetch_sub(1, std::memory_order_acq_rel);
  }

  TryRecvResult<T> try_recv(std::uint64_t& next) {
    std::lock_guard lock(mu_);
    if (next == tail_) {
      if (closed_) return Closed{};
      return Empty{};
    }
    Slot& s = ring_[next % ring_.size()];
    if (s.seq != next) {
      const std::uint64_t oldest = oldest_locked();
      const std::uint64_t missed = oldest - next;
      next = oldest;
      return Lagged{missed};
    }
    ++next;
    // The last reader takes the stored value itself; the others copy it.
    if (s.remaining == 1) {
      s.remaining = 0;
      T out = std::move(*s.value);
      s.value.reset();
      return TryRecvResult<T>(std::in_place_index<0>, std::move(out));
    }
    --s.remaining;
    return TryRecvResult<T>(std::in_place_index<0>, *s.value);
  }

  // Completes `handler` once `next` has something to read or the channel closed.
  void wait(std::uint64_t next, asio::any_io_executor ex, Waiter handler,
            const std::shared_ptr<BroadcastState>& self) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(mu_);
    if (next != tail_ || closed_) {
      lock.unlock();
      asio::post(ex, asio::append(std::move(handler), boost::system::error_code{}));
      return;
    }
    const std::uint64_t id = ++wait_ids_;
    if (slot.is_connected()) {
      std::weak_ptr<BroadcastState> weak = self;
      slot.assign([weak, id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto state = weak.lock()) state->cancel_wait(id);
      });
    }
    waiters_.push_back(PendingWait{id, std::move(ex), std::move(handler)});
  }

 private:
  struct Slot {
    std::uint64_t seq = UINT64_MAX;
    std::optional<T> value;
    std::size_t remaining = 0;
  };
  struct PendingWait {
    std::uint64_t id;
    asio::any_io_executor ex;
    Waiter handler;
  };

  std::uint64_t oldest_locked() const noexcept {
    return tail_ > ring_.size() ? tail_ - ring_.size() : 0;
  }

  void cancel_wait(std::uint64_t id) {
    std::list<PendingWait> cancelled;
    {
      std::lock_guard lock(mu_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->id == id) {
          cancelled.splice(cancelled.end(), waiters_, it);
          break;
        }
      }
    }
    complete(cancelled, asio::error::operation_aborted);
  }

  static void complete(std::list<PendingWait>& woken, boost::system::error_code ec) {
    for (auto& w : woken) asio::post(w.ex, asio::append(std::move(w.handler), ec));
  }

  std::mutex mu_;
  std::vector<Slot> ring_;
  std::uint64_t tail_ = 0;  // sequence number of the next value to publish
  std::atomic<std::size_t> receivers_{0};
  bool closed_ = false;
  // A list: taking a waiter out of the middle never move-assigns a handler
  // (the type-erased handler's converting constructor would wrap itself).
  std::list<PendingWait> waiters_;
  std::uint64_t wait_ids_ = 0;
};

}  // namespace detail

// The reading side: one reading position, used by one task at a time.
template <class T>
class BroadcastReceiver {
 public:
  using RecvResult = sync::RecvResult<T>;
  using TryRecvResult = sync::TryRecvResult<T>;

  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { reset(); }

  // The next value, a lag notice, closed, or Empty when nothing is there yet.
  TryRecvResult try_recv() { return state_->try_recv(next_); }

  // Waits for the next value, a lag notice or closed. Cancellable: a
  // cancelled wait throws boost::system::system_error(operation_aborted).
  asio::awaitable<RecvResult> recv() {
    for (;;) {
      auto r = try_recv();
      switch (r.index()) {
        case 0:
          co_return RecvResult(std::in_place_index<0>, std::get<0>(std::move(r)));
        case 1:
          co_return std::get<1>(r);
        case 2:
          co_return std::get<2>(r);
        default:
          break;
      }
      // Named, not built inside the co_await: GCC 12 destroys such temporaries twice.
      WaitInit init{state_, next_};
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
          init, asio::use_awaitable);
    }
  }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  struct WaitInit {
    std::shared_ptr<detail::BroadcastState<T>> state;
    std::uint64_t next;

    template <class Handler>
    void operator()(Handler&& handler) const {
      asio::any_io_executor ex = asio::get_associated_executor(handler);
      state->wait(next, std::move(ex),
                  typename detail::BroadcastState<T>::Waiter(std::forward<Handler>(handler)), state);
    }
  };

  void reset() {
    if (state_) {
      state_->detach(next_);
      state_.reset();
    }
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

// The sending side. Publishing is safe from any thread; dropping the sender
// closes the channel, and receivers end after reading what remains.
template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  BroadcastSender(const BroadcastSender&) = delete;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  ~BroadcastSender() { close(); }

  // Gives false when no receiver exists (the value is dropped).
  bool publish(const T& value) { return state_ && state_->publish(value); }
  bool publish(T&& value) { return state_ && state_->publish(std::move(value)); }

  BroadcastReceiver<T> subscribe() {
    const auto next = state_->attach();
    return BroadcastReceiver<T>(state_, next);
  }

  std::size_t receiver_count() const noexcept { return state_ ? state_->receiver_count() : 0; }
  std::size_t capacity() const noexcept { return state_->capacity(); }

  void close() {
    if (state_) state_->close();
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace core::sync
