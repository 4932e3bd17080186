/*
 * Holds state that several threads may touch and decides on page permissions. Each group of fields
 * has its own mutex: the link, the browser report, the settings, the file write and each capture
 * arm. Settings changes pass through change_settings, and save drops writes that arrive out of
 * order. Camera and screen capture rest on short-lived arms: CaptureArms records when one was set,
 * while PermissionPolicy pushes Allow for the same kArmLifetime and takes it back with a timer.
 */
#include "app/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <limits>

#include "base/log.hpp"
#include "proto/url.hpp"
#include "app/texts.hpp"

namespace app {
namespace {

constexpr std::string_view kCommandsTarget = "Brindle::commands";
constexpr std::string_view kTarget = "Brindle";

// One flag for the whole process. It stays set until clear_leaving_for_tests is called.
std::atomic<bool> g_leaving{false};

}  // namespace

bool leaving() { return g_leaving.load(); }
void set_leaving() { g_leaving.store(true); }
void clear_leaving_for_tests() { g_leaving.store(false); }

// --- CallFlags ---

void CallFlags::set_close_asked_at(std::optional<Instant> at) {
  std::lock_guard lock(mu_);
  close_asked_at_ = at;
}
std::optional<Instant> CallFlags::close_asked_at() const {
  std::lock_guard lock(mu_);
  return close_asked_at_;
}

// --- CaptureArms ---

Instant CaptureArms::arm(ArmKind kind) {
  const Instant now = clock_->now();
  auto& s = slot(kind);
  std::lock_guard lock(s.mu);
  s.at = now;
  return now;
}

// Uses up the arm: it is cleared even when it has already expired, so one arm can satisfy at most
// one request. Two callers at once cannot both get it, since the exchange happens under the slot's
// lock.
bool CaptureArms::take_arm(ArmKind kind) {
  auto& s = slot(kind);
  std::optional<Instant> at;
  {
    std::lock_guard lock(s.mu);
    at = std::exchange(s.at, std::nullopt);
  }
  return at && clock_->now() - *at <= kArmLifetime;
}

// Looks without using up the arm, so a true result here does not promise that a later take_arm
// succeeds. An age of exactly kArmLifetime still counts.
bool CaptureArms::is_fresh(ArmKind kind) const {
  const auto& s = slot(kind);
  std::lock_guard lock(s.mu);
  return s.at && clock_->now() - *s.at <= kArmLifetime;
}

// --- AppState ---

void AppState::set_pending_link(std::optional<std::string> link) {
  std::lock_guard lock(link_mu_);
  pending_link_ = std::move(link);
}

// Reading empties the slot, so a link is handed out once; a second call gives nullopt until
// another link is set.
std::optional<std::string> AppState::take_pending_link() {
  std::lock_guard lock(link_mu_);
  return std::exchange(pending_link_, std::nullopt);
}

void AppState::set_webview_report(json::Value report) {
  std::lock_guard lock(report_mu_);
  webview_report_ = std::move(report);
}

json::Value AppState::webview_report() const {
  std::lock_guard lock(report_mu_);
  return webview_report_;
}

// Replaces the settings in memory only; the file is written by save.
void AppState::set_shell_config(ShellConfig c) {
  std::lock_guard lock(settings_mu_);
  shell_config_ = std::move(c);
}

ShellConfig AppState::shell_config() const {
  std::lock_guard lock(settings_mu_);
  return shell_config_;
}

void AppState::save(const ShellConfig& changed, std::uint64_t change) {
  std::lock_guard lock(save_mu_);
  // Writers may get here out of order. If change 5 was written first, a late change 4 is dropped,
  // so older settings never replace newer ones on disk.
  if (change <= settings_written_) return;
  // Raised before the write, so a failed write is logged but not tried again under the same
  // number.
  settings_written_ = change;
  if (auto r = ShellConfig::save(data_dir, changed); !r)
    base::log::warn(kCommandsTarget, "shell.json not written", {{"error", r.error().message()}});
}

// Compares the whole string exactly, so the site must be spelled as it was stored.
bool AppState::is_trusted_site(std::string_view site) const {
  return read_settings([&](const ShellConfig& c) {
    for (const auto& s : c.trusted_sites)
      if (s == site) return true;
    return false;
  });
}

bool AppState::trust_site(std::string_view site) {
  bool added = false;
  // The assignment inside the return passes one answer to two places: to change_settings as
  // "something changed" and to the caller as "newly added".
  change_settings([&](ShellConfig& c) { return added = trusted_sites_add(c.trusted_sites, site); });
  return added;
}

void AppState::set_ui_language(Language lang) {
  change_settings([&](ShellConfig& c) {
    // Applied before the comparison, so the override is set even when the stored language is
    // already the same.
    texts::set_shell_language_override(lang == Language::Fr   ? texts::LanguageOverride::fr
                                       : lang == Language::En ? texts::LanguageOverride::en
                                                              : texts::LanguageOverride::system);
    if (c.lang == lang) return false;
    c.lang = lang;
    return true;
  });
}

void AppState::save_window_placement(const WindowPlacement& p) {
  change_settings([&](ShellConfig& c) {
    if (c.window == p) return false;
    c.window = p;
    return true;
  });
}

json::Value update_failure_value(std::string_view reason) {
  json::Value v = json::Value::object();
  v.set("state", "failed");
  v.set("reason", reason);
  return v;
}

// Removes all slashes at the end: "a//" gives "a", and "/" gives an empty string.
std::string trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Remembers the last normal rectangle, so that a maximized window can later return to it. The slot
// keeps the previous placement, and an unchanged one is not saved again.
void capture_window_placement(PlacementSlot& slot, const shell::Window& window, AppState& state) {
  const auto rect = window.outer_rect();
  const bool fullscreen = window.fullscreen().value_or(false);
  const bool minimized = window.minimized().value_or(false);
  const bool maximized = window.maximized().value_or(false);

  WindowPlacement next;
  {
    std::lock_guard lock(slot.mu);
    // In these states the rectangle is not the one to restore, so slot and settings stay as they
    // are.
    if (fullscreen || minimized) return;
    if (maximized) {
      // The current rectangle is that of the maximized window, so the earlier one is kept. Normal
      // at {10, 20, 800, 600} and then maximized gives {10, 20, 800, 600} with true; without an
      // earlier placement the rectangle stays empty.
      next = WindowPlacement{slot.last ? slot.last->rect : std::nullopt, true};
    } else {
      if (!rect) return;
      const PlacementRect r{rect->x, rect->y, rect->width, rect->height};
      if (!usable_placement(r)) return;
      next = WindowPlacement{r, false};
    }
    if (slot.last == next) return;
    slot.last = next;
  }
  // Called after the slot's lock is released, so the two locks are not nested here.
  state.save_window_placement(next);
}

// --- permissions ---

std::string_view to_string(PermissionKind k) {
  static constexpr std::string_view names[kPermissionKindCount] = {
      "microphone", "camera",  "geolocation",         "notifications", "clipboard-read",    "display-capture",
      "midi",       "sensors", "media-key-system-access", "local-fonts", "window-management", "pointer-lock",
      "automatic-downloads", "file-system-access"};
  // The enum value is the index, so the names must stand in the order of PermissionKind, and a new
  // kind needs its name at the same position.
  return names[static_cast<std::size_t>(k)];
}

std::string_view to_string(Decision d) { return d == Decision::Allow ? "Allow" : "Deny"; }

std::optional<std::string> origin_of(std::string_view url) {
  auto u = proto::url::parse(url);
  if (!u) return std::nullopt;
  auto o = u->origin();
  // Opaque origins, such as that of a data: URL, match no list entry and are treated like an
  // unreadable address.
  if (o.opaque) return std::nullopt;
  return o.serialize();
}

namespace {

bool is_allowed(const std::optional<std::string>& origin, const std::vector<std::string>& allowed) {
  if (!origin) return false;
  for (const auto& a : allowed)
    if (a == *origin) return true;
  return false;
}

void log_decision(PermissionKind kind, Decision d) {
  base::log::info(kTarget, "permission request", {{"kind", to_string(kind)}, {"allowed", to_string(d)}});
}

}  // namespace

// Answers a single request. Kinds other than microphone and camera are denied, and each answer is
// logged.
Decision permission_request(std::string_view page_url, PermissionKind kind, const std::vector<std::string>& allowed,
                            CaptureArms& arms, bool deny_mic) {
  const auto origin = origin_of(page_url);
  Decision d = Decision::Deny;
  if (kind == PermissionKind::microphone) {
    if (!deny_mic && is_allowed(origin, allowed)) d = Decision::Allow;
  } else if (kind == PermissionKind::camera) {
    // The order matters: the origin is tested first, so a page that is not allowed cannot use up
    // an arm meant for another.
    if (is_allowed(origin, allowed) && arms.take_arm(ArmKind::camera)) d = Decision::Allow;
  }
  log_decision(kind, d);
  return d;
}

// Kept apart from the policy and held by shared_ptr, because a sleeping timer can outlive the
// PermissionPolicy that started it.
struct PermissionPolicy::Shared {
  std::vector<std::string> allowed;
  bool deny_mic = false;
  std::shared_ptr<Clock> clock;
  boost::asio::any_io_executor ex;
  Set set;
  std::mutex mu;
  // Each arm's number: an arm's end resets only when no later arm came.
  std::uint64_t generation[2] = {0, 0};
  bool screen_gate = false;
  bool stopped = false;

