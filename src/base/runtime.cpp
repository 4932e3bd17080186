#include "base/runtime.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace base {

void ask_short_turns() noexcept {
#if defined(__linux__) && defined(SYS_sched_setattr)
  struct Attr {  // the kernel's sched_attr
    std::uint32_t size;
    std::uint32_t sched_policy;
    std::uint64_t sched_flags;
    std::int32_t sched_nice;
    std::uint32_t sched_priority;
    std::uint64_t sched_runtime;
    std::uint64_t sched_deadline;
    std::uint64_t sched_period;
  } attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));  // kept as it is
  attr.sched_runtime = 100'000;  // ns: the shortest turn a kernel grants
  ::syscall(SYS_sched_setattr, 0, &attr, 0u);
#endif
}

unsigned usable_cores() noexcept {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// Marks a context that exactly one runtime thread runs.
struct OneThread : asio::execution_context::service {
  using key_type = OneThread;
  static inline asio::execution_context::id id;
  explicit OneThread(asio::execution_context& c) : service(c) {}
  void shutdown() override {}
};

}  // namespace

struct Away::Count {
  std::mutex mu;
  std::condition_variable none;
  std::size_t n = 0;

  void wait_none() {
    std::unique_lock lock(mu);
    none.wait(lock, [this] { return n == 0; });
  }
};

namespace {

// The context a runtime thread runs and the count of its jobs out.
struct ThisThread {
  const asio::execution_context* ctx = nullptr;
  Away::Count* away = nullptr;
};
thread_local ThisThread this_runtime_thread;

}  // namespace

Away::Away(const asio::any_io_executor& ex) {
  auto& t = this_runtime_thread;
  if (!t.away || !ex || &asio::query(ex, asio::execution::context) != t.ctx) return;
  std::lock_guard lock(t.away->mu);
  ++t.away->n;
  count_ = t.away;
}

void Away::release() noexcept {
  auto* c = std::exchange(count_, nullptr);
  if (!c) return;
  // Under the lock: the runtime may go as soon as it sees none left.
  std::lock_guard lock(c->mu);
  if (--c->n == 0) c->none.notify_all();
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

struct Runtime::Worker {
  // Every context's queued work is dropped before any context goes, since
  // it may hold sockets or timers of another.
  struct Context : asio::io_context {
    using io_context::io_context;
    void drop_work() { shutdown(); }
  };
  // A concurrency hint of 1: the scheduler never wakes another thread.
  Context ctx{1};
  Away::Count away;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{asio::make_work_guard(ctx)};
  std::thread thread;
};

Runtime::Runtime(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    auto w = std::make_unique<Worker>();
    asio::make_service<OneThread>(w->ctx);
    w->thread = std::thread([w = w.get()] {
      this_runtime_thread = {&w->ctx, &w->away};
      w->ctx.run();
    });
    workers_.push_back(std::move(w));
  }
  running_ = threads;
}

Runtime::~Runtime() {
  for (auto& w : workers_) w->ctx.stop();
  shutdown();
  // No thread of ours is left to hand out more; those out answer into the
  // contexts, which must still be there then.
  for (auto& w : workers_) w->away.wait_none();
  for (auto& w : workers_) w->ctx.drop_work();
}

asio::any_io_executor Runtime::executor() {
  const auto i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return workers_[i]->ctx.get_executor();
}

void Runtime::shutdown() {
  for (auto& w : workers_) w->guard.reset();
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
  running_ = 0;
}

bool one_thread(const asio::any_io_executor& ex) {
  if (!ex) return false;
  auto& ctx = asio::query(ex, asio::execution::context);
  return asio::has_service<OneThread>(ctx);
}

}  // namespace base
