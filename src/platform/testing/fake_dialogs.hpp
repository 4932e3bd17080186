#pragma once
// A Dialogs that shows nothing: it records every call and gives the answers
// a test has queued (No, none, when nothing is queued).
#include "platform/dialogs.hpp"

#include <deque>
#include <mutex>
#include <vector>

namespace platform::testing {

class FakeDialogs final : public Dialogs {
 public:
  enum class Kind { Notice, YesNo, YesNoPlain, Info, SaveFile, PickFolder };
  struct Call {
    Kind kind;
    std::string title;
    std::string text;
    std::optional<std::string> extra;  // the OK label, the check-box text or the suggested name
    std::optional<ScreenRect> rect;
  };

  void queue_answer(YesNoAnswer a);
  void queue_path(std::optional<std::filesystem::path> p);
  std::vector<Call> calls() const;

  void show_notice(const std::string& title, const std::string& text, const std::string& ok_label,
                   std::optional<ScreenRect> centre_on) override;
  YesNoAnswer ask_yes_no(const std::string& title, const std::string& text,
                         const std::optional<std::string>& check_box) override;
  bool ask_yes_no_plain(const std::string& title, const std::string& text) override;
  void show_info(const std::string& title, const std::string& text) override;
  std::optional<std::filesystem::path> save_file(const std::string& suggested_name) override;
  // The next queued path (none when nothing is queued), or the queued failure.
  std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(const std::string& title) override;
  void queue_folder_failure(std::string why);

 private:
  YesNoAnswer next_answer();
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::deque<YesNoAnswer> answers_;
  std::deque<std::optional<std::filesystem::path>> paths_;
  std::optional<std::string> folder_failure_;
};

}  // namespace platform::testing
