// The web-view host on its own, with the test pages and a test command
// dispatcher, for the tests that drive real chromium:
//
//   brindle_shell_harness --data <folder> [--automation=<socket>] [--headless] [--app-pages]
//                         [--rect x,y,w,h] [--mute] [--browser-arg=<switch>]...
//                         [--monitors=x,y,w,h;...] [--relay-port=<port>] [--ipc-single]
//                         [--peer-origin=<origin>] [--relay]
//                         [--core [--origin https://host[:port] --pin PIN] [--resolve NAME=PORT]...
//                          [--register-scheme=<program>]]
//
// --relay-port names the loopback port the policy lets the page connect to
// (9 when not given); --ipc-single sends every page call as one binding
// message, however large; --peer-origin lets the window show that origin's
// documents and the pages its images (the yardsticks of the measurements);
// with either, the app origin may reach loopback. --relay runs the loopback
// relay as the program does (its port in the policy, its accept loop).
//
// --app-pages serves the program's own pages instead of the test pages. The
// window is set up as the program's is (its placement and zoom from the
// folder's shell.json, or --rect), and vmedia serves the media cache of
// <folder>/media (files at <kind folder>/<sha256>, checked as the program
// checks them), or the core's with --core.
//
// Commands: app_info (the version and the browser's), echo (answers its
// arguments), fail (rejects with an object), slow (answers after `ms`), win
// (a request of the main window by `action`, answered with its state), call
// (`active`: a call starts or ends), ack (the close question is shown), size
// (answers the length in bytes of the string `text`), stalls (the longest
// lateness of a 1 ms tick on the main loop and the runtime threads since the
// last call, in ms; that lateness less the time the thread waited for a
// processor; and the most CPU time each used between two ticks; the first
// call starts the ticks), relay_session (with
// --relay: `port`, a loopback upstream, becomes the relay's session;
// answered with its URL), and the program's own window_control,
// set_call_active, video_arm_capture and clipboard_read_text.
//
// --core opens the real core on <folder>'s profile, writes the program's log
// files into <folder>/logs, claims the folder's single-instance channel and
// answers every command the program has (core_call, set_zoom,
// deep_link_take, check_instance, ...) the program's way; only the
// harness's own commands above stay its own. Its app.status reports test
// hooks, as app_info does. --origin and --pin make that host the core's home
// instance, trusted under the pin; --resolve sends the name to 127.0.0.1 and
// the port. --register-scheme registers the program file as this user's
// brindle:// handler before the start. With --relay the core has the relay.
// Links go the program's way too: open_external asks with the program's GTK
// question, belonging to the window, and a Yes hands the link to xdg-open.
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "app/clipboard.hpp"
#include "app/commands.hpp"
#include "app/context/context.hpp"
#include "app/shell/automation.hpp"
#include "app/shell/host.hpp"
#include "app/window/main_window.hpp"
#include "app/window/settings.hpp"
#include "app/window/x11.hpp"
#include "app/testing/fixture_assets.hpp"
#include "app/mixer.hpp"
#include "app/events.hpp"
#include "app/instance.hpp"
#include "app/links.hpp"
#include "app/logs.hpp"
#include "app/run.hpp"
#include "app/single/single.hpp"
#include "app/state.hpp"
#include "app/urlscheme/urlscheme.hpp"
#include "core/account/session.hpp"
#include "core/core.hpp"
#include "core/profile/folders.hpp"
#include "core/strings.hpp"
#include "app/relayhost/relayhost.hpp"
#include "base/runtime.hpp"
#include "platform/gtk_dialogs.hpp"
#include "platform/launcher.hpp"
#include "proto/url.hpp"

namespace {

constexpr std::array<std::string_view, 14> kCommands{"app_info", "echo", "fail",          "slow",
                                                     "win",      "call", "ack",           "window_control",
                                                     "set_call_active", "video_arm_capture", "clipboard_read_text",
                                                     "size",     "stalls", "relay_session"};

// The harness's own commands, which stay its own beside a core.
bool harness_only(std::string_view command) {
  constexpr std::array<std::string_view, 9> kOwn{"echo", "fail", "slow", "win", "call",
                                                 "ack",  "size", "stalls", "relay_session"};
  return std::find(kOwn.begin(), kOwn.end(), command) != kOwn.end();
}

struct CoreOptions {
  bool on = false;
  std::optional<std::string> origin;
  std::optional<std::string> pin;
  std::vector<std::pair<std::string, std::uint16_t>> resolve;
  std::optional<std::filesystem::path> scheme_program;
};

// "https://host[:port]" as the core's home instance.
std::optional<proto::home_spec::HomeSpec> home_of(const std::string& origin) {
  auto host = core::origin_https_host(origin);
  if (!host) return std::nullopt;
  proto::home_spec::HomeSpec h;
  h.host = *host;
  h.label = "Test instance";
  const std::string_view rest = std::string_view(origin).substr(std::string_view("https://").size());
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
    const auto digits = rest.substr(colon + 1);
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    h.port = port;
  }
  return h;
}

