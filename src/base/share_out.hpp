#pragma once
// Work split in parts run side by side on the blocking pool.
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "base/runtime.hpp"

namespace base {

// Runs part(i) for every i below n and returns when all have ended: on this
// thread, and on as many of the blocking pool's threads as come free while
// parts are left. A part is taken by whoever comes first, so the call never
// waits for a part nobody has begun (the pool may be busy, or this may be
// one of its threads). The first exception a part throws is rethrown once
// every part taken has ended; parts not yet begun then are skipped.
template <class Part>
void share_out(std::size_t n, Part& part) {
  if (n == 0) return;
  struct Shared {
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::condition_variable all_done;
    std::size_t ended = 0;  // parts taken and ended, or skipped
    std::exception_ptr error;
  };
  auto shared = std::make_shared<Shared>();
  // Takes parts until none is left.
  auto take = [n, &part](Shared& s) {
    for (;;) {
      const std::size_t i = s.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      std::exception_ptr e;
      bool skip;
      {
        std::lock_guard lock(s.mu);
        skip = s.error != nullptr;
      }
      if (!skip) {
        try {
          part(i);
        } catch (...) {
          e = std::current_exception();
        }
      }
      std::lock_guard lock(s.mu);
      if (e && !s.error) s.error = e;
      if (++s.ended == n) s.all_done.notify_all();
    }
  };
  // Helpers hold the shared state, not this frame: one that starts after the
  // call has returned finds nothing left and touches nothing else. So the
  // call must not return before every part is taken, even when queuing a
  // helper fails for want of memory: this thread then takes their share.
  try {
    for (std::size_t h = 1; h < n; ++h) {
      boost::asio::post(blocking_pool(), [shared, take, n] {
        if (shared->next.load(std::memory_order_relaxed) < n) take(*shared);
      });
    }
  } catch (const std::bad_alloc&) {
  }
  take(*shared);
  std::unique_lock lock(shared->mu);
  shared->all_done.wait(lock, [&] { return shared->ended == n; });
  if (shared->error) std::rethrow_exception(shared->error);
}

}  // namespace base
