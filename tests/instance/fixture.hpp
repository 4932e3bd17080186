#pragma once
// A GoogleTest fixture that starts the test instance on a free loopback port
// for each test and stops it afterwards. Override configure() to seed
// accounts, add registration codes or faults before it starts.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "instance/instance.hpp"

namespace instance {

class InstanceFixture : public ::testing::Test {
 protected:
  virtual void configure(InstanceConfig&) {}

  void SetUp() override {
    InstanceConfig config;
    configure(config);
    auto started = TestInstance::start(std::move(config));
    ASSERT_TRUE(started.has_value()) << started.error();
    instance_ = std::move(*started);
  }
  void TearDown() override { instance_.reset(); }

  TestInstance& instance() { return *instance_; }
  std::string origin() const { return instance_->origin(); }
  std::string pin() const { return instance_->pin(); }
  std::string instance_id() const { return instance_->instance_id(); }
  std::string update_key() const { return instance_->updates().public_key(); }

  std::unique_ptr<TestInstance> instance_;
};

}  // namespace instance
