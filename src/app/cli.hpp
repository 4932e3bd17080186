#pragma once
// The process's arguments: the desktop start's command line, the arguments a
// restarted process gets, and the updater step's arguments. Nothing here
// prints; main decides what a failure costs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace app::cli {

// A start-up link is at most this many characters; longer ones are ignored.
inline constexpr std::size_t kMaxLinkChars = 512;
// A test window is never larger than this on either side.
inline constexpr std::int32_t kMaxRectSide = 32768;

struct WindowRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
  bool operator==(const WindowRect&) const = default;
};

struct CommandLine {
  std::vector<std::string> ignored;
  std::optional<std::string> link;
  std::optional<WindowRect> window_rect;
  bool check_webview2 = false;
  bool forget_profile = false;
  bool version = false;
  bool operator==(const CommandLine&) const = default;
};

struct ArgError {
  enum class Kind { Unknown, GivenTwice, MissingRectValue, BadRect, TestHooksNeedRect };
  Kind kind;
  // The argument (Unknown), the flag (GivenTwice) or the value (BadRect).
  std::string text;
  bool operator==(const ArgError&) const = default;
};
std::string to_string(const ArgError& e);

inline constexpr std::string_view kUsage =
    "usage: Brindle [--window-rect <x>,<y>,<w>,<h>] [--check-webview2] [--forget-profile] [--version]";

// `args` are the arguments after the program name, as the system gave them.
std::expected<CommandLine, ArgError> parse_command_line(std::span<const std::string> args);

// The arguments of a restarted process: only the test window's rectangle.
std::vector<std::string> restart_args(const std::optional<WindowRect>& rect);

struct UpdaterArgs {
  std::filesystem::path portable_dir;
  std::filesystem::path updates_dir;
  std::uint32_t wait_pid = 0;
  std::string old_version;
  bool operator==(const UpdaterArgs&) const = default;
};

// `args` are the arguments after "--apply-update".
std::expected<UpdaterArgs, std::string> parse_updater_args(std::span<const std::string> args);

}  // namespace app::cli
