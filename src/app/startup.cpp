/*
 * Checks what the program needs at start and reports what fails. A check first yields a plain
 * result (a WebViewStatus or an optional error text); the reporting functions then write to
 * standard error and end in show_startup_notice, which looks up the title and button texts and
 * passes the optional window rectangle on through to_screen. Failures of the data folder and of
 * the core are logged before that. No state is kept between calls, and the URL-scheme registration
 * is the one step that leaves a thread running.
 */
#include "app/startup.hpp"

#include "app/texts.hpp"
#include "base/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

namespace app::startup {

namespace {

constexpr std::string_view kTarget = "Brindle";
constexpr std::string_view kProbeName = ".write-probe";
constexpr std::string_view kProbeBytes = "brindle";

void print_err(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// The first failure of the probe, or none.
std::optional<std::string> write_probe(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // A folder that already exists is no error, so ec decides here and not the call's return value.
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return ec.message();
  const auto probe = data_dir / kProbeName;
  // O_NOFOLLOW: a link planted under the probe's name is not written through.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A link under the probe's name ends here too: open fails, so the link's target is neither
  // created nor truncated.
  if (fd < 0) return errno_text(errno);
  const ssize_t n = ::write(fd, kProbeBytes.data(), kProbeBytes.size());
  // close may overwrite errno, so the write's error is kept before it; it is used only when n is
  // negative.
  const int write_errno = errno;
  const int closed = ::close(fd);
  const int close_errno = errno;
  // A write of fewer than the 7 bytes of kProbeBytes sets no errno, hence the fixed text for that
  // case.
  if (n != static_cast<ssize_t>(kProbeBytes.size())) {
    ::unlink(probe.c_str());
    return n < 0 ? errno_text(write_errno) : std::string("short write");
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // probe.
  if (closed != 0) {
    ::unlink(probe.c_str());
    return errno_text(close_errno);
  }
  // A probe that cannot be removed also fails the folder, even though the write went through.
  if (::unlink(probe.c_str()) != 0) return errno_text(errno);
  return std::nullopt;
}

}  // namespace

std::string to_string(const WebViewStatus& s) {
  switch (s.kind) {
    case WebViewStatus::Kind::NotFound: return "chromium not found (" + s.text + ")";
    case WebViewStatus::Kind::Unusable:
      return "chromium version " + s.text + " is not usable (need >= " + std::to_string(kMinBrowserMajor) + ")";
    case WebViewStatus::Kind::Ready: return "chromium " + s.text;
  }
  // Reached only if kind holds none of the named values.
  return s.text;
}

WebViewStatus webview_presence(const std::filesystem::path& browser) {
  std::error_code ec;
  // With ec passed, a missing path or a failed lookup gives false instead of throwing. A folder is
  // turned down here as well.
  if (!std::filesystem::is_regular_file(browser, ec))
    return {WebViewStatus::Kind::NotFound, "no program at " + browser.string()};
  if (::access(browser.c_str(), X_OK) != 0) return {WebViewStatus::Kind::NotFound, browser.string() + " is not executable"};
  return {WebViewStatus::Kind::Ready, ""};
}

WebViewStatus status_of_version(std::string_view product) {
  // "HeadlessChrome/120.0.6099.224" and "Chrome/…" alike: the version follows the slash.
  if (auto slash = product.find('/'); slash != std::string_view::npos) product.remove_prefix(slash + 1);
  while (!product.empty() && (product.front() == ' ' || product.front() == '\t')) product.remove_prefix(1);
  while (!product.empty() && (product.back() == ' ' || product.back() == '\t')) product.remove_suffix(1);
  const std::string version(product);
  if (version.empty()) return {WebViewStatus::Kind::NotFound, "no version"};
  // Four dot-separated runs of digits; the first is the major version.
  int parts = 0;
  std::uint64_t major = 0;
  bool ok = true;
  std::size_t i = 0;
  // The bound is <= so that a trailing dot gets one more pass: after "120.0.6099." i equals the
  // size, no digit is found and ok turns false. A text that ends in a digit leaves at the break
  // instead, before version[i] is read.
  while (ok && i <= version.size()) {
    std::size_t digits = 0;
    std::uint64_t value = 0;
    // At most ten digits are taken, which always fits in 64 bits; the tenth only marks the run as
    // too long. "1234567890.0.0.0" stops with digits at 10 and is refused.
    while (i < version.size() && version[i] >= '0' && version[i] <= '9' && digits < 10) {
      value = value * 10 + static_cast<std::uint64_t>(version[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 9) ok = false;
    if (parts == 0) major = value;
    ++parts;
    if (i == version.size()) break;
    if (version[i] != '.') ok = false;
    ++i;
  }
  // Both tests are needed: "119.0.6045.199" has four parts but major 119, while "120.0.6099" has
  // major 120 but three parts. Both come out Unusable and keep their version text.
  if (ok && parts == 4 && major >= static_cast<std::uint64_t>(kMinBrowserMajor))
    return {WebViewStatus::Kind::Ready, version};
  return {WebViewStatus::Kind::Unusable, version};
}

std::optional<platform::ScreenRect> to_screen(const std::optional<cli::WindowRect>& r) {
  if (!r) return std::nullopt;
  return platform::ScreenRect{r->x, r->y, r->w, r->h};
}

void show_startup_notice(platform::Dialogs& dialogs, std::string_view title_key, const std::string& text,
                         const std::optional<cli::WindowRect>& rect) {
  dialogs.show_notice(texts::shell_text_current(title_key), text, texts::shell_text_current("shell.ok"),
                      to_screen(rect));
}

bool probe_data_folder(platform::Dialogs& dialogs, const std::filesystem::path& data_dir,
                       const std::optional<cli::WindowRect>& rect) {
  const auto failure = write_probe(data_dir);
  // The result is inverted against the usual sense: false means the folder works and the start can
  // go on.
  if (!failure) return false;
  base::log::error(kTarget, "data folder not writable", {{"error", *failure}, {"data_dir", data_dir.string()}});
  const std::string text = texts::shell_text_current_with("shell.data-unwritable", {{"path", data_dir.string()}});
  print_err(text);
  show_startup_notice(dialogs, "shell.title", text, rect);
  return true;
}

// The status detail goes to standard error only; the notice shows the general text.
void show_webview_missing(platform::Dialogs& dialogs, const WebViewStatus& status,
                          const std::optional<cli::WindowRect>& rect) {
  print_err("vellum: " + to_string(status));
  const std::string text = texts::shell_text_current("webview2.missing");
  print_err(text);
  show_startup_notice(dialogs, "webview2.title", text, rect);
}

int report_core_open_failure(platform::Dialogs& dialogs, const core::CoreError& error,
                             const std::optional<cli::WindowRect>& rect) {
  const std::string code(core::code_text(error.code));
  base::log::error(kTarget, "core open failed", {{"code", code}});
  // Only a locked profile has its own text and exit code; every other code shares
  // "shell.core-failed" and 1.
  const bool locked = error.code == core::CoreErrorCode::ProfileLocked;
  const std::string text =
      texts::shell_text_current_with(locked ? "shell.profile-locked" : "shell.core-failed", {{"code", code}});
  print_err(text);
  show_startup_notice(dialogs, "shell.title", text, rect);
  return locked ? 6 : 1;
}

bool spawn_url_scheme_registration(bool rect_given, const Registrar& registrar) {
  // Calling an empty std::function throws, and an exception that leaves a thread ends the process,
  // so an empty registrar is turned away before the thread exists.
  if (rect_given || !registrar) return false;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    base::log::warn(kTarget, "brindle:// not registered: no exe path", {{"error", ec.message()}});
    return false;
  }
  // One pass beside the start; its outcome is logged by the registrar and
  // never waited for.
  std::thread([registrar, exe = std::move(exe)] { registrar(exe); }).detach();
  return true;
}

}  // namespace app::startup
