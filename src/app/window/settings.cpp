/*
 * Builds the browser's command-line switches and writes fixed values into its profile before it
 * starts. The switch text is put together from the constants below and can be cut back into single
 * switches at its spaces. The profile merge reads the JSON file, lays the locked values over it
 * and writes only when something differed, so a second run leaves the file untouched. Whatever
 * keeps the file from being read, parsed or written ends in one warning and an outcome, not in an
 * exception from the caller's point of view.
 */
#include "app/window/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "base/log.hpp"
#include "json/writer.hpp"
#include "platform/atomic_file.hpp"

namespace app::window {

namespace {

constexpr std::string_view kSettingsTarget = "Brindle::window";

// Features of the browser the window never uses: its own pickers and
// reputation checks, the DNS-over-HTTPS providers it would switch to by
// itself, and its account sign-in.
constexpr std::string_view kOwnFeatures = "msWebOOUI,msPdfOOUI,msSmartScreenProtection";
constexpr std::array<std::string_view, 24> kDohProviders = {
    "DohProviderCleanBrowsingAdult", "DohProviderCleanBrowsingFamily", "DohProviderCleanBrowsingSecure",
    "DohProviderCloudflare",         "DohProviderCloudflareFamily",    "DohProviderCloudflareSecurity",
    "DohProviderComcast",            "DohProviderCox",                 "DohProviderCznic",
    "DohProviderDns4eu",             "DohProviderDnssb",               "DohProviderGoogle",
    "DohProviderGoogleDns64",        "DohProviderIij",                 "DohProviderLevonet",
    "DohProviderNextDns",            "DohProviderOpenDNS",             "DohProviderOpenDNSFamily",
    "DohProviderQuad9Cdn",           "DohProviderQuad9Insecure",       "DohProviderQuad9Secure",
    "DohProviderQuickline",          "DohProviderSpectrum1",           "DohProviderSpectrum2"};
constexpr std::string_view kSignIn = "msOneAuthWAM";
// Each of these is a whole switch and gets its own leading space when the text is built; feature
// names are joined by commas instead.
constexpr std::array<std::string_view, 3> kQuiet = {"--disable-background-networking", "--disable-component-update",
                                                    "--no-proxy-server"};
// Three switches in one string, already parted by spaces, so it is appended as it stands.
constexpr std::string_view kNoThrottling =
    "--disable-backgrounding-occluded-windows --disable-renderer-backgrounding --disable-background-timer-throttling";

std::filesystem::path preferences_path(const std::filesystem::path& user_data_dir) {
  return user_data_dir / "Default" / "Preferences";
}

// Gives the whole content or the error of the failed call. A folder can be opened read-only, so
// that case fails at the first read and not at the open.
std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal cut the read short before any byte came; nothing is lost by asking again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before the close, which may set errno itself.
      const int e = errno;
      ::close(fd);
      return std::unexpected(std::error_code(e, std::generic_category()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Sets the values of `from` into `into`, object by object; what `into`
// holds besides stays. Answers whether something changed.
bool merge_into(json::Value& into, const json::Value& from) {
  bool changed = false;
  for (const auto& m : from.members()) {
    // Points into the tree, so it has to be looked up again after a set on the same object.
    json::Value* have = into.find(m.key);
    if (m.value.is_object()) {
      // A missing section and one of another type are treated alike: {"translate":true} becomes an
      // empty object here, and the recursion then fills it.
      if (!have || !have->is_object()) {
        into.set(m.key, json::Value::object());
        have = into.find(m.key);
        changed = true;
      }
      // The recursion stands first in the "or": with changed in front, an earlier change would
      // skip the merge of this section.
      changed = merge_into(*have, m.value) || changed;
    } else if (!have || !(*have == m.value)) {
      into.set(m.key, m.value);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

// All features go into a single --disable-features switch, since Chromium takes the last value
// when a switch is repeated. A name must hold neither a comma nor a space, or it would be cut in
// two.
std::string webview_browser_args() {
  std::string out = "--disable-features=";
  out += kOwnFeatures;
  for (auto f : kDohProviders) {
    out += ',';
    out += f;
  }
  out += ',';
  out += kSignIn;
  for (auto s : kQuiet) {
    out += ' ';
    out += s;
  }
  out += ' ';
  out += kNoThrottling;
  return out;
}

std::vector<std::string> split_switches(std::string_view args) {
  std::vector<std::string> out;
  while (!args.empty()) {
    const auto space = args.find(' ');
    // A space at the front means an empty piece, which is dropped. With "--a  --b " the cuts give
    // "--a", nothing, then "--b", and the text is empty after the last space. Without a space the
    // piece is the whole rest.
    if (space != 0) out.emplace_back(args.substr(0, space));
    if (space == std::string_view::npos) break;
    args.remove_prefix(space + 1);
  }
  return out;
}

std::vector<std::string> linux_view_switches() {
  return {"--disable-pinch", "--overscroll-history-navigation=0"};
}

// Sections are given as objects, so that the merge goes into them and keeps their other keys; a
// plain value replaces what is there.
json::Value locked_preferences() {
  json::Value autofill = json::Value::object();
  autofill.set("profile_enabled", false);
  autofill.set("credit_card_enabled", false);
  json::Value translate = json::Value::object();
  translate.set("enabled", false);
  json::Value p = json::Value::object();
  p.set("credentials_enable_service", false);
  p.set("credentials_enable_autosignin", false);
  p.set("autofill", std::move(autofill));
  // The pages are the program's own: an offer to translate them only gets
  // in the way (the pages have their own languages).
  p.set("translate", std::move(translate));
  return p;
}

// The file is written only after it was read and parsed in full, so content that cannot be
// understood is never overwritten.
PrefsOutcome merge_preferences(const std::filesystem::path& user_data_dir) {
  const auto path = preferences_path(user_data_dir);
  std::error_code ec;
  json::Value prefs = json::Value::object();
  // False with no error in ec means that there is no file yet: the merge then starts from an empty
  // object and creates one. False with an error is handled below.
  if (std::filesystem::exists(path, ec)) {
    auto text = read_whole(path);
    if (!text) {
      base::log::warn(kSettingsTarget, "web view preferences left alone", {{"error", text.error().message()}});
      return PrefsOutcome::left_alone;
    }
    auto parsed = json::parse_value(*text);
    if (!parsed || !parsed->is_object()) {
      base::log::warn(kSettingsTarget, "web view preferences left alone", {{"error", parsed ? "not an object" : "not JSON"}});
      return PrefsOutcome::left_alone;
    }
    prefs = std::move(*parsed);
  } else if (ec) {
    base::log::warn(kSettingsTarget, "web view preferences left alone", {{"error", ec.message()}});
    return PrefsOutcome::left_alone;
  }
  if (!merge_into(prefs, locked_preferences())) return PrefsOutcome::unchanged;
  // The error is not looked at here; without the folder the write below fails and gives the
  // warning.
  std::filesystem::create_directories(path.parent_path(), ec);
  std::string text;
  {
    json::Writer w(text);
    json::write_tree(w, prefs);
  }
  // Mode 0600 lets only the owner read and write the profile's file.
  if (auto written = platform::write_file_atomic(path, text, {.mode = 0600}); !written) {
    base::log::warn(kSettingsTarget, "web view preferences left alone", {{"error", written.error().message()}});
    return PrefsOutcome::left_alone;
  }
  return PrefsOutcome::written;
}

json::Value settings_report(bool gate, bool permissions_reset, bool camera_reset) {
  json::Value r = json::Value::object();
  // The shell's script takes the context menu, the zoom keys and wheel, and
  // the accelerators a page may stop; the switches take pinch and swipe.
  r.set("default_context_menus", false);
  // Null and not false, to tell "cannot be switched" from "switched off".
  r.set("status_bar", nullptr);  // the link bubble has no switch
  r.set("zoom_control", false);
  r.set("browser_accelerator_keys", false);
  r.set("pinch_zoom", false);
  r.set("swipe_navigation", false);
  r.set("devtools", true);  // the browser's own keys open them; no profile switch
  // These three come from the caller because they depend on what happened at run time; the values
  // above are fixed.
  r.set("screen_capture_gate", gate);
  r.set("saves_in_profile_off", permissions_reset);
  r.set("camera_state_reset", camera_reset);
  return r;
}

}  // namespace app::window
