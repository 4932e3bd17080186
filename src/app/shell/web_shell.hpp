#pragma once
// The seam between the shell's commands and the web-view host: the window
// "main" and what can be asked of it, script evaluation in its page, the main
// thread, the end of the run, and the IPC entry that hands page calls that
// passed the permission gate to the command dispatcher.
//
// The real host drives chromium over the DevTools pipe (shell/host.hpp); the
// tests use the recording fake in app/testing/fake_web_shell.hpp.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/tree.hpp"

namespace app::shell {

// The only window the program opens.
inline constexpr std::string_view kMainWindow = "main";
// Where the embedded pages are served from. https makes it a secure context;
// `.invalid` never resolves, so nothing reaches the network should the
// interception ever fail.
inline constexpr std::string_view kAppOrigin = "https://app.brindle.invalid";

// A window's outer rectangle in screen pixels.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// A page's viewport in CSS pixels.
struct ScreenSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ScreenSize&) const = default;
};

// Why a window request or an evaluation did not happen.
struct ShellError {
  enum class Kind {
    no_window,  // the window is gone (or was never made)
    refused,    // the web view or the window manager said no
  };
  Kind kind = Kind::refused;
  std::string detail;
  bool operator==(const ShellError&) const = default;
};
std::string to_string(const ShellError& e);

using ShellResult = std::expected<void, ShellError>;

// A native window with its web view. Every member runs on the main thread
// only (WebShell::call_on_main_and_wait reaches it from elsewhere).
class Window {
 public:
  virtual ~Window() = default;

  virtual std::string_view label() const = 0;

  // Questions; none when the window cannot tell.
  virtual std::optional<bool> maximized() const = 0;
  virtual std::optional<bool> minimized() const = 0;
  virtual std::optional<bool> fullscreen() const = 0;
  // Whether it is the active (foreground) window.
  virtual std::optional<bool> active() const = 0;
  virtual std::optional<double> scale_factor() const = 0;
  virtual std::optional<ScreenRect> outer_rect() const = 0;
  // The page's viewport (the client area), in CSS pixels.
  virtual std::optional<ScreenSize> client_size() const { return std::nullopt; }

  // Requests.
  virtual ShellResult minimize() = 0;
  virtual ShellResult maximize() = 0;
  virtual ShellResult unmaximize() = 0;
  virtual ShellResult unminimize() = 0;
  // Asks the window to close: raises the close request, whose handling may
  // keep the window open.
  virtual ShellResult close() = 0;
  // Closes without asking.
  virtual ShellResult destroy() = 0;
  // Starts moving the window with the pointer (the primary button is down).
  virtual ShellResult start_drag() = 0;
  virtual ShellResult show_and_focus() = 0;
  // Moves and sizes the window (its outer rectangle); a maximised or
  // minimised window is made normal first.
  virtual ShellResult set_outer_rect(const ScreenRect& rect) = 0;
  // The page zoom, 1.0 for 100 %.
  virtual ShellResult set_zoom(double factor) = 0;
  // The window manager's demands-attention hint.
  virtual ShellResult set_urgent(bool urgent) = 0;
};

// The answer to one page call. Answers once: a second answer is ignored, and
// one dropped unanswered rejects the call, so a page never waits forever.
// May be answered from any thread.
class Resolver {
 public:
  // Takes the answer text, {"ok":…} or {"err":…}, to the page.
  using Deliver = std::function<void(std::string answer)>;

  Resolver() = default;
  explicit Resolver(Deliver deliver) : deliver_(std::move(deliver)) {}
  Resolver(Resolver&& o) noexcept = default;
  Resolver& operator=(Resolver&& o) noexcept;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  void resolve(const json::Value& value);
  void reject(const json::Value& value);
  // The value given as JSON text already (it is not checked).
  void resolve_json(std::string_view json_text);
  void reject_json(std::string_view json_text);

  // Whether an answer is still due.
  bool pending() const noexcept { return static_cast<bool>(deliver_); }

 private:
  void answer(std::string text);
  Deliver deliver_;
};

// One page call that passed the permission gate.
struct IpcCall {
  std::string command;
  json::Value args;     // always an object
  std::string window;   // the calling window's label
  std::string origin;   // the calling page's origin
  Resolver resolver;
};

// The command dispatcher: true when it knows the command and took the call
// (it answers through call.resolver, now or later); false leaves the call
// untouched and the host answers "Command X not found".
using InvokeHandler = std::function<bool(IpcCall& call)>;

// The host of the main window's web view.
class WebShell {
 public:
  virtual ~WebShell() = default;

  // The window with that label, or null. Main thread only.
  virtual Window* window(std::string_view label) = 0;

  // Evaluates a script in the main window's page (the top frame's current
  // document). Scripts run in the order given; one that fails in the page is
  // dropped. Any thread. Fails when there is no window to run it in.
  virtual ShellResult evaluate(std::string script) = 0;

  // Runs fn on the main thread later. Any thread.
  virtual void post_to_main(std::function<void()> fn) = 0;
  // Runs fn on the main thread and returns once it has run; runs it inline
  // when called there.
  virtual void call_on_main_and_wait(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // Ends the run: the event loop stops and the process ends with this code.
  virtual void exit(int code) = 0;
};

}  // namespace app::shell
