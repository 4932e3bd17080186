#pragma once
// A scripted exclusion list for tests: records every call, and fails the
// calls it is told to.
#include "core/system/wer.hpp"

#include <set>
#include <string>
#include <vector>

namespace core::system::testing {

class FakeWerBackend final : public WerBackend {
 public:
  std::set<std::string> excluded;
  std::vector<std::string> calls;  // "add exe", "remove exe", "is exe"
  std::optional<std::string> fail_add, fail_remove;

  std::string name() const override { return "fake"; }
  std::expected<void, std::string> add_excluded(std::string_view exe) override {
    calls.push_back("add " + std::string(exe));
    if (fail_add) return std::unexpected(*fail_add);
    excluded.insert(std::string(exe));
    return {};
  }
  std::expected<void, std::string> remove_excluded(std::string_view exe) override {
    calls.push_back("remove " + std::string(exe));
    if (fail_remove) return std::unexpected(*fail_remove);
    excluded.erase(std::string(exe));
    return {};
  }
  bool is_excluded(std::string_view exe) override {
    calls.push_back("is " + std::string(exe));
    return excluded.contains(std::string(exe));
  }
};

}  // namespace core::system::testing
