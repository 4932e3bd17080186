#include "app/window/main_window.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <boost/asio/post.hpp>

#include <array>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/relayhost/grant.hpp"
#include "app/window/settings.hpp"
#include "app/window/x11.hpp"
#include "base/log.hpp"

namespace app::window {

namespace {

constexpr std::string_view kTarget = "Brindle::window";
// chromium maps its window a moment after its start; the handle is looked
// for this often before the setup goes on without it.
constexpr int kHandleTries = 20;
constexpr auto kHandlePause = std::chrono::milliseconds(50);

std::mutex g_handle_mu;
MainWindowHandle g_handle;

bool wayland_only() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (!x || !*x) && w && *w;
}

// GDK open on the X11 display (the browser's), for the monitors and the
// dialogs' parent. GTK proper starts later, with the first dialog.
void open_gdk() {
  if (gdk_display_get_default()) return;
  gdk_set_allowed_backends("x11,wayland");
  (void)gdk_init_check(nullptr, nullptr);
}

void find_handle(int browser_pid) {
  std::optional<std::uint64_t> xid;
  for (int i = 0; i < kHandleTries && !xid; ++i) {
    xid = x11::find_browser_window(browser_pid);
    if (!xid) std::this_thread::sleep_for(kHandlePause);
  }
  if (!xid) return;
  MainWindowHandle h;
  h.x11 = xid;
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) h.gdk_window = gdk_x11_window_foreign_new_for_display(display, *xid);
  std::lock_guard lock(g_handle_mu);
  g_handle = h;
}

json::Value permission_params(std::string_view origin, std::string_view name, Decision d) {
  json::Value descriptor = json::Value::object();
  descriptor.set("name", name);
  json::Value p = json::Value::object();
  p.set("permission", std::move(descriptor));
  p.set("setting", d == Decision::Allow ? "granted" : "denied");
  p.set("origin", origin);
  return p;
}

// The web view's settings: permission decisions in memory only and set
// ahead, the camera denied at start, the capture gate, the report.
void apply_webview_settings(shell::Host& host, const MainWindowSpec& spec, const std::shared_ptr<PermissionPolicy>& policy) {
  auto reset = host.protocol("Browser.resetPermissions", json::Value::object(), false);
  if (!reset) {
    base::log::error(kTarget, "webview settings not applied", {{"error", reset.error()}});
    json::Value e = json::Value::object();
    e.set("error", reset.error());
    spec.state->set_webview_report(std::move(e));
    return;
  }
  policy->set_screen_gate(true);
  policy->apply_initial();
  bool camera_reset = false;
  if (!spec.allowed->empty()) {
    auto r = host.protocol("Browser.setPermission",
                           permission_params(spec.allowed->front().serialize(), "camera", Decision::Deny), false);
    camera_reset = r.has_value();
  }
  // The pages reach the loopback relay, and chromium asks before a page may
  // reach that address space: nobody could answer it here, so it is granted.
  for (const auto& o : *spec.allowed) {
    const std::string origin = o.serialize();
    auto granted = host.protocol("Browser.setPermission", relayhost::loopback_grant(origin), false);
    if (!granted)
      granted = host.protocol("Browser.setPermission",
                              relayhost::loopback_grant(origin, relayhost::kOlderLoopbackPermission), false);
    if (!granted) base::log::warn(kTarget, "loopback access not granted", {{"error", granted.error()}});
  }
  base::log::info(kTarget, "webview settings applied");
  spec.state->set_webview_report(settings_report(true, true, camera_reset));
}

}  // namespace

std::span<const std::string_view> permission_descriptors(PermissionKind kind) {
  // chromium refuses "sensors", "media-key-system-access",
  // "automatic-downloads" and "file-system-access" as descriptor names
  static constexpr std::string_view sensors[] = {"accelerometer", "gyroscope", "magnetometer", "ambient-light-sensor"};
  switch (kind) {
    case PermissionKind::sensors: return sensors;
    case PermissionKind::media_key_system_access:
    case PermissionKind::automatic_downloads:
    case PermissionKind::file_system_access: return {};
    default: break;
  }
  // the others are named as the Permissions API names them
  static const auto names = [] {
    std::array<std::string_view, kPermissionKindCount> n{};
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = to_string(static_cast<PermissionKind>(i));
    return n;
  }();
  return {&names[static_cast<std::size_t>(kind)], 1};
}

