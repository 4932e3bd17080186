#pragma once
// The shell's native dialogs: the start-up notice, the Yes/No questions, the
// information box and the Save-As picker. Every call is modal for its caller
// and blocks it until the user has answered.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// A rectangle in screen coordinates that a notice is centred on.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct YesNoAnswer {
  bool yes = false;
  bool ticked = false;  // the check box, when one was shown
  friend bool operator==(const YesNoAnswer&, const YesNoAnswer&) = default;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // A notice with a title, a text and one button, centred on `centre_on`
  // (else on the screen). Returns when it is closed; one that cannot be
  // shown is logged ("notice window failed") and counts as closed.
  virtual void show_notice(const std::string& title, const std::string& text, const std::string& ok_label,
                           std::optional<ScreenRect> centre_on) = 0;

  // A question without an icon: the text before its first blank line is the
  // main instruction, the rest its content. No is the default; Escape and
  // closing answer No. With `check_box`, a check box (clear at first) under
  // the text. Nothing shown answers No.
  virtual YesNoAnswer ask_yes_no(const std::string& title, const std::string& text,
                                 const std::optional<std::string>& check_box) = 0;

  // A plain question box with the whole text, a question icon, No the default.
  virtual bool ask_yes_no_plain(const std::string& title, const std::string& text) = 0;

  // A plain box with an information icon and one OK button.
  virtual void show_info(const std::string& title, const std::string& text) = 0;

  // Asks where to save a file, suggesting `suggested_name` (already cleaned
  // by the caller); none when the user cancelled or nothing could be shown.
  virtual std::optional<std::filesystem::path> save_file(const std::string& suggested_name) = 0;

  // Asks for a local folder under `title`: none when the user cancelled,
  // a failure text when no dialog could be set up or its answer read.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(const std::string& title) {
    (void)title;
    return std::unexpected(std::string("no folder dialog here"));
  }
};

}  // namespace platform
