#pragma once
// The waiting side shared by the small channels of this folder: a list of
// suspended waits, each completed with an error code on its own executor.
//
// The owner guards the list with its own mutex, together with the condition
// the waiters wait for, so that "test, then wait" and "change, then wake"
// never miss each other. Completions are posted after the owner's lock is
// released (take the woken waits out under the lock, complete them after).
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace core::sync::detail {

namespace asio = boost::asio;

class WaitList {
 public:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  struct Pending {
    std::uint64_t id;
    asio::any_io_executor ex;
    Handler handler;
  };
  // A list: taking a wait out of the middle never move-assigns a handler.
  using Taken = std::list<Pending>;

  // With the owner's lock held. Gives the wait's id.
  std::uint64_t add(asio::any_io_executor ex, Handler handler) {
    const auto id = ++next_id_;
    waits_.push_back(Pending{id, std::move(ex), std::move(handler)});
    return id;
  }
  Taken take_all() {
    Taken out;
    out.swap(waits_);
    return out;
  }
  Taken take(std::uint64_t id) {
    Taken out;
    for (auto it = waits_.begin(); it != waits_.end(); ++it) {
      if (it->id == id) {
        out.splice(out.end(), waits_, it);
        break;
      }
    }
    return out;
  }
  bool empty() const noexcept { return waits_.empty(); }

  // Without the owner's lock.
  static void complete(Taken& taken, boost::system::error_code ec = {}) {
    for (auto& w : taken) asio::post(w.ex, asio::append(std::move(w.handler), ec));
  }

 private:
  std::list<Pending> waits_;
  std::uint64_t next_id_ = 0;
};

// Suspends until `owner->wake...` completes the wait, or until the awaiting
// operation is cancelled (then throws system_error(operation_aborted)).
// `ready()` is tested under `owner->mu`; true completes at once.
// Owner: std::mutex mu; WaitList waiters; and enable_shared_from_this.
template <class Owner, class Ready>
struct WaitInit {
  std::shared_ptr<Owner> owner;
  Ready ready;

  template <class H>
  void operator()(H&& handler) const {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(owner->mu);
    if (ready()) {
      lock.unlock();
      asio::post(ex, asio::append(WaitList::Handler(std::forward<H>(handler)), boost::system::error_code{}));
      return;
    }
    const auto id = owner->waiters.add(std::move(ex), WaitList::Handler(std::forward<H>(handler)));
    if (slot.is_connected()) {
      std::weak_ptr<Owner> weak = owner;
      slot.assign([weak, id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto o = weak.lock();
        if (!o) return;
        WaitList::Taken gone;
        {
          std::lock_guard l(o->mu);
          gone = o->waiters.take(id);
        }
        WaitList::complete(gone, asio::error::operation_aborted);
      });
    }
  }
};

template <class Owner, class Ready>
asio::awaitable<void> wait_until(std::shared_ptr<Owner> owner, Ready ready) {
  // Named, not built inside the co_await: GCC 12 destroys such temporaries twice.
  WaitInit<Owner, Ready> init{std::move(owner), std::move(ready)};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(init,
                                                                                                 asio::use_awaitable);
}

}  // namespace core::sync::detail
