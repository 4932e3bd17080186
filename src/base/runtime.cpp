#include "base/runtime.hpp"

#include <algorithm>

namespace base {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

Runtime::Runtime(unsigned threads) : guard_(asio::make_work_guard(ctx_)) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { ctx_.run(); });
}

Runtime::~Runtime() {
  ctx_.stop();
  shutdown();
}

void Runtime::shutdown() {
  guard_.reset();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

}  // namespace base