  // The caller must hold mu. set runs under that lock, so it must not call back into the policy.
  void push(PermissionKind kind, Decision d) {
    for (const auto& o : allowed) set(o, kind, d);
    log_decision(kind, d);
  }
};

PermissionPolicy::PermissionPolicy(std::vector<std::string> allowed, bool deny_mic, std::shared_ptr<Clock> clock,
                                   boost::asio::any_io_executor ex, Set set)
    : shared_(std::make_shared<Shared>()) {
  shared_->allowed = std::move(allowed);
  shared_->deny_mic = deny_mic;
  shared_->clock = std::move(clock);
  shared_->ex = std::move(ex);
  shared_->set = std::move(set);
}

PermissionPolicy::~PermissionPolicy() {
  std::lock_guard lock(shared_->mu);
  // Timers still asleep find this flag on waking and end without calling set.
  shared_->stopped = true;
}

void PermissionPolicy::apply_initial() {
  std::lock_guard lock(shared_->mu);
  for (std::size_t i = 0; i < kPermissionKindCount; ++i) {
    const auto kind = static_cast<PermissionKind>(i);
    // Only the microphone can start as allowed; camera and display capture wait for armed.
    const Decision d = kind == PermissionKind::microphone && !shared_->deny_mic ? Decision::Allow : Decision::Deny;
    for (const auto& o : shared_->allowed) shared_->set(o, kind, d);
  }
}

void PermissionPolicy::set_screen_gate(bool installed) {
  std::lock_guard lock(shared_->mu);
  // Read only when a screen arm comes in. Clearing it does not take back an Allow already pushed;
  // that arm's timer does.
  shared_->screen_gate = installed;
}

void PermissionPolicy::armed(ArmKind kind) {
  const auto kind_index = static_cast<std::size_t>(kind);
  const auto permission = kind == ArmKind::camera ? PermissionKind::camera : PermissionKind::display_capture;
  std::uint64_t generation;
  {
    std::lock_guard lock(shared_->mu);
    // Without a screen-capture gate, display capture stays denied.
    if (shared_->stopped || (kind == ArmKind::screen && !shared_->screen_gate)) return;
    // Arms of the same kind extend each other. If arm 1 is followed by arm 2 before its time is
    // up, timer 1 wakes, finds 2 instead of 1 and leaves the Allow standing; timer 2 then denies.
    // The two kinds count separately.
    generation = ++shared_->generation[kind_index];
    shared_->push(permission, Decision::Allow);
  }
  boost::asio::co_spawn(
      shared_->ex,
      [shared = shared_, kind_index, permission, generation]() -> boost::asio::awaitable<void> {
        // A moment past the arm's last counting instant.
        co_await shared->clock->sleep_for(kArmLifetime + std::chrono::nanoseconds(1));
        // Taken only after the sleep, so the lock is not held while the coroutine waits.
        std::lock_guard lock(shared->mu);
        if (shared->stopped || shared->generation[kind_index] != generation) co_return;
        shared->push(permission, Decision::Deny);
      },
      boost::asio::detached);
}

}  // namespace app
