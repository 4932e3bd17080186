#pragma once
// The web view's own features turned off: the browser's switches, the
// password and form autofill in its profile, and the report of what took
// effect that the window-state answer carries.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/tree.hpp"

namespace app::window {

// The browser's additional switches, one fixed text: the features turned
// off, no background networking, component updates or proxy, and no
// throttling of timers, renderers or hidden windows. Logged whole at start.
std::string webview_browser_args();

// The text cut at its spaces, as the switches chromium is given.
std::vector<std::string> split_switches(std::string_view args);

// Switches of this shell that the fixed text has no place for: no pinch
// zoom, no swipe back and forth through the history.
std::vector<std::string> linux_view_switches();

// What a profile's Preferences file must hold before the browser starts:
// no password saving or automatic sign-in, no form or card autofill, and
// no offer to translate the pages.
json::Value locked_preferences();

enum class PrefsOutcome {
  written,      // the file now holds the values (it was created or merged)
  unchanged,    // it held them already
  left_alone,   // it could not be read or is no JSON object: a WARN says why
};

// Merges locked_preferences() into <user_data_dir>/Default/Preferences,
// keeping every other key; writes atomically. Before the browser starts.
PrefsOutcome merge_preferences(const std::filesystem::path& user_data_dir);

// The report of the settings the Linux form has, without its protocol
// parts: what the shell's script and switches do. The caller adds
// saves_in_profile_off, camera_state_reset and screen_capture_gate.
json::Value settings_report(bool gate, bool permissions_reset, bool camera_reset);

}  // namespace app::window
