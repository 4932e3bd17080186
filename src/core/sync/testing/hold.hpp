#pragma once
// Keeps an executor (a strand) busy from the test thread until released, so
// that completions queued meanwhile all wait and then run in the order they
// were queued: how a test sets up two wake-ups that arrive together.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <utility>

namespace core::sync::testing {

class ExecutorHold {
 public:
  // Returns once the executor runs the hold.
  explicit ExecutorHold(const boost::asio::any_io_executor& ex) {
    std::promise<void> entered;
    auto in = entered.get_future();
    boost::asio::post(ex, [entered = std::move(entered), go = release_.get_future()]() mutable {
      entered.set_value();
      go.wait();
    });
    in.wait();
  }
  ~ExecutorHold() { release(); }
  ExecutorHold(const ExecutorHold&) = delete;
  ExecutorHold& operator=(const ExecutorHold&) = delete;

  void release() {
    if (std::exchange(released_, true)) return;
    release_.set_value();
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

}  // namespace core::sync::testing