// The longest a 1 ms tick came late on the main loop and on each runtime
// thread since the last reading: how long those loops were kept from their
// work. Beside it, the most CPU time the loop's thread itself used between
// two ticks: the part of a stall that was the loop's own work, not a wait
// for a processor on a busy machine. Ticking starts with the first reading.
struct StallMeter {
  static constexpr auto kTick = std::chrono::milliseconds(1);
  using Clock = std::chrono::steady_clock;
  std::atomic<std::int64_t> main_us{0}, runtime_us{0};
  std::atomic<std::int64_t> main_own_us{0}, runtime_own_us{0};
  std::atomic<std::int64_t> main_busy_us{0}, runtime_busy_us{0};
  bool started = false;

  static std::int64_t thread_cpu_us() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
  }
  // The time this thread has spent runnable but not running (the kernel's
  // run delay), so a late tick can be told apart from a loop kept busy.
  static std::int64_t thread_wait_us() {
    const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[128];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    const char* p = std::strchr(buf, ' ');
    if (!p) return 0;
    ++p;
    std::int64_t ns = 0;
    std::from_chars(p, buf + n, ns);
    return ns / 1000;
  }
  static void raise(std::atomic<std::int64_t>& slot, std::int64_t v) {
    std::int64_t seen = slot.load();
    while (v > seen && !slot.compare_exchange_weak(seen, v)) {
    }
  }
  struct Slots {
    std::atomic<std::int64_t>& late;
    std::atomic<std::int64_t>& own;
    std::atomic<std::int64_t>& busy;
  };
  // One tick: its lateness, that less the thread's wait for a processor,
  // and the thread's CPU time since the last one.
  struct Ticker {
    Clock::time_point last = Clock::now();
    std::int64_t cpu = thread_cpu_us();
    std::int64_t wait = thread_wait_us();
    void tick(const Slots& slots) {
      const auto now = Clock::now();
      const std::int64_t cpu_now = thread_cpu_us();
      const std::int64_t wait_now = thread_wait_us();
      const std::int64_t late = std::chrono::duration_cast<std::chrono::microseconds>(now - last - kTick).count();
      raise(slots.late, late);
      raise(slots.own, late - (wait_now - wait));
      raise(slots.busy, cpu_now - cpu);
      last = now;
      cpu = cpu_now;
      wait = wait_now;
    }
  };

  void start(base::Runtime& runtime) {
    if (started) return;
    started = true;
    struct Main {
      StallMeter* meter;
      Ticker ticker;
    };
    g_timeout_add_full(G_PRIORITY_DEFAULT, 1, [](gpointer p) -> gboolean {
      auto* m = static_cast<Main*>(p);
      m->ticker.tick({m->meter->main_us, m->meter->main_own_us, m->meter->main_busy_us});
      return G_SOURCE_CONTINUE;
    }, new Main{this, Ticker{}}, [](gpointer p) { delete static_cast<Main*>(p); });
    for (unsigned i = 0; i < runtime.threads(); ++i) {
      boost::asio::co_spawn(runtime.executor(), [this]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
        for (Ticker ticker;;) {
          t.expires_after(kTick);
          boost::system::error_code ec;
          co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
          if (ec) co_return;
          ticker.tick({runtime_us, runtime_own_us, runtime_busy_us});
        }
      }, boost::asio::detached);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  namespace shell = app::shell;
  // As the program does, before any thread: the browser's sound carries our name.
  app::mixer::name_audio_streams();
  app::window::keep_gdk_off_gl();
  std::filesystem::path data;
  std::string automation;
  bool headless = false;
  std::optional<app::PlacementRect> rect;
  bool app_pages = false;
  bool mute = false;
  bool with_relay = false;
  std::vector<std::string> browser_switches;
  std::optional<std::vector<app::winplace::Monitor>> monitors;
  std::uint16_t relay_port = 9;
  bool loopback_peer = false;  // a yardstick on loopback the page reaches
  bool ipc_in_pieces = true;
  std::optional<proto::url::Origin> peer_origin;
  std::string peer_origin_text;
  CoreOptions core_opts;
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
    else if (a == "--core") core_opts.on = true;
    else if (a == "--origin" && i + 1 < argc) core_opts.origin = argv[++i];
    else if (a == "--pin" && i + 1 < argc) core_opts.pin = argv[++i];
    else if (a == "--resolve" && i + 1 < argc) {
      const std::string v = argv[++i];
      const auto eq = v.find('=');
      std::uint16_t port = 0;
      const char* end = v.data() + v.size();
      if (eq == std::string::npos || std::from_chars(v.data() + eq + 1, end, port).ptr != end || port == 0) return 2;
      core_opts.resolve.emplace_back(v.substr(0, eq), port);
    }
    else if (a.starts_with("--register-scheme=")) core_opts.scheme_program = std::filesystem::path(a.substr(18));
    else if (a == "--mute") mute = true;
    else if (a == "--relay") with_relay = true;
    else if (a == "--ipc-single") ipc_in_pieces = false;
    else if (a.starts_with("--peer-origin=")) {
      auto u = proto::url::parse(a.substr(14));
      if (!u || u->origin().opaque) return 2;
      peer_origin = u->origin();
      peer_origin_text = peer_origin->serialize();
      loopback_peer = true;
    }
    else if (a.starts_with("--relay-port=")) {
      unsigned port = 0;
      if (std::sscanf(argv[i] + 13, "%u", &port) != 1 || port == 0 || port > 65535) return 2;
      relay_port = static_cast<std::uint16_t>(port);
      loopback_peer = true;
    }
    else if (a.starts_with("--browser-arg=")) browser_switches.emplace_back(a.substr(14));
    else if (a.starts_with("--monitors=")) {
      // x,y,w,h;x,y,w,h…: the work area is the whole monitor.
      monitors.emplace();
      std::string_view list = a.substr(11);
      while (!list.empty()) {
        const auto semi = list.find(';');
        const std::string one(list.substr(0, semi));
        long long x, y, w, h;
        if (std::sscanf(one.c_str(), "%lld,%lld,%lld,%lld", &x, &y, &w, &h) != 4) return 2;
        monitors->push_back(app::winplace::Monitor{{x, y, w, h}, {x, y, w, h}});
        list = semi == std::string_view::npos ? std::string_view() : list.substr(semi + 1);
      }
    }
    else {
      std::fprintf(stderr, "usage: brindle_shell_harness --data <folder> [--automation=<socket>] [--headless] [--app-pages]\n");
      return 2;
    }
  }
  if (data.empty()) return 2;
  if (core_opts.pin && !core_opts.origin) return 2;

  auto browser = shell::find_browser(true);
  if (!browser) {
    std::fprintf(stderr, "%s\n", shell::to_string(browser.error()).c_str());
    return 3;
  }
  std::vector<std::string_view> command_names(kCommands.begin(), kCommands.end());
  if (core_opts.on)
    for (std::string_view name : app::commands::kCommandNames)
      if (std::find(command_names.begin(), command_names.end(), name) == command_names.end())
        command_names.push_back(name);
  auto context = app::context::build_context(
      app_pages ? app::context::embedded_asset_data() : app::context::fixture_asset_data(), command_names);
  if (!context) return 1;

  if (core_opts.on) app::logs::install();

  StallMeter stalls;  // before the runtime, whose threads tick on it to their end
  base::Runtime runtime(2);
  std::optional<app::relayhost::ShellRelay> relay;
  if (with_relay) {
    auto bound = app::relayhost::bind(runtime.executor(), *app::origins::allowed_origins());
    if (!bound) {
      std::fprintf(stderr, "%s\n", bound.error().c_str());
      return 1;
    }
    relay = std::move(*bound);
    relay_port = relay->relay->port();
    app::relayhost::start_accept_loop(*relay);
  }
  shell::Host* host_ptr = nullptr;
  auto state = std::make_shared<app::AppState>();
  state->version = std::string(app::context::kAppVersion);
  state->test_hooks = true;
  state->data_dir = data;
  state->executor = runtime.executor();
  std::shared_ptr<app::single::PipeServer> pipe_server;
  std::optional<core::events::Receiver> core_events;
  if (core_opts.on) {
    if (auto tls = app::run::ensure_tls_provider(); !tls) {
      std::fprintf(stderr, "%s\n", tls.error().c_str());
      return 1;
    }
    if (!app::logs::open_files(data)) app::logs::disable_files();
    if (core_opts.scheme_program)
      if (auto r = app::urlscheme::register_handler(*core_opts.scheme_program); !r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
      }
    auto claim = app::single::claim_or_hand_over(app::cli::CommandLine{}, data, false);
    if (std::holds_alternative<app::single::HandedOver>(claim)) {
      std::fprintf(stderr, "another shell runs on %s\n", data.c_str());
      return 4;
    }
    if (auto* owner = std::get_if<app::single::Owner>(&claim)) pipe_server = std::move(owner->server);
    auto config = core::core_config(core::profile::active_profile_dir(data), std::string(app::context::kAppVersion));
    config.test_hooks = true;  // the harness is a build with test hooks, its core's status says so
    std::optional<proto::home_spec::HomeSpec> home;
    if (core_opts.origin) {
      home = home_of(*core_opts.origin);
      if (!home) return 2;
      home->pin = core_opts.pin;
      config.home = home;
    }
    if (!core_opts.resolve.empty()) {
      config.net.test_map.emplace();
      for (const auto& [name, port] : core_opts.resolve)
        (*config.net.test_map)[name] = {boost::asio::ip::address_v4::loopback(), port};
    }
    if (relay) {
      config.relay = relay->relay;
      state->relay_port = relay_port;
    }
    auto opened = core::Core::open(std::move(config));
    if (!opened) {
      std::fprintf(stderr, "the core did not open: %s\n", core::to_string(opened.error()).c_str());
      return 1;
    }
    if (home && home->pin) (*opened)->pins.insert(home->host, *home->pin);
    core_events.emplace((*opened)->bus.subscribe());
    state->core = std::move(*opened);
    state->instance_target = std::make_shared<app::instance::InstanceTarget>();
  }
  const app::ShellConfig config = app::ShellConfig::load(data);
  state->set_shell_config(config);
  auto flags = state->call_flags;
  std::unique_ptr<app::commands::Commands> program_commands;
  shell::InvokeHandler handler = [&host_ptr, &program_commands, flags, &stalls, &runtime,
                                  &relay](shell::IpcCall& call) {
    if (program_commands && (call.command == "window_control" || call.command == "set_call_active" ||
                             call.command == "video_arm_capture" || call.command == "clipboard_read_text"))
      return program_commands->invoke(call);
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
    if (call.command == "stalls") {
      // On the main thread, as every call.
      stalls.start(runtime);
      json::Value v = json::Value::object();
      v.set("main_ms", static_cast<double>(stalls.main_us.exchange(0)) / 1000.0);
      v.set("runtime_ms", static_cast<double>(stalls.runtime_us.exchange(0)) / 1000.0);
      v.set("main_own_ms", static_cast<double>(stalls.main_own_us.exchange(0)) / 1000.0);
      v.set("runtime_own_ms", static_cast<double>(stalls.runtime_own_us.exchange(0)) / 1000.0);
      v.set("main_busy_ms", static_cast<double>(stalls.main_busy_us.exchange(0)) / 1000.0);
      v.set("runtime_busy_ms", static_cast<double>(stalls.runtime_busy_us.exchange(0)) / 1000.0);
      call.resolver.resolve(v);
      return true;
    }
    if (call.command == "size") {
      const json::Value* t = call.args.find("text");
      json::Value v = json::Value::object();
      v.set("bytes", static_cast<std::uint64_t>(t && t->is_string() ? t->as_string().size() : 0));
      call.resolver.resolve(v);
      return true;
    }
    if (call.command == "relay_session") {
      const json::Value* port = call.args.find("port");
      if (!relay || !port || port->kind() != json::Kind::u64 || port->as_u64() > 65535) {
        call.resolver.reject(json::Value("no relay or no port"));
        return true;
      }
      const boost::asio::ip::tcp::endpoint at(boost::asio::ip::address_v4::loopback(),
                                              static_cast<std::uint16_t>(port->as_u64()));
      auto upstream = core::relay::RelayUpstream::direct(at, net::NetConfig::make(true));
      if (!upstream) {
        call.resolver.reject(json::Value(upstream.error()));
        return true;
      }
      json::Value v = json::Value::object();
      v.set("url", relay->relay->register_session(std::move(*upstream)).url);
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
  app::window::MainWindowSpec spec{
      .browser = *browser,
      .webview_data_dir = data / "webview2",
      .browser_args = app::window::webview_browser_args(),
      .allowed = [&] {
        auto list = *app::origins::allowed_origins();
        if (peer_origin) list.push_back(*peer_origin);
        return std::make_shared<const std::vector<proto::url::Origin>>(std::move(list));
      }(),
      .state = state,
      .mute = mute,
      .saved_placement = config.window,
      .window_rect = rect,
      .zoom = config.zoom,
      .focus_on_show = !rect,
      .csp = [&] {
        std::string csp = app::context::csp_with_relay(relay_port);
        if (peer_origin) {
          const std::string img = "img-src 'self'";
          csp.insert(csp.find(img) + img.size(), " " + peer_origin_text);
        }
        return csp;
      }(),
      .headless = headless,
      .output_log = data / "logs" / "webview.log",
      .test_hooks = true,
      .test_switches = browser_switches,
      .test_monitors = monitors,
      .on_external_link = [](std::string link) { std::fprintf(stderr, "external link: %s\n", link.c_str()); },
      // Beside a core, the images the core fetched, as in the program.
      .vmedia = [media = core_opts.on ? state->core->media : core::media::MediaCache::open(data / "media")](
                    std::string_view method, std::string_view path) {
        return app::vmedia::respond(method, path, [&media](core::media::MediaKind kind, std::string_view sha) {
          return media->get(kind, sha);
        });
      },
      .ipc_in_pieces = ipc_in_pieces,
      // The harness's own commands that touch nothing of the main thread's,
      // and beside a core the program's.
      .off_main = [on_core = core_opts.on](std::string_view command) {
        if (command == "echo" || command == "fail" || command == "size" || command == "slow") return true;
        return on_core && !harness_only(command) && app::commands::Commands::runs_off_main(command);
      },
      .before_open = {},
  };
  // Beside a core, calls that come while the host starts wait for the
  // program's dispatcher, as in the program.
  auto deferred = std::make_shared<app::run::DeferredDispatch>();
  auto made = app::window::setup_main(runtime, *context, core_opts.on ? deferred->handler() : handler, std::move(spec));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().text.c_str());
    return 1;
  }
  auto& host = made->host;
  host_ptr = host.get();
  program_commands = std::make_unique<app::commands::Commands>(*host, state);
  program_commands->set_permission_policy(made->permissions);
  program_commands->add_async("clipboard_read_text", [&shell = *host](json::Value, shell::Resolver r) {
    return app::clipboard::read_text_command(shell, std::move(r));
  });
  if (loopback_peer) {
    // The browser keeps a page of a public origin from loopback unless the
    // origin is let through (its names for that have changed over versions).
    for (std::string_view name : {"loopback-network", "local-network-access", "local-network"}) {
      json::Value descriptor = json::Value::object();
      descriptor.set("name", name);
      json::Value p = json::Value::object();
      p.set("permission", std::move(descriptor));
      p.set("setting", "granted");
      p.set("origin", shell::kAppOrigin);
      (void)host->protocol("Browser.setPermission", std::move(p), false);
    }
  }
  // Made on the main thread, which runs GTK's loop; a question from the
  // runtime is handed to it.
  platform::GtkDialogs dialogs;
  dialogs.set_parent([] { return app::window::main_window_handle().gdk_window; });
  static platform::XdgLauncher launcher;  // a launch on the blocking pool may outlive the run
  if (core_opts.on) {
    state->webview2_version = host->browser_version();
    app::links::add_commands(*program_commands,
                             {.state = state, .dialogs = &dialogs, .launcher = &launcher, .dispatch = {}});
    program_commands->add_async("check_instance", [target = state->instance_target](json::Value, shell::Resolver r) {
      return app::instance::check_instance_command(target, std::move(r));
    });
    deferred->set([&program_commands, handler](shell::IpcCall& call) {
      return harness_only(call.command) ? handler(call) : program_commands->invoke(call);
    });
    boost::asio::co_spawn(runtime.executor(), app::events::forward_core_events(*host, std::move(*core_events)),
                          boost::asio::detached);
    if (pipe_server)
      boost::asio::co_spawn(runtime.executor(), app::single::pipe_server(pipe_server, *host, state),
                            boost::asio::detached);
  }
  std::unique_ptr<shell::AutomationServer> server;
  if (!automation.empty()) {
    auto s = shell::AutomationServer::start(runtime.executor(), automation, *host);
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().c_str());
      return 1;
    }
    server = std::move(*s);
  }
  std::fprintf(stdout, "ready\n");
  std::fflush(stdout);
  const int code = host->run();
  if (core_opts.on) {
    app::set_leaving();
    app::single::stop_deliveries();
  }
  server.reset();
  made->listener.reset();
  made->permissions.reset();
  program_commands.reset();
  host.reset();
  if (core_opts.on) {
    // The core's background work would keep the runtime busy: stop the
    // stream and leave without waiting for what is still pending.
    core::account::stop_stream(*state->core);
    state->core->bus.close();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  return code;
}
