#pragma once
// The desktop application's second half: the TLS step, the folders, the
// core opened while the main thread waits, the generated context with the
// run-time policy, the "starting" record, the web-view host and its event
// loop; and the setup step that starts the shell's long-lived work once
// the loop runs.
#include "app/cli.hpp"
#include "app/shell/web_shell.hpp"
#include "app/shell_config.hpp"
#include "core/core.hpp"
#include "core/events/bus.hpp"
#include "core/view/status.hpp"
#include "platform/dialogs.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace app {
struct AppState;
}

namespace app::run {

inline constexpr std::string_view kVersion = "0.1.3";
// The generated context is built on a thread of its own with this stack.
inline constexpr std::size_t kContextStack = 8 * 1024 * 1024;
// The code a failed creation of the generated context ends the process with.
inline constexpr int kContextFailedCode = 101;

// Installs OpenSSL as the process's TLS provider; fails with why not.
std::expected<void, std::string> ensure_tls_provider();

// Runs `build` on a thread with an 8 MiB stack and gives what it built; a
// thread that cannot start stops the process, a failed build ends it with 101.
template <class T, class E>
T build_context_on_big_stack(std::function<std::expected<T, E>()> build);

struct Inputs {
  cli::CommandLine command_line;
  std::filesystem::path data_dir;
  std::filesystem::path webview_dir;
  ShellConfig config;
  std::shared_ptr<void> pipe_server;  // when this process owns the single-instance socket
};

struct RunError {
  std::string text;
};

// What the setup step starts, each once the event loop runs; an empty step
// is work this build does not have yet.
struct SetupSteps {
  std::function<void()> start_relay_accept_loop;
  // The main window; a failure ends the setup and the start.
  std::function<std::expected<void, std::string>(shell::WebShell&)> create_main_window;
  std::function<void()> start_mixer_worker;
  std::function<void(std::shared_ptr<void> pipe_server, shell::WebShell&)> start_pipe_server;
  std::function<void(std::shared_ptr<core::events::Receiver>, shell::WebShell&)> start_event_forwarder;
};

// The setup step, in its order: the relay's accept loop, the main window,
// the volume-mixer worker (once per process), the pipe server when there is
// one, the core-event forwarder.
std::expected<void, std::string> setup(const SetupSteps& steps, const std::shared_ptr<void>& pipe_server,
                                       std::shared_ptr<core::events::Receiver> events, shell::WebShell& shell);

// The start's facts the pages read through app_info.
core::view::AppInfo app_info(std::string webview_version, std::uint16_t relay_port, std::string ui_language);

// Page calls that come while the host is still starting (a page asks for
// app_info as it loads) wait for the dispatcher, which needs the started
// host; from then on they go straight to it. The calls start in the order
// they came, from whichever thread.
class DeferredDispatch {
 public:
  shell::InvokeHandler handler();
  // Runs the waiting calls through the dispatcher, in their order.
  void set(shell::InvokeHandler dispatcher);

 private:
  std::mutex mu_;
  shell::InvokeHandler dispatcher_;
  std::vector<shell::IpcCall> waiting_;
  bool draining_ = false;  // set() is running the waiting calls
};

// The steps of other rooms that run calls at their place.
struct RunSteps {
  // The relay's loopback listener: its port, or none before the relay exists.
  std::function<std::expected<std::uint16_t, std::string>()> bind_relay;
  // A link a page opened in a new window, checked already: the external
  // link confirm flow, started without waiting for it.
  std::function<void(AppState& state, std::string link)> open_external_link;
  std::function<void(const std::filesystem::path& exe)> register_url_scheme;
  SetupSteps setup;
};

// Opens the core and runs the application until its event loop ends:
// an exit code, or the error that stopped the start.
std::expected<int, RunError> run(Inputs inputs, platform::Dialogs& dialogs, const RunSteps& steps);

// --- templates ---

template <class T, class E>
T build_context_on_big_stack(std::function<std::expected<T, E>()> build) {
  struct Job {
    std::function<std::expected<T, E>()> build;
    std::optional<std::expected<T, E>> result;
  } job{std::move(build), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "gen-context");
        j->result.emplace(j->build());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!*job.result) {
    std::fprintf(stderr, "vellum: the generated context failed during its creation\n");
    std::exit(kContextFailedCode);
  }
  return std::move(**job.result);
}

}  // namespace app::run
