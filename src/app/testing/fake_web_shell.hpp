#pragma once
// A WebShell for tests: records what is asked of the window and the page,
// runs posted work on a main thread of its own, and drives page calls
// through the real IPC entry (message check, permission gate, dispatcher).
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/context/permissions.hpp"
#include "app/shell/ipc.hpp"
#include "app/shell/web_shell.hpp"

namespace app::testing {

class FakeWindow : public shell::Window {
 public:
  explicit FakeWindow(std::string label = std::string(shell::kMainWindow)) : label_(std::move(label)) {}

  // What the questions answer; none reads as "cannot tell".
  struct State {
    std::optional<bool> maximized = false;
    std::optional<bool> minimized = false;
    std::optional<bool> fullscreen = false;
    std::optional<bool> active = true;
    std::optional<double> scale = 1.0;
    std::optional<shell::ScreenRect> rect = shell::ScreenRect{100, 100, 1280, 800};
  };

  State state() const;
  void set_state(State s);
  // set_outer_rect lands this many pixels off in size, as a window moved to
  // a monitor of another scale may (none: it lands exactly).
  void skew_sizes(int pixels, int times = 1);
  // Requests fail with this error from now on (none: they succeed).
  void fail_requests(std::optional<shell::ShellError> e);
  // The requests made, in order, as "minimize", "set_zoom 1.5", "set_urgent true"...
  std::vector<std::string> requests() const;
  void clear_requests();

  std::string_view label() const override { return label_; }
  std::optional<bool> maximized() const override;
  std::optional<bool> minimized() const override;
  std::optional<bool> fullscreen() const override;
  std::optional<bool> active() const override;
  std::optional<double> scale_factor() const override;
  std::optional<shell::ScreenRect> outer_rect() const override;

  shell::ShellResult minimize() override;
  shell::ShellResult maximize() override;
  shell::ShellResult unmaximize() override;
  shell::ShellResult unminimize() override;
  shell::ShellResult close() override;
  shell::ShellResult destroy() override;
  shell::ShellResult start_drag() override;
  shell::ShellResult show_and_focus() override;
  shell::ShellResult set_outer_rect(const shell::ScreenRect& rect) override;
  shell::ShellResult set_zoom(double factor) override;
  shell::ShellResult set_urgent(bool urgent) override;

 private:
  shell::ShellResult record(std::string request);

  std::string label_;
  mutable std::mutex mu_;
  State state_;
  std::optional<shell::ShellError> failure_;
  std::vector<std::string> requests_;
  int skew_ = 0;
  int skews_left_ = 0;
};

// The answer of one page call, filled when the dispatcher answers.
class FakeCall {
 public:
  // The answer text ({"ok":…} or {"err":…}); waits for it (none when it did
  // not come within a generous bound: a call that is never answered).
  std::optional<std::string> wait() const;
  // The answer if it has come.
  std::optional<std::string> answer() const;

 private:
  friend class FakeWebShell;
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> answer;
    int answers = 0;
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();

 public:
  // How many times the resolver delivered (more than one is a fault).
  int answers() const;
};

class FakeWebShell : public shell::WebShell {
 public:
  // Page calls go through this table to this dispatcher.
  FakeWebShell(context::CommandTable table, shell::InvokeHandler handler);
  ~FakeWebShell() override;

  // --- what tests drive ---

  // A page call as the bridge would send it: the text is checked like the
  // real host's, so a malformed one is refused before the gate.
  FakeCall invoke_text(std::string_view message, std::string_view window = shell::kMainWindow,
                       std::string_view origin = shell::kAppOrigin);
  // A call of the command with the argument object given as JSON text.
  FakeCall invoke(std::string_view command, std::string_view args_json = "{}",
                  std::string_view window = shell::kMainWindow, std::string_view origin = shell::kAppOrigin);

  FakeWindow* main_window() { return window_.get(); }
  // The window goes (window() answers null from now on).
  void remove_window();
  // Evaluations fail from now on (as a view that refuses scripts).
  void refuse_scripts(bool refuse);
  std::vector<std::string> scripts() const;
  std::optional<int> exit_code() const;
  // Waits until every job posted so far has run on the main thread.
  void drain();

  // --- WebShell ---
  shell::Window* window(std::string_view label) override;
  shell::ShellResult evaluate(std::string script) override;
  void post_to_main(std::function<void()> fn) override;
  void call_on_main_and_wait(std::function<void()> fn) override;
  bool on_main_thread() const override;
  void exit(int code) override;

 private:
  void main_loop();

  context::CommandTable table_;
  shell::IpcEntry entry_;
  std::unique_ptr<FakeWindow> window_;
  bool window_gone_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  bool refuse_scripts_ = false;
  std::vector<std::string> scripts_;
  std::optional<int> exit_code_;
  std::thread main_;
};

}  // namespace app::testing
