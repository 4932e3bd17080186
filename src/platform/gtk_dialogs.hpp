#pragma once
// The dialogs over GTK 3. GTK is started on first use, on the thread that
// made the object (the main thread). A call on that thread runs the dialog
// there, in a loop of its own; a call from any other thread is handed to
// GLib's main context, which the main thread's event loop must run, and the
// caller waits for the answer. Without a display nothing is shown: a notice
// logs "notice window failed" and a question answers No.
#include "platform/dialogs.hpp"

#include <functional>
#include <memory>
#include <thread>

namespace platform {

class GtkDialogs final : public Dialogs {
 public:
  // The program's own notice window, run on the GTK thread once GTK is up;
  // none: a plain GTK dialog.
  using NoticeWindow = std::function<void(const std::string& title, const std::string& text,
                                          const std::string& ok_label, std::optional<ScreenRect> centre_on)>;
  explicit GtkDialogs(NoticeWindow notice = {});
  ~GtkDialogs() override;

  // The window the questions and the Save-As picker belong to: a GdkWindow*
  // (the main window, another program's, wrapped as a foreign window), or
  // null while there is none. Asked on the GTK thread for each dialog.
  using Parent = std::function<void*()>;
  void set_parent(Parent parent) { parent_ = std::move(parent); }

  void show_notice(const std::string& title, const std::string& text, const std::string& ok_label,
                   std::optional<ScreenRect> centre_on) override;
  YesNoAnswer ask_yes_no(const std::string& title, const std::string& text,
                         const std::optional<std::string>& check_box) override;
  bool ask_yes_no_plain(const std::string& title, const std::string& text) override;
  void show_info(const std::string& title, const std::string& text) override;
  std::optional<std::filesystem::path> save_file(const std::string& suggested_name) override;
  std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(const std::string& title) override;

  // Starts GTK when it has not been started (on the owning thread only);
  // false when there is no display.
  bool start();

 private:
  template <class F>
  auto on_gtk_thread(F&& fn) -> decltype(fn());

  // Makes the dialog transient for the parent, when there is one; true then.
  bool attach_to_parent(void* dialog) const;

  std::thread::id owner_;
  NoticeWindow notice_;
  Parent parent_;
};

// Splits a question's text at its first blank line ("\n\n"): the main
// instruction and the content, an empty content left out.
struct SplitText {
  std::string instruction;
  std::optional<std::string> content;
  friend bool operator==(const SplitText&, const SplitText&) = default;
};
SplitText split_question(const std::string& text);

// Where a window of `size` goes to be centred on `area`: never larger than
// the area, never smaller than 1 × 1.
ScreenRect centre_in(const ScreenRect& area, std::int32_t width, std::int32_t height);

}  // namespace platform
