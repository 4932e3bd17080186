#pragma once
// Hands something to the desktop to open: a web link in the user's browser,
// or one of the desktop's privacy settings pages. Two operations and no
// more, so no text from a page ever becomes a command line of its own.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class SettingsPage : std::uint8_t { camera, microphone };

class Launcher {
 public:
  virtual ~Launcher() = default;
  // `url` is an http or https link already checked and normalised by the
  // caller. The error is the text the caller logs ("xdg-open failed (4)").
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  virtual std::expected<void, std::string> open_settings(SettingsPage page) = 0;
};

// An opener that exits at once with its verdict is waited for this long; one
// still running then (it stays with the browser it started) counts as opened.
inline constexpr auto kLaunchWait = std::chrono::seconds(5);

// The freedesktop opener: xdg-open with the link as its one argument, the
// settings pages through gnome-control-center when it is installed. Each is
// started with posix_spawn from an argument vector (never a shell), in a
// session of its own, with no descriptor of this process but the null
// device on its standard ones; the child is always reaped.
class XdgLauncher final : public Launcher {
 public:
  struct Programs {
    std::filesystem::path opener = "/usr/bin/xdg-open";
    std::filesystem::path control_center = "/usr/bin/gnome-control-center";
  };
  XdgLauncher() = default;
  explicit XdgLauncher(Programs p) : programs_(std::move(p)) {}

  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> open_settings(SettingsPage page) override;

 private:
  Programs programs_;
};

// Starts `program` with `args` (argv[1..]) as the launcher does and waits up
// to `wait` for it: nothing when it exited with 0 or still runs, else
// "<name> failed (<status>)" with its exit status, the signal that ended it
// ("signal 9") or the errno of a start that failed.
std::expected<void, std::string> spawn_and_wait(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                std::chrono::milliseconds wait = kLaunchWait);

}  // namespace platform
