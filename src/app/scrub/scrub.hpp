#pragma once
// After a forgotten profile: the shell's own data that outlives it (the
// browser's storage, the logs, the window placement and trusted sites in
// shell.json) goes too once no other profile is left in the data folder. The
// running program only leaves a marker; the next start clears, before the
// browser and the log files are opened. The forget run clears at once.
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "app/shell_config.hpp"

namespace app::scrub {

inline constexpr std::string_view kMarker = "forget-scrub.pending";

struct ShellPaths {
  std::filesystem::path data_dir;
  std::filesystem::path webview_dir;  // the browser's storage: `webview2` in the data folder
};

// The file-system steps that can fail, so that tests (which run as root,
// past every permission bit) can make them fail.
struct FileSystem {
  std::function<std::error_code(const std::filesystem::path&)> remove_all;
  std::function<std::error_code(const std::filesystem::path&)> remove_file;
  std::function<std::expected<void, std::error_code>(const std::filesystem::path& data_dir, const ShellConfig&)>
      save_config;
};
const FileSystem& real_file_system();

// Leaves the (empty) marker; a failure is logged and nothing else happens.
void mark_pending(const std::filesystem::path& data_dir);

// At start: with a marker, clears and removes the marker; true when shell
// data was cleared (shell.json is then to be read again).
bool run_pending(const ShellPaths& paths, const FileSystem& files = real_file_system());

// True when cleared; false, touching nothing, while another profile remains.
bool clear_shell_data(const ShellPaths& paths, const FileSystem& files = real_file_system());

// A `profile_id` or a `profile.db` (of any kind) in the folder.
bool has_profile_data(const std::filesystem::path& folder);

// True when the folder is gone afterwards (also when it never was).
bool remove_folder(const std::filesystem::path& folder, const FileSystem& files = real_file_system());

}  // namespace app::scrub
