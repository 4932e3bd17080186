#pragma once
// The web-view host: Debian's chromium as a child process, driven over the
// DevTools pipe. It serves the embedded pages at the app origin through
// request interception, takes page calls from the IPC binding of the app's
// own top-level document only, and evaluates the answers and page events.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/context/context.hpp"
#include "app/origins/origins.hpp"
#include "app/shell/web_shell.hpp"
#include "app/vmedia/vmedia.hpp"
#include "base/runtime.hpp"
#include "json/tree.hpp"

namespace app::shell {

struct HostError {
  enum class Kind {
    not_found,  // no browser program
    unusable,   // a browser older than the pages need
    spawn,      // the browser could not be started
    failed,     // the browser ended or broke off before the page loaded
    protocol,   // the browser refused a step of the start
  };
  Kind kind = Kind::failed;
  std::string detail;
};
std::string to_string(const HostError& e);

// The oldest browser the pages run in.
inline constexpr int kMinBrowserMajor = 120;
inline constexpr std::string_view kBrowserProgram = "/usr/bin/chromium";

// The browser to run: Debian's, or with test hooks the one BRINDLE_CHROMIUM
// names. not_found when it is no executable file.
std::expected<std::filesystem::path, HostError> find_browser(bool test_hooks);

// "Chrome/156.0.8078.149" → 156; none when the product text has no version.
std::optional<int> browser_major(std::string_view product);

// What the window reports of itself.
enum class WindowEvent { resized, moved, focused, unfocused, close_requested };

struct HostOptions {
  std::filesystem::path browser;
  std::filesystem::path user_data_dir;  // <data>/webview2/EBWebView
  std::vector<std::string> browser_args;
  std::string csp;                      // the policy the pages are served under
  bool headless = false;
  // The browser's own output goes here (with test hooks), else nowhere.
  std::optional<std::filesystem::path> output_log;
  bool test_hooks = false;
  // The origins the web view may show (the app's own when none is given).
  origins::AllowedOrigins allowed;
  // A link a page opened in a new window, checked as a web link: started
  // as a task of its own, never waited for.
  std::function<void(std::string link)> on_external_link;
  // The window's events, on the main thread.
  std::function<void(WindowEvent)> on_window_event;
  // Whether a close must wait for the page's question now (during a call);
  // asked on the main thread after every page call.
  std::function<bool()> hold_close;
  // False: start() returns with the window on its dark start document and
  // the app page's request held, so that the window can be set up unseen;
  // open_app() then lets the pages load. Once the start document has gone
  // on to the held request, chromium keeps every page call its renderer
  // answers until that navigation ends: none may be waited for before
  // open_app(), hence the zoom below.
  bool navigate_at_start = true;
  // The app's zoom from the first document on (1: none), set with the
  // start's steps, ahead of any navigation.
  double zoom = 1.0;
  // The screen-capture gate: takes the screen arm for a capture the app's
  // page starts (true: the capture may start). None: every capture is refused.
  std::function<bool()> take_screen_arm;
  // Answers the requests to the stored images' origin, on the blocking
  // pool; none: that origin answers 404.
  std::function<vmedia::Response(std::string_view method, std::string_view path)> vmedia;
  // A large page call comes in pieces (false, for measurements only: one
  // binding message whatever its size).
  bool ipc_in_pieces = true;
  // The commands the dispatcher runs on any thread, quickly and without
  // waiting on the main thread or the browser: their calls are dispatched
  // (past the same gate) on the thread that read them, without a hop to the
  // main loop, unless calls that went to the main thread have not run yet
  // (the calls start in the order they came). None: every call goes there.
  std::function<bool(std::string_view command)> off_main;
};

class Host : public WebShell {
 public:
  // Starts the browser and opens the app page; returns once the page has
  // loaded, or with the error that ended the start. Main thread only (the
  // browser is bound to the thread that starts it, and dies with it).
  static std::expected<std::unique_ptr<Host>, HostError> start(base::Runtime& runtime, const context::Context& context,
                                                                InvokeHandler handler, HostOptions options);
  ~Host() override;

  // Runs the main loop until exit(); answers the exit code.
  int run();

  // After a start without navigation: lets the app page load and returns
  // once it has loaded, or with `wait_for_load` false at once (the main loop
  // can then answer the page as it starts). Main thread.
  std::expected<void, HostError> open_app(bool wait_for_load = true);

  // A protocol call made and waited for; `page` sends it to the page's
  // session, else to the browser. Never on the runtime's thread.
  std::expected<json::Value, std::string> protocol(std::string method, json::Value params, bool page);
  // The same, with the answer dropped: any thread.
  void protocol_send(std::string method, json::Value params, bool page);

  // What the browser reported at start ("Chrome/156.0…").
  const std::string& browser_version() const;
  int browser_pid() const;

  // With test hooks: evaluates a script in the page (in the shell's world
  // when asked), waiting on a promise, and answers its value as JSON text
  // or the error; takes a screenshot as base64 PNG.
  void automation_eval(std::string expression, bool shell_world,
                       std::function<void(bool ok, std::string json_or_error)> done);
  void automation_screenshot(std::function<void(bool ok, std::string base64_or_error)> done);
  // A full collection of the page's heap, for memory figures free of garbage.
  void automation_collect_garbage(std::function<void(bool ok, std::string error)> done);
  // Gives the file input the expression names these files, as a file
  // chooser would (the files stay on disk, read when the page reads them).
  void automation_set_files(std::string expression, std::vector<std::string> files,
                            std::function<void(bool ok, std::string error)> done);

  // The main window as a handle of its own, for a thread other than the
  // main one (never the runtime's: its questions wait for the browser). It
  // may outlive the host; its calls then answer no_window. None once gone.
  std::shared_ptr<Window> window_handle();

  // --- WebShell ---
  Window* window(std::string_view label) override;
  ShellResult evaluate(std::string script) override;
  void post_to_main(std::function<void()> fn) override;
  void call_on_main_and_wait(std::function<void()> fn) override;
  bool on_main_thread() const override;
  void exit(int code) override;

  struct Impl;

 private:
  explicit Host(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace app::shell
