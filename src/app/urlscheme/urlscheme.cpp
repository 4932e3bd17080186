#include "app/urlscheme/urlscheme.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/atomic_file.hpp"
#include "proto/text.hpp"

namespace app::urlscheme {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "Brindle::urlscheme";
constexpr std::string_view kScheme = "brindle";
constexpr const char* kDefaultsGroup = "Default Applications";
constexpr const char* kAddedGroup = "Added Associations";

// The program's icon, drawn once for the user's icon theme.
constexpr std::string_view kIconSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" width="64" height="64">)"
    R"(<rect x="4" y="4" width="56" height="56" rx="14" fill="#7a4e2d"/>)"
    R"(<path d="M22 16h14c7 0 11 4 11 9.5 0 3.6-1.9 6.2-4.8 7.4 3.8 1.1 6.3 4 6.3 8.2C48.5 47.4 )"
    R"(44 52 36.5 52H22z M29.5 23v8h5.7c2.6 0 4.2-1.5 4.2-4s-1.6-4-4.2-4z M29.5 37.5V45h6.6c2.9 0 )"
    R"(4.6-1.4 4.6-3.8s-1.7-3.7-4.6-3.7z" fill="#f6ead8"/></svg>)"
    "\n";

// A relative or empty variable counts as unset, so XDG_DATA_HOME=data falls through to HOME.
// Without an absolute HOME the answer is none.
std::optional<fs::path> env_folder(const char* name, const char* below_home) {
  if (const char* v = std::getenv(name); v != nullptr && fs::path(v).is_absolute()) return fs::path(v);
  if (const char* home = std::getenv("HOME"); home != nullptr && fs::path(home).is_absolute())
    return fs::path(home) / below_home;
  return std::nullopt;
}

std::string failed(std::string_view step, int code) { return fmt::format("{} failed: {}", step, code); }

bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Looks at the last path component only. Bytes outside ASCII must match exactly, and an empty
// name, as after a trailing slash, equals nothing.
bool names_equal(const fs::path& a, const fs::path& b) {
  const std::string x = a.filename().string(), y = b.filename().string();
  if (x.empty() || y.empty() || x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (ascii_lower(x[i]) != ascii_lower(y[i])) return false;
  return true;
}

// Deleters for what GLib hands over. unique_ptr skips them for a null pointer, so a failed look-up
// needs no extra check before release.
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
struct GUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct KeyFileFree {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// Makes the entry the scheme's default in the user's mimeapps.list, keeping
// everything else the file holds.
std::expected<void, std::string> make_default(const fs::path& config) {
  const fs::path list = config / "mimeapps.list";
  std::unique_ptr<GKeyFile, KeyFileFree> keys(g_key_file_new());
  GError* raw = nullptr;
  // Both flags matter because the whole file is written back: without them comments and translated
  // keys would be lost.
  if (!g_key_file_load_from_file(keys.get(), list.c_str(),
                                 static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                 &raw)) {
    // Only a missing file goes on from here, with keys still empty, so a first list is built from
    // nothing.
    std::unique_ptr<GError, ErrorFree> error(raw);
    // A file that is there but does not read is left as it is.
    if (!g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT)) return std::unexpected(failed("mimeapps.list", error->code));
  }
  const std::string id(kDesktopFile);
  g_key_file_set_string(keys.get(), kDefaultsGroup, kMimeType.data(), (id + ";").c_str());
  // Listed among the added associations too, first, as the desktop's own
  // settings write it.
  std::string added = id + ";";
  gsize count = 0;
  // A missing group or key gives null and leaves just this entry. Otherwise the others keep their
  // order behind it: a.desktop;brindle.desktop;b.desktop; becomes
  // brindle.desktop;a.desktop;b.desktop;
  if (gchar** old = g_key_file_get_string_list(keys.get(), kAddedGroup, kMimeType.data(), &count, nullptr)) {
    for (gsize i = 0; i < count; ++i)
      if (id != old[i]) added += std::string(old[i]) + ";";
    g_strfreev(old);
  }
  g_key_file_set_string(keys.get(), kAddedGroup, kMimeType.data(), added.c_str());
  gsize size = 0;
  std::unique_ptr<gchar, GFree> text(g_key_file_to_data(keys.get(), &size, nullptr));
  std::error_code ec;
  fs::create_directories(config, ec);
  if (ec) return std::unexpected(failed("mimeapps.list", ec.value()));
  if (auto w = platform::write_file_atomic(list, std::string_view(text.get(), size)); !w)
    return std::unexpected(failed("mimeapps.list", w.error().value()));
  return {};
}

}  // namespace

