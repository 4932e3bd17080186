#pragma once
// The installed copy's entry in the user's registry: its folder
// (InstallLocation), which tells the installed copy from other portable
// copies, and the version it shows (DisplayVersion). The program never
// creates the entry; on Linux nothing does, so a real machine reads none and
// every copy counts as not installed.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/user_registry.hpp"

namespace app::urlscheme {

inline constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Brindle";

// A registry string as the system's registry would give it: none when the
// value is missing, no string, not UTF-8, or of a stored size (UTF-16 with
// its terminating NUL) under 2 or over 65,536 bytes.
std::optional<std::string> read_string(platform::UserRegistry& registry, std::string_view key, std::string_view name);

struct AppsEntry {
  std::optional<std::string> install_location;
  std::optional<std::string> display_version;
  bool operator==(const AppsEntry&) const = default;
};

class AppsEntryStore {
 public:
  virtual ~AppsEntryStore() = default;
  // None when there is no entry.
  virtual std::optional<AppsEntry> read_entry() = 0;
  // Into an existing entry only: a missing one answers "RegOpenKeyExW failed: 2".
  virtual std::expected<void, std::string> set_display_version(std::string_view version) = 0;
};

std::unique_ptr<AppsEntryStore> registry_apps_entry(std::shared_ptr<platform::UserRegistry> registry,
                                                    std::string key = std::string(kUninstallKey));

// Whether the folder written as `a` (white space and surrounding double
// quotes trimmed) is the folder `b`: the same file on the same device, links
// followed. Letter case counts, as on the file system; a missing folder is
// never the same.
bool same_folder(std::string_view a, const std::filesystem::path& b);

}  // namespace app::urlscheme
