#pragma once
// Drops a test's hold on a core and waits until the core is gone and the
// lock on its profile folder, which the next open takes, is free: work the
// core spawned detached (the account stream, the guild hosts' start) may
// hold it a while longer, and the lock goes only once its destructor has
// run, a moment after its last holder let go.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/core.hpp"
#include "core/profile/folders.hpp"

namespace core::testing {

inline ::testing::AssertionResult drop_core_and_wait(std::shared_ptr<Core>& core,
                                                     std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto folder = core->profile.dir;
  std::weak_ptr<Core> held = core;
  core.reset();
  const auto until = std::chrono::steady_clock::now() + limit;
  auto free = [&] { return held.expired() && profile::lock_folder(folder).has_value(); };
  while (!free()) {
    if (std::chrono::steady_clock::now() >= until) {
      return ::testing::AssertionFailure() << (held.expired() ? "the dropped core's folder is still locked"
                                                              : "the dropped core is still held");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace core::testing