std::optional<fs::path> data_home() { return env_folder("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> config_home() { return env_folder("XDG_CONFIG_HOME", ".config"); }

// Either find may return npos, and substr then takes the rest, so an unclosed quote or a lone word
// still gives a program. The first trim keeps a leading space from ending the word at once; the
// second removes blanks inside the quotes.
std::optional<fs::path> command_exe(std::string_view command) {
  std::string_view s = proto::text::trim(command);
  if (!s.empty() && s.front() == '"') {
    s.remove_prefix(1);
    s = s.substr(0, s.find('"'));
  } else {
    s = s.substr(0, s.find(' '));
  }
  s = proto::text::trim(s);
  if (s.empty()) return std::nullopt;
  return fs::path(std::string(s));
}

// No handler, no command line and a command that is not UTF-8 all give none. A command without a
// program in it gives a result without exe, which ensure_registered replaces.
std::optional<RegisteredCommand> registered_command() {
  std::unique_ptr<GAppInfo, GUnref> info(g_app_info_get_default_for_uri_scheme(kScheme.data()));
  if (!info) return std::nullopt;
  std::optional<std::string> command;
  if (G_IS_DESKTOP_APP_INFO(info.get())) {
    std::unique_ptr<gchar, GFree> exec(g_desktop_app_info_get_string(G_DESKTOP_APP_INFO(info.get()), "Exec"));
    if (exec) command = exec.get();
  } else if (const char* line = g_app_info_get_commandline(info.get())) {
    command = line;
  }
  if (!command || !proto::text::is_utf8(*command)) return std::nullopt;
  RegisteredCommand found;
  found.exe = command_exe(*command);
  found.exe_is_file = found.exe && is_file(*found.exe);
  return found;
}

std::expected<std::string, std::string> desktop_entry(const fs::path& exe) {
  // A path of plain characters goes unquoted: the generic xdg-open takes the
  // Exec key's first word for the program, quotes and all. Other paths are
  // quoted, four characters taking a backslash inside the quotes. A % doubles
  // (it would start a field code); then the key's value doubles every
  // backslash.
  constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";
  constexpr std::string_view kEscapedInQuotes = "\"`$\\";
  const std::string& path = exe.native();
  // A newline would end the Exec line and start another key. The cast matters where char is
  // signed: bytes of UTF-8 letters would be negative and count as control characters.
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20) return std::unexpected(failed("desktop file", EINVAL));
  const bool plain = path.find_first_of(kReserved) == std::string::npos;
  // For /opt/a$b/brindle this loop gives "/opt/a\$b/brindle", and the next one doubles the
  // backslash: "/opt/a\\$b/brindle". A backslash in the path ends up as four. A % is doubled but
  // does not call for quotes.
  std::string exec = plain ? "" : "\"";
  for (char c : path) {
    if (!plain && kEscapedInQuotes.find(c) != std::string_view::npos) exec += '\\';
    if (c == '%') exec += '%';
    exec += c;
  }
  if (!plain) exec += '"';
  std::string value;
  for (char c : exec) value += c == '\\' ? std::string_view("\\\\") : std::string_view(&c, 1);
  // %u is added after the escaping, so its % stays single and remains a field code for the link.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Brindle\n"
      "Exec={} %u\n"
      "Icon=brindle\n"
      "MimeType={};\n"
      "NoDisplay=true\n"
      "StartupWMClass=Brindle\n"
      "Terminal=false\n",
      value, kMimeType);
}

// Both folders and the entry's text are settled before the first write, so an unusable environment
// or path leaves nothing behind.
std::expected<void, std::string> register_handler(const fs::path& exe) {
  const auto data = data_home();
  const auto config = config_home();
  if (!data || !config) return std::unexpected(failed("desktop file", ENOENT));
  auto entry = desktop_entry(exe);
  if (!entry) return std::unexpected(entry.error());

  const fs::path apps = *data / "applications";
  std::error_code ec;
  fs::create_directories(apps, ec);
  if (ec) return std::unexpected(failed("desktop file", ec.value()));
  if (auto w = platform::write_file_atomic(apps / kDesktopFile, *entry); !w)
    return std::unexpected(failed("desktop file", w.error().value()));

  // The entry's Icon key holds just the name brindle, which the icon theme resolves to this file;
  // the two must change together.
  const fs::path icons = *data / "icons" / "hicolor" / "scalable" / "apps";
  fs::create_directories(icons, ec);
  if (ec) return std::unexpected(failed("icon", ec.value()));
  if (auto w = platform::write_file_atomic(icons / "brindle.svg", kIconSvg); !w)
    return std::unexpected(failed("icon", w.error().value()));

  return make_default(*config);
}

void ensure_registered(const fs::path& exe, AppsEntryStore* entry) {
  const auto registered = registered_command();
  const fs::path folder = exe.parent_path();
  bool install_matches = false;
  // Without a store, an entry or a stored folder this stays false, and a registered program that
  // exists is left alone.
  if (entry != nullptr)
    if (auto e = entry->read_entry(); e && e->install_location) install_matches = same_folder(*e->install_location, folder);

  if (registered && registered->exe) {
    const fs::path& other = *registered->exe;
    const bool same_exe = names_equal(other, exe) && other.has_parent_path() && exe.has_parent_path() &&
                          same_folder(other.parent_path().string(), folder);
    // Say /opt/a/brindle is registered and exists, and this program is /opt/b/brindle: the other
    // stays, unless the Apps entry names /opt/b. Once /opt/a/brindle is gone, this program takes
    // over either way.
    if (same_exe || (!install_matches && registered->exe_is_file)) {
      base::log::info(kTarget, "brindle:// already registered");
      return;
    }
  }
  if (auto done = register_handler(exe); !done) {
    base::log::warn(kTarget, "brindle:// not registered", {{"error", done.error()}});
    return;
  }
  // "replaced" is true for any handler that was found, even one whose program was gone.
  base::log::info(kTarget, "brindle:// registered for this Brindle.exe", {{"replaced", registered.has_value()}});
}

}  // namespace app::urlscheme