std::optional<shell::ScreenRect> min_size_fix(const shell::ScreenRect& outer, const shell::ScreenSize& client,
                                              double scale) {
  if (!(scale > 0)) scale = 1.0;
  const auto device = [scale](std::int32_t logical) {
    return static_cast<std::int64_t>(std::llround(static_cast<double>(logical) * scale));
  };
  const std::int64_t frame_w = std::max<std::int64_t>(0, std::int64_t{outer.width} - device(client.width));
  const std::int64_t frame_h = std::max<std::int64_t>(0, std::int64_t{outer.height} - device(client.height));
  const std::int64_t min_w = device(kMinClientWidth) + frame_w, min_h = device(kMinClientHeight) + frame_h;
  if (client.width >= kMinClientWidth && client.height >= kMinClientHeight) return std::nullopt;
  return shell::ScreenRect{outer.x, outer.y, static_cast<std::int32_t>(std::max<std::int64_t>(outer.width, min_w)),
                           static_cast<std::int32_t>(std::max<std::int64_t>(outer.height, min_h))};
}

void keep_min_size(shell::Window& window) {
  if (window.maximized().value_or(true) || window.minimized().value_or(true) || window.fullscreen().value_or(true))
    return;
  auto outer = window.outer_rect();
  auto client = window.client_size();
  if (!outer || !client) return;
  if (auto fix = min_size_fix(*outer, *client, window.scale_factor().value_or(1.0))) (void)window.set_outer_rect(*fix);
}

std::string rect_text(const PlacementRect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," + std::to_string(r.height);
}

void keep_gdk_off_gl() {
  // GDK probes GLX for its visuals as it opens an X display, which maps the
  // GL driver: llvmpipe and its LLVM are some 20 MB where no GPU driver is.
  ::setenv("GDK_GL", "disable", 0);
}

void open_display() { open_gdk(); }

MainWindowHandle main_window_handle() {
  std::lock_guard lock(g_handle_mu);
  return g_handle;
}

