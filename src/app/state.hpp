#pragma once
// The one state every page command shares, and what works on it: the call
// and close flags, the capture arms, the pending deep link, the shell
// settings behind the settings lock (every change of shell.json and its
// rewrite happen under it), the window placement capture and the camera and
// microphone decisions.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/shell/web_shell.hpp"
#include "app/shell_config.hpp"
#include "core/sync/clock.hpp"
#include "json/tree.hpp"

namespace core {
class Core;
}

namespace app::instance {
struct InstanceTarget;
}

namespace app {

using Clock = core::sync::Clock;
using Instant = Clock::time_point;

// An arm lets one camera request or screen capture through this long after
// the page asked for it (inclusive).
inline constexpr auto kArmLifetime = std::chrono::seconds(10);

struct CallFlags {
  std::atomic<bool> call_active{false};
  std::atomic<bool> close_confirmed{false};
  std::atomic<bool> close_acknowledged{false};
  std::atomic<bool> close_ask{true};

  void set_close_asked_at(std::optional<Instant> at);
  std::optional<Instant> close_asked_at() const;

 private:
  mutable std::mutex mu_;
  std::optional<Instant> close_asked_at_;
};

enum class ArmKind { camera, screen };

class CaptureArms {
 public:
  explicit CaptureArms(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  // Arms the kind now, replacing an earlier arm; gives the instant.
  Instant arm(ArmKind kind);
  // Takes the arm: true when it was set at most 10 s ago. Set or not, fresh
  // or not, the arm is gone afterwards.
  bool take_arm(ArmKind kind);
  // Whether the arm is set and fresh, leaving it in place.
  bool is_fresh(ArmKind kind) const;
  const std::shared_ptr<Clock>& clock() const { return clock_; }

 private:
  struct Slot {
    mutable std::mutex mu;
    std::optional<Instant> at;
  };
  Slot& slot(ArmKind k) { return k == ArmKind::camera ? camera_ : screen_; }
  const Slot& slot(ArmKind k) const { return k == ArmKind::camera ? camera_ : screen_; }
  std::shared_ptr<Clock> clock_;
  Slot camera_, screen_;
};

// Set once an exit or a restart has been started: the process is leaving.
bool leaving();
void set_leaving();
// For tests that play several programs' lives in one process.
void clear_leaving_for_tests();

struct AppState {
  // Start-up facts, fixed before the first command.
  std::string version;
  std::string webview2_version;
  std::string ui_language;
  std::uint16_t relay_port = 0;
  bool test_hooks = false;
  bool e2ee = true;
  std::filesystem::path data_dir;
  std::vector<std::string> restart_args;
  std::shared_ptr<core::Core> core;
  // Where the asynchronous commands and the delayed tasks run.
  boost::asio::any_io_executor executor;
  std::shared_ptr<Clock> clock = core::sync::steady_clock();
  // What check_instance probes; none is unconfigured, as every start leaves it.
  std::shared_ptr<const instance::InstanceTarget> instance_target;

  std::shared_ptr<std::atomic<bool>> webview_muted = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CallFlags> call_flags = std::make_shared<CallFlags>();
  std::shared_ptr<CaptureArms> capture_arms = std::make_shared<CaptureArms>(clock);

  // --- the pending deep link ---
  void set_pending_link(std::optional<std::string> link);
  std::optional<std::string> take_pending_link();

  // --- the web view's report of the settings it applied (null until then) ---
  void set_webview_report(json::Value report);
  json::Value webview_report() const;

  // --- the shell settings, under the settings lock ---
  void set_shell_config(ShellConfig c);
  // Runs fn(config) under the settings lock; fn answers whether it changed
  // something, and a change is on disk when this returns. The file is
  // written after the lock is let go: a reader (on the main thread, say)
  // never waits for the disk.
  template <class F>
  void change_settings(F&& fn) {
    std::unique_lock lock(settings_mu_);
    if (!fn(shell_config_)) return;
    ShellConfig changed = shell_config_;
    const std::uint64_t change = ++settings_changes_;
    lock.unlock();
    save(changed, change);
  }
  template <class F>
  auto read_settings(F&& fn) const {
    std::lock_guard lock(settings_mu_);
    return fn(static_cast<const ShellConfig&>(shell_config_));
  }
  ShellConfig shell_config() const;

  bool is_trusted_site(std::string_view site) const;
  bool trust_site(std::string_view site);
  // Makes the language the shell's own and records it.
  void set_ui_language(Language lang);
  void save_window_placement(const WindowPlacement& p);

 private:
  // Writes the settings of a change unless a later change was written
  // already (its settings hold this one's too).
  void save(const ShellConfig& changed, std::uint64_t change);

  mutable std::mutex link_mu_;
  std::optional<std::string> pending_link_;
  mutable std::mutex report_mu_;
  json::Value webview_report_;
  mutable std::mutex settings_mu_;
  ShellConfig shell_config_;
  std::uint64_t settings_changes_ = 0;  // under settings_mu_
  std::mutex save_mu_;                  // one write of shell.json at a time
  std::uint64_t settings_written_ = 0;  // under save_mu_
};

// {"state":"failed","reason":word}: the shell's refusal of an update step.
json::Value update_failure_value(std::string_view reason);

std::string trim_trailing_slashes(std::string_view text);

// The window code's last placement, none until the first capture.
struct PlacementSlot {
  std::mutex mu;
  std::optional<WindowPlacement> last;
};

// Reads the main window's placement and records it when it changed; a
// minimised or full-screen window, or one of an unlikely size, records
// nothing. Never on a runtime thread (the window's questions wait for the
// browser's answers).
void capture_window_placement(PlacementSlot& slot, const shell::Window& window, AppState& state);

// --- camera and microphone ---

// The web view's permission kinds, by their names in the log.
enum class PermissionKind : std::uint8_t {
  microphone,
  camera,
  geolocation,
  notifications,
  clipboard_read,
  display_capture,
  midi,
  sensors,
  media_key_system_access,
  local_fonts,
  window_management,
  pointer_lock,
  automatic_downloads,
  file_system_access,
};
inline constexpr std::size_t kPermissionKindCount = 14;
std::string_view to_string(PermissionKind k);

enum class Decision : std::uint8_t { Allow, Deny };
std::string_view to_string(Decision d);

// "scheme://host[:port]" of a page address; none when it has none (opaque).
std::optional<std::string> origin_of(std::string_view url);

// Decides one request of a page at `page_url`. Only the allowed origins get
// the microphone, and the camera only with a fresh arm, which the request
// uses up; an origin that is not allowed leaves the arm alone.
Decision permission_request(std::string_view page_url, PermissionKind kind, const std::vector<std::string>& allowed,
                            CaptureArms& arms, bool deny_mic);

// The same decisions made ahead for a web view that asks nobody (chromium
// over its protocol): every decision is pushed through `set` per origin at
// start, and the camera (and the screen, once a capture gate is installed)
// is granted while an arm is fresh, then denied again when it ends.
class PermissionPolicy {
 public:
  using Set = std::function<void(std::string_view origin, PermissionKind kind, Decision d)>;
  PermissionPolicy(std::vector<std::string> allowed, bool deny_mic, std::shared_ptr<Clock> clock,
                   boost::asio::any_io_executor ex, Set set);
  ~PermissionPolicy();

  // Every origin's decision for every kind.
  void apply_initial();
  // After video_arm_capture: grants the kind until its arm's 10 s end.
  void armed(ArmKind kind);
  void set_screen_gate(bool installed);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace app
