#pragma once
// Tests that need a real peer (node, nginx, a display): when the peer is
// missing, the test fails under CI, where setup installs every peer, and is
// skipped only on a developer's partial machine, saying so.
#include <gtest/gtest.h>

#include <cstdlib>

namespace platform::testing {

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

}  // namespace platform::testing

// Use inside a test body or SetUp(); returns from it.
#define BRINDLE_PEER_MISSING(what)                                                                   \
  do {                                                                                               \
    if (::platform::testing::in_ci()) FAIL() << (what) << " missing, and CI is set (run scripts/setup)"; \
    GTEST_SKIP() << (what) << " missing: skipped on this partial machine, not under CI (run scripts/setup)"; \
  } while (0)
