#pragma once
// The checks and notices of a start before the main window exists: the
// browser's presence, the data folder's write probe, the report of a core
// that did not open, and the URL-scheme registration thread. Every text the
// user reads is a shell text in the current shell language.
#include "app/cli.hpp"
#include "core/error.hpp"
#include "platform/dialogs.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace app::startup {

// The oldest browser the pages run in.
inline constexpr int kMinBrowserMajor = 120;

// The outcome of the browser check.
struct WebViewStatus {
  enum class Kind { Ready, Unusable, NotFound };
  Kind kind = Kind::NotFound;
  std::string text;  // the version (Ready, Unusable) or why it was not found
  friend bool operator==(const WebViewStatus&, const WebViewStatus&) = default;
};
// "chromium not found (…)", "chromium version … is not usable (need >= 120)".
std::string to_string(const WebViewStatus& s);

// The browser's presence: NotFound when `browser` is no executable file.
// Its version is known only once it runs (status_of_version).
WebViewStatus webview_presence(const std::filesystem::path& browser);
// The status of a running browser from its product text ("Chrome/120.0.6099.224"
// or the bare version): Ready from 120 on, else Unusable; NotFound when no
// version can be read.
WebViewStatus status_of_version(std::string_view product);

std::optional<platform::ScreenRect> to_screen(const std::optional<cli::WindowRect>& r);

// Shows a notice titled with the shell text `title_key` and an OK button.
void show_startup_notice(platform::Dialogs& dialogs, std::string_view title_key, const std::string& text,
                         const std::optional<cli::WindowRect>& rect);

// Creates the data folder and writes and removes ".write-probe" in it.
// True when that failed, after the error line, the standard-error text and
// the notice.
bool probe_data_folder(platform::Dialogs& dialogs, const std::filesystem::path& data_dir,
                       const std::optional<cli::WindowRect>& rect);

// The two standard-error lines and the notice of a missing or unusable browser.
void show_webview_missing(platform::Dialogs& dialogs, const WebViewStatus& status,
                          const std::optional<cli::WindowRect>& rect);

// The error line, the text and the notice of a core that did not open;
// gives the exit code: 6 when the profile is locked, 1 otherwise.
int report_core_open_failure(platform::Dialogs& dialogs, const core::CoreError& error,
                             const std::optional<cli::WindowRect>& rect);

// Starts one pass of the URL-scheme registration on a thread of its own,
// unless a window rectangle was given (a test window registers nothing).
// Gives whether a thread was started.
using Registrar = std::function<void(const std::filesystem::path& exe)>;
bool spawn_url_scheme_registration(bool rect_given, const Registrar& registrar);

}  // namespace app::startup
