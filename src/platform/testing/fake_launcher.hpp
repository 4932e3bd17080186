#pragma once
// A Launcher that opens nothing: it records what it was handed and answers
// with the failure a test has set (success otherwise).
#include "platform/launcher.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform::testing {

class FakeLauncher final : public Launcher {
 public:
  using Target = std::variant<std::string, SettingsPage>;

  void fail_with(std::optional<std::string> error);
  std::vector<Target> opened() const;

  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> open_settings(SettingsPage page) override;

 private:
  std::expected<void, std::string> record(Target t);
  mutable std::mutex mu_;
  std::optional<std::string> error_;
  std::vector<Target> opened_;
};

}  // namespace platform::testing
