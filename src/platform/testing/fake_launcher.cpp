/*
 * Both open methods pass their argument to record, which stores it under the mutex and then
 * answers with the set failure, if there is one.
 */
#include "platform/testing/fake_launcher.hpp"

namespace platform::testing {

void FakeLauncher::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}

std::vector<FakeLauncher::Target> FakeLauncher::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

std::expected<void, std::string> FakeLauncher::record(Target t) {
  std::lock_guard lock(mu_);
  opened_.push_back(std::move(t));
  // The failed attempt is already stored, and the error stays until fail_with replaces or clears
  // it.
  if (error_) return std::unexpected(*error_);
  return {};
}

std::expected<void, std::string> FakeLauncher::open_url(std::string_view url) { return record(std::string(url)); }
std::expected<void, std::string> FakeLauncher::open_settings(SettingsPage page) { return record(page); }

}  // namespace platform::testing
