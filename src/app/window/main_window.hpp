#pragma once
// The main window: chromium's app window, set up while it shows its dark
// start page (web view settings, window events, minimum size, zoom,
// placement), then the pages loaded and the window brought forward.
//
// Chromium maps its window as it starts and can be made neither hidden nor
// frameless, so the placement goes on its command line and the rest is
// applied before the first frame of the pages.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/context/context.hpp"
#include "app/origins/origins.hpp"
#include "app/shell/host.hpp"
#include "app/shell_config.hpp"
#include "app/state.hpp"
#include "app/window/events.hpp"
#include "app/winplace/winplace.hpp"
#include "base/runtime.hpp"

namespace app::window {

// The client area never gets smaller than this, in logical pixels.
inline constexpr std::int32_t kMinClientWidth = 940;
inline constexpr std::int32_t kMinClientHeight = 560;

// The outer rectangle that gives the client area its minimum, or none when
// it has it already. `client` is the viewport in logical pixels, `scale`
// the screen's; the frame (outer less client) keeps its size.
std::optional<shell::ScreenRect> min_size_fix(const shell::ScreenRect& outer, const shell::ScreenSize& client,
                                              double scale);

// Sets the window back to the minimum when a resize took it below; nothing
// for a maximised, minimised or full-screen window, or one that cannot tell.
void keep_min_size(shell::Window& window);

// The text of a rectangle as --window-rect writes it: "x,y,w,h".
std::string rect_text(const PlacementRect& r);

// The names chromium's permission descriptors give a kind: the Permissions
// API's, several for the sensors and none for a kind the browser decides
// elsewhere (downloads are refused as a whole, media keys and file pickers
// have no descriptor).
std::span<const std::string_view> permission_descriptors(PermissionKind kind);

// The main window's native handle: the protocol's window and, on X11,
// chromium's top-level window wrapped for GDK (GTK dialogs are transient
// for it). Empty until the setup found it.
struct MainWindowHandle {
  std::optional<std::uint64_t> x11;
  void* gdk_window = nullptr;  // a GdkWindow*, owned by the process
};
MainWindowHandle main_window_handle();

// Before any thread: GDK opens the display without GL (our own windows draw
// none), so no GL driver is mapped into the process. A value the user set
// stays.
void keep_gdk_off_gl();

// Opens GDK on the display the window will use (its monitors, the dialogs'
// parent); setup_main() does it too. Called early, it runs while the core
// opens rather than before the browser starts.
void open_display();

struct MainWindowSpec {
  std::filesystem::path browser;
  std::filesystem::path webview_data_dir;  // <data>/webview2
  std::string browser_args;                // the fixed text, as logged
  origins::AllowedOrigins allowed;
  std::shared_ptr<AppState> state;  // the call flags, capture arms, report slot, muted flag, shell.json
  bool mute = false;                // test hooks: chromium runs muted
  std::optional<WindowPlacement> saved_placement;
  std::optional<PlacementRect> window_rect;
  std::uint16_t zoom = kDefaultZoom;
  bool focus_on_show = true;  // false exactly with a window rectangle
  // Whether the setup returns only once the pages have loaded; the program
  // goes on at the commit, so that its main loop answers their first calls.
  bool wait_for_load = true;
  std::string csp;
  bool headless = false;
  std::optional<std::filesystem::path> output_log;
  bool test_hooks = false;
  std::vector<std::string> test_switches;  // more of chromium's, with test hooks only
  // With test hooks: the monitors to place by, in place of the display's.
  std::optional<std::vector<winplace::Monitor>> test_monitors;
  std::function<void(std::string link)> on_external_link;
  std::function<vmedia::Response(std::string_view method, std::string_view path)> vmedia;
  bool ipc_in_pieces = true;  // see shell::HostOptions
  std::function<bool(std::string_view command)> off_main;  // see shell::HostOptions
  // Main thread, once the window is set up and just before its pages are
  // opened: the page's first calls can be answered from then on.
  std::function<void(shell::Host&, const std::shared_ptr<PermissionPolicy>&)> before_open;
};

struct SetupError {
  std::string text;
  std::optional<shell::HostError> host;  // when the web view itself failed
};

// The window, its listener and what lives as long as they do.
struct MainWindow {
  std::unique_ptr<shell::Host> host;
  std::shared_ptr<winplace::PlacementSaveState> placement;  // none in a --window-rect run
  std::shared_ptr<PermissionPolicy> permissions;
  std::shared_ptr<WindowListener> listener;
};

// Main thread. A failure ends the start; the window may then exist.
std::expected<MainWindow, SetupError> setup_main(base::Runtime& runtime, const context::Context& context,
                                                 shell::InvokeHandler handler, MainWindowSpec spec);

}  // namespace app::window
