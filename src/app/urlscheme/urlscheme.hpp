#pragma once
// The brindle:// handler: the program registers itself, for this user, as
// the default handler of the scheme through the freedesktop files (a desktop
// entry in the user's applications folder, its icon in the user's icon
// theme, and the default in the user's mimeapps.list). Several portable
// copies may exist: a copy takes the scheme when nobody has it or the
// registered program is gone, leaves an existing program alone, and takes it
// back when it is the installed copy.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/urlscheme/apps_entry.hpp"

namespace app::urlscheme {

inline constexpr std::string_view kMimeType = "x-scheme-handler/brindle";
inline constexpr std::string_view kDesktopFile = "brindle.desktop";

// $XDG_DATA_HOME (when absolute), else $HOME/.local/share.
std::optional<std::filesystem::path> data_home();
// $XDG_CONFIG_HOME (when absolute), else $HOME/.config.
std::optional<std::filesystem::path> config_home();

struct RegisteredCommand {
  std::optional<std::filesystem::path> exe;
  bool exe_is_file = false;  // links followed; a folder is not a file
  bool operator==(const RegisteredCommand&) const = default;
};

// The scheme's default handler's command; none when there is no handler.
std::optional<RegisteredCommand> registered_command();

// The program at the start of a command line: the quoted text after a
// leading quote, else the text up to the first space; none when empty.
std::optional<std::filesystem::path> command_exe(std::string_view command);

// The desktop entry naming `exe`, or why it cannot be written.
std::expected<std::string, std::string> desktop_entry(const std::filesystem::path& exe);

// Writes the desktop entry and the icon and makes the entry the scheme's
// default; an error reads "<step> failed: <code>".
std::expected<void, std::string> register_handler(const std::filesystem::path& exe);

// The start's one pass: decides and registers; reports only to the log.
void ensure_registered(const std::filesystem::path& exe, AppsEntryStore* entry);

}  // namespace app::urlscheme
