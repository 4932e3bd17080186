/*
 * Scripted dialogs for tests: queued answers go in, recorded calls come out. Each dialog method
 * first records its call, then takes what it returns from the front of a queue. Both yes/no
 * questions draw on one answer queue, and save_file and pick_folder share one path queue, so a
 * test must queue in the order the code will ask. One mutex guards the queues, the record and the
 * pending folder failure.
 */
#include "platform/testing/fake_dialogs.hpp"
#include <utility>

namespace platform::testing {

void FakeDialogs::queue_answer(YesNoAnswer a) {
  std::lock_guard lock(mu_);
  answers_.push_back(a);
}

void FakeDialogs::queue_path(std::optional<std::filesystem::path> p) {
  std::lock_guard lock(mu_);
  paths_.push_back(std::move(p));
}

std::vector<FakeDialogs::Call> FakeDialogs::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// The caller must already hold mu_; locking it again here would block the thread on itself.
YesNoAnswer FakeDialogs::next_answer() {
  if (answers_.empty()) return {};
  YesNoAnswer a = answers_.front();
  answers_.pop_front();
  return a;
}

void FakeDialogs::show_notice(const std::string& title, const std::string& text, const std::string& ok_label,
                              std::optional<ScreenRect> centre_on) {
  std::lock_guard lock(mu_);
  calls_.push_back({Kind::Notice, title, text, ok_label, centre_on});
}

YesNoAnswer FakeDialogs::ask_yes_no(const std::string& title, const std::string& text,
                                    const std::optional<std::string>& check_box) {
  std::lock_guard lock(mu_);
  calls_.push_back({Kind::YesNo, title, text, check_box, std::nullopt});
  YesNoAnswer a = next_answer();
  // Without a check box there is nothing to tick, so a queued tick is dropped.
  if (!check_box) a.ticked = false;
  return a;
}

bool FakeDialogs::ask_yes_no_plain(const std::string& title, const std::string& text) {
  std::lock_guard lock(mu_);
  calls_.push_back({Kind::YesNoPlain, title, text, std::nullopt, std::nullopt});
  return next_answer().yes;
}

void FakeDialogs::show_info(const std::string& title, const std::string& text) {
  std::lock_guard lock(mu_);
  calls_.push_back({Kind::Info, title, text, std::nullopt, std::nullopt});
}

std::optional<std::filesystem::path> FakeDialogs::save_file(const std::string& suggested_name) {
  std::lock_guard lock(mu_);
  calls_.push_back({Kind::SaveFile, "", "", suggested_name, std::nullopt});
  // A queued nullopt gives the same result but uses up a queue entry, so a test can put a cancel
  // between two paths.
  if (paths_.empty()) return std::nullopt;
  auto p = std::move(paths_.front());
  paths_.pop_front();
  return p;
}

std::expected<std::optional<std::filesystem::path>, std::string> FakeDialogs::pick_folder(const std::string& title) {
  std::lock_guard lock(mu_);
  calls_.push_back({Kind::PickFolder, title, "", std::nullopt, std::nullopt});
  // The failure is used up by this call and comes before any queued path, which stays for the next
  // one.
  if (folder_failure_) return std::unexpected(*std::exchange(folder_failure_, std::nullopt));
  // This is a success holding no path, not an error.
  if (paths_.empty()) return std::nullopt;
  auto p = std::move(paths_.front());
  paths_.pop_front();
  return p;
}

void FakeDialogs::queue_folder_failure(std::string why) {
  std::lock_guard lock(mu_);
  folder_failure_ = std::move(why);
}

}  // namespace platform::testing
