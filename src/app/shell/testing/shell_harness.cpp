// The web-view host on its own, with the test pages and a test command
// dispatcher, for the tests that drive real chromium:
//
//   brindle_shell_harness --data <folder> [--automation=<socket>] [--headless] [--app-pages]
//
// --app-pages serves the program's own pages instead of the test pages.
//
// Commands: app_info (the version and the browser's), echo (answers its
// arguments), fail (rejects with an object), slow (answers after `ms`), win
// (a request of the main window by `action`, answered with its state), call
// (`active`: a call starts or ends) and ack (the close question is shown).
#include <glib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "app/context/context.hpp"
#include "app/shell/automation.hpp"
#include "app/shell/host.hpp"
#include "app/window/events.hpp"
#include "app/winplace/winplace.hpp"
#include "app/window/x11.hpp"
#include "app/testing/fixture_assets.hpp"
#include "app/mixer.hpp"
#include "base/runtime.hpp"

namespace {

constexpr std::array<std::string_view, 7> kCommands{"app_info", "echo", "fail", "slow", "win", "call", "ack"};

}  // namespace

int main(int argc, char** argv) {
  namespace shell = app::shell;
  // As the program does, before any thread: the browser's sound carries our name.
  app::mixer::name_audio_streams();
  std::filesystem::path data;
  std::string automation;
  bool headless = false;
  std::optional<app::PlacementRect> rect;
  bool app_pages = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--data" && i + 1 < argc) data = argv[++i];
    else if (a.starts_with("--automation=")) automation = std::string(a.substr(13));
    else if (a == "--headless") headless = true;
    else if (a == "--rect" && i + 1 < argc) {
      int x, y, w, h;
      if (std::sscanf(argv[++i], "%d,%d,%d,%d", &x, &y, &w, &h) != 4) return 2;
      rect = app::PlacementRect{x, y, w, h};
    }
    else if (a == "--app-pages") app_pages = true;
    else {
      std::fprintf(stderr, "usage: brindle_shell_harness --data <folder> [--automation=<socket>] [--headless] [--app-pages]\n");
      return 2;
    }
  }
  if (data.empty()) return 2;

  auto browser = shell::find_browser(true);
  if (!browser) {
    std::fprintf(stderr, "%s\n", shell::to_string(browser.error()).c_str());
    return 3;
  }
  auto context = app::context::build_context(
      app_pages ? app::context::embedded_asset_data() : app::context::fixture_asset_data(), kCommands);
  if (!context) return 1;

  base::Runtime runtime(2);
  shell::Host* host_ptr = nullptr;
  auto flags = std::make_shared<app::CallFlags>();
  std::unique_ptr<app::window::WindowListener> listener;
  shell::InvokeHandler handler = [&host_ptr, flags](shell::IpcCall& call) {
    if (call.command == "call") {
      const json::Value* a = call.args.find("active");
      flags->call_active = a && a->is_bool() && a->as_bool();
      call.resolver.resolve(json::Value(nullptr));
      return true;
    }
    if (call.command == "ack") {
      flags->close_acknowledged = true;
      call.resolver.resolve(json::Value(nullptr));
      return true;
    }
    if (call.command == "app_info") {
      json::Value v = json::Value::object();
      v.set("version", app::context::kAppVersion);
      v.set("webview2_version", host_ptr ? host_ptr->browser_version() : std::string());
      call.resolver.resolve(v);
      return true;
    }
    if (call.command == "echo") {
      call.resolver.resolve(call.args);
      return true;
    }
    if (call.command == "fail") {
      json::Value e = json::Value::object();
      e.set("code", "bad_request");
      e.set("detail", "refused on purpose");
      call.resolver.reject(e);
      return true;
    }
    if (call.command == "slow") {
      const json::Value* ms = call.args.find("ms");
      const auto wait = std::chrono::milliseconds(ms && ms->kind() == json::Kind::u64 ? ms->as_u64() : 1000);
      std::thread([wait, r = std::move(call.resolver)]() mutable {
        std::this_thread::sleep_for(wait);
        r.resolve(json::Value("late-" + std::to_string(wait.count())));
      }).detach();
      return true;
    }
    if (call.command == "win") {
      shell::Window* w = host_ptr ? host_ptr->window(shell::kMainWindow) : nullptr;
      if (!w) {
        call.resolver.reject(json::Value("no_window"));
        return true;
      }
      const json::Value* a = call.args.find("action");
      const std::string action = a && a->is_string() ? a->as_string() : "state";
      shell::ShellResult r;
      if (action == "maximize") r = w->maximize();
      else if (action == "minimize") r = w->minimize();
      else if (action == "restore") r = w->unmaximize();
      else if (action == "focus") r = w->show_and_focus();
      else if (action == "zoom") r = w->set_zoom(1.5);
      else if (action == "urgent") r = w->set_urgent(true);
      else if (action == "calm") r = w->set_urgent(false);
      else if (action == "close") r = w->close();
      if (!r) {
        call.resolver.reject(json::Value(shell::to_string(r.error())));
        return true;
      }
      json::Value v = json::Value::object();
      auto opt = [](std::optional<bool> b) { return b ? json::Value(*b) : json::Value(nullptr); };
      v.set("maximized", opt(w->maximized()));
      v.set("minimized", opt(w->minimized()));
      v.set("fullscreen", opt(w->fullscreen()));
      v.set("active", opt(w->active()));
      v.set("urgent", opt(app::window::x11::demands_attention(host_ptr->browser_pid())));
      if (auto rect = w->outer_rect()) {
        json::Value rv = json::Value::object();
        rv.set("x", rect->x);
        rv.set("y", rect->y);
        rv.set("width", rect->width);
        rv.set("height", rect->height);
        v.set("rect", std::move(rv));
      }
      call.resolver.resolve(v);
      return true;
    }
    return false;
  };

  std::filesystem::create_directories(data / "logs");
  shell::HostOptions options{
      .browser = *browser,
      .user_data_dir = data / "webview2" / "EBWebView",
      .browser_args = app::winplace::launch_args(rect),
      .csp = app::context::csp_with_relay(9),
      .headless = headless,
      .output_log = data / "logs" / "webview.log",
      .test_hooks = true,
      .allowed = app::origins::allowed_origins(),
      .on_external_link = [](std::string link) { std::fprintf(stderr, "external link: %s\n", link.c_str()); },
      .on_window_event =
          [&listener](shell::WindowEvent e) {
            if (listener) listener->on_event(e);
          },
      .hold_close = [flags] { return flags->call_active && flags->close_ask && !flags->close_confirmed; },
  };
  auto host = shell::Host::start(runtime, *context, handler, options);
  if (!host) {
    std::fprintf(stderr, "%s\n", shell::to_string(host.error()).c_str());
    return 1;
  }
  host_ptr = host->get();
  if (rect) {
    // Exactly there, as --window-rect asks.
    if (auto* w = (*host)->window(shell::kMainWindow)) {
      auto placed = w->set_outer_rect(shell::ScreenRect{rect->x, rect->y, rect->width, rect->height});
      if (!placed) std::fprintf(stderr, "placement failed: %s\n", shell::to_string(placed.error()).c_str());
    }
  }
  listener = std::make_unique<app::window::WindowListener>(
      **host, [] { std::fprintf(stderr, "placement save scheduled\n"); },
      app::window::CloseSupport{flags, core::sync::steady_clock(), runtime.executor(),
                                [] { std::fprintf(stderr, "placement saved at the close\n"); }});
  std::unique_ptr<shell::AutomationServer> server;
  if (!automation.empty()) {
    auto s = shell::AutomationServer::start(runtime.executor(), automation, **host);
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().c_str());
      return 1;
    }
    server = std::move(*s);
  }
  std::fprintf(stdout, "ready\n");
  std::fflush(stdout);
  const int code = (*host)->run();
  server.reset();
  host->reset();
  return code;
}
