#pragma once
// A test suite sharing one nginx: a scratch folder, a certificate for
// "peer.test" and the server with the suite's locations. The suite names
// its folder (kFolder) and gives its locations, writing any file they serve
// into the folder first (locations(dir)).
#include "net/test_peers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace net::testing {

template <class Suite>
class NginxSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_.emplace(temp_dir(Suite::kFolder));
    cert_.emplace(make_cert(*dir_, "peer.test"));
    nginx_.emplace(*dir_, *cert_, Suite::locations(*dir_));
  }
  static void TearDownTestSuite() {
    nginx_.reset();
    cert_.reset();
    if (dir_) fs::remove_all(*dir_);
    dir_.reset();
  }

  static const Cert& cert() { return *cert_; }
  static std::uint16_t port() { return nginx_->port(); }

 private:
  static inline std::optional<fs::path> dir_;
  static inline std::optional<Cert> cert_;
  static inline std::optional<Nginx> nginx_;
};

}  // namespace net::testing