std::expected<MainWindow, SetupError> setup_main(base::Runtime& runtime, const context::Context& context,
                                                 shell::InvokeHandler handler, MainWindowSpec spec) {
  AppState& state = *spec.state;
  const auto user_data = spec.webview_data_dir / "EBWebView";
  merge_preferences(user_data);
  open_gdk();

  // Where the window opens is on the browser's command line: its window
  // is mapped before any protocol call could move it.
  const auto monitors =
      spec.test_hooks && spec.test_monitors ? *spec.test_monitors : winplace::display_monitors();
  std::optional<PlacementRect> launch_rect = spec.window_rect;
  const auto areas = winplace::monitor_areas(monitors);
  if (!launch_rect) launch_rect = winplace::decide(spec.saved_placement, areas).rect;
  if (!launch_rect) launch_rect = winplace::first_rect(areas);
  std::vector<std::string> args = split_switches(spec.browser_args);
  for (auto& s : linux_view_switches()) args.push_back(std::move(s));
  for (auto& s : winplace::launch_args(launch_rect)) args.push_back(std::move(s));
  if (spec.mute) args.emplace_back("--mute-audio");
  if (spec.test_hooks)
    for (const auto& s : spec.test_switches) args.push_back(s);

  // The listener is made once the host exists; events before that are the
  // start page's own and are dropped.
  auto listener_slot = std::make_shared<std::shared_ptr<WindowListener>>();
  auto flags = state.call_flags;
  shell::HostOptions options{
      .browser = spec.browser,
      .user_data_dir = user_data,
      .browser_args = std::move(args),
      .csp = spec.csp,
      .headless = spec.headless,
      .output_log = spec.output_log,
      .test_hooks = spec.test_hooks,
      .allowed = spec.allowed,
      .on_external_link = spec.on_external_link,
      .on_window_event =
          [listener_slot](shell::WindowEvent e) {
            if (*listener_slot) (*listener_slot)->on_event(e);
          },
      .hold_close = [flags] { return flags->call_active && flags->close_ask && !flags->close_confirmed; },
      .navigate_at_start = false,
      .zoom = static_cast<double>(spec.zoom) / 100.0,
      .take_screen_arm =
          [arms = state.capture_arms] {
            const bool allowed = arms->take_arm(ArmKind::screen);
            base::log::info(kTarget, "screen capture starting", {{"allowed", allowed}});
            return allowed;
          },
      .vmedia = spec.vmedia,
      .ipc_in_pieces = spec.ipc_in_pieces,
      .off_main = spec.off_main,
  };
  auto started = shell::Host::start(runtime, context, std::move(handler), std::move(options));
  if (!started) return std::unexpected(SetupError{shell::to_string(started.error()), started.error()});
  MainWindow made;
  made.host = std::move(*started);
  shell::Host& host = *made.host;

  // 1. The web view's own steps: muted (test hooks), then the settings.
  if (spec.mute) {
    state.webview_muted->store(true);
    base::log::info(kTarget, "webview audio muted (test-hooks)");
  }
  made.permissions = std::make_shared<PermissionPolicy>(
      [&] {
        std::vector<std::string> texts;
        for (const auto& o : *spec.allowed) texts.push_back(o.serialize());
        return texts;
      }(),
      false, state.clock, runtime.executor(), [&host](std::string_view origin, PermissionKind kind, Decision d) {
        for (const auto name : permission_descriptors(kind))
          host.protocol_send("Browser.setPermission", permission_params(origin, name, d), false);
      });
  apply_webview_settings(host, spec, made.permissions);

  // 2. The window's events.
  std::function<void()> schedule_save;
  std::function<void()> save_now;
  if (!spec.window_rect) {
    made.placement = std::make_shared<winplace::PlacementSaveState>();
    made.placement->last_saved.last = spec.saved_placement;
    auto placement = made.placement;
    auto st = spec.state;
    save_now = [&host, placement, st] {
      std::lock_guard saving(placement->saving);
      if (auto* w = host.window(shell::kMainWindow)) capture_window_placement(placement->last_saved, *w, *st);
    };
    // The debounced save asks the browser for the window (round trips that
    // take long while it serves a page's many requests) and writes
    // shell.json to disk: on the blocking pool, so that neither the main
    // loop nor the runtime waits for either. The runtime stays until it ends.
    schedule_save = [placement, st, ex = runtime.executor(), window = host.window_handle()] {
      if (!window) return;
      winplace::schedule_save(placement, ex, st->clock, [placement, st, ex, window] {
        boost::asio::post(base::blocking_pool(), [placement, st, window, away = base::Away(ex)]() mutable {
          {
            std::lock_guard saving(placement->saving);
            capture_window_placement(placement->last_saved, *window, *st);
          }
          away.release();
        });
      });
    };
  }
  made.listener = std::make_shared<WindowListener>(host, std::move(schedule_save),
                                                   CloseSupport{flags, state.clock, runtime.executor(), std::move(save_now)});
  made.listener->set_on_resized([&host] {
    if (auto* w = host.window(shell::kMainWindow)) keep_min_size(*w);
  });
  *listener_slot = made.listener;

  // 3. The minimum size: set back on every resize below it.
  base::log::info(kTarget, "minimum size applies to the client area", {{"fixed", true}});

  shell::Window* window = host.window(shell::kMainWindow);
  if (!window) return std::unexpected(SetupError{"the main window is gone", std::nullopt});

  // 4. Zoom before the first paint: the root element's, from document start,
  // put in place by the host's start: a page call here could go unanswered
  // (chromium holds it for the app page's request, held until open_app).
  if (spec.zoom != kDefaultZoom) base::log::info(kTarget, "app zoom before first paint", {{"zoom", spec.zoom}});

  // 5. The native handle, for the dialogs' parent.
  find_handle(host.browser_pid());

  // 6. The placement.
  if (spec.window_rect) {
    const auto& r = *spec.window_rect;
    const std::string failed = "SetWindowPos(" + rect_text(r) + ") failed: ";
    if (wayland_only()) return std::unexpected(SetupError{failed + "window positions cannot be set on Wayland", std::nullopt});
    if (auto placed = window->set_outer_rect(shell::ScreenRect{r.x, r.y, r.width, r.height}); !placed)
      return std::unexpected(SetupError{failed + placed.error().detail, std::nullopt});
    base::log::info(kTarget, "window placed", {{"rect", rect_text(r)}});
  } else if (auto applied = winplace::apply_saved(*window, monitors, spec.saved_placement); !applied) {
    base::log::warn(kTarget, "saved window placement not applied", {{"error", shell::to_string(applied.error())}});
  }

  // 7. The pages, then the window forward.
  if (spec.before_open) spec.before_open(host, made.permissions);
  if (auto opened = host.open_app(spec.wait_for_load); !opened) return std::unexpected(SetupError{shell::to_string(opened.error()), opened.error()});
  if (spec.focus_on_show) {
    if (auto shown = window->show_and_focus(); !shown)
      return std::unexpected(SetupError{shell::to_string(shown.error()), std::nullopt});
  }
  return made;
}

}  // namespace app::window
