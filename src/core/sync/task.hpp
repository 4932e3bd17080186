#pragma once
// The handle of a background task: asks it to stop through Asio cancellation.
//
// A cancellation signal may only be emitted where the task runs, so cancel()
// posts the emission to the task's executor (its strand); it is safe from
// any thread and any number of times.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <memory>

namespace core::sync {

namespace asio = boost::asio;

class TaskHandle {
 public:
  explicit TaskHandle(asio::any_io_executor ex)
      : ex_(std::move(ex)), signal_(std::make_shared<asio::cancellation_signal>()) {}

  // The token to spawn the task with (in place of asio::detached): binds the
  // task to this handle's cancellation and keeps the signal alive until the
  // task has ended, even when every handle went before (the running task
  // still refers to the signal's slot).
  auto completion() const {
    return asio::bind_cancellation_slot(signal_->slot(), [keep = signal_](auto&&...) {});
  }
  asio::cancellation_slot slot() const { return signal_->slot(); }
  const asio::any_io_executor& executor() const noexcept { return ex_; }

  void cancel() const {
    asio::post(ex_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<asio::cancellation_signal> signal_;
};

}  // namespace core::sync
