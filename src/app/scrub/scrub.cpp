/*
 * Clears the shell's leftover data in two phases joined by a marker file: mark_pending writes it,
 * and run_pending finds it, calls clear_shell_data and then removes it. The clearing takes the
 * webview folder, then shell.json, then the logs; a step that fails is logged and the later ones
 * still run. Removals and the config save go through the FileSystem passed in, while the profile
 * checks, the config load and the marker write use the disk directly.
 */
#include "app/scrub/scrub.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/atomic_file.hpp"

namespace app::scrub {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "Brindle::scrub";

bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Whether a profile other than the forgotten one is left: the data folder
// itself, or a folder in `profiles`.
bool another_profile_remains(const fs::path& data_dir) {
  if (has_profile_data(data_dir)) return true;
  std::error_code ec;
  fs::directory_iterator it(data_dir / "profiles", ec);
  // A data folder without `profiles` ends here too, and counts as having no further profile.
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind;
    // is_directory follows links, so a linked profile folder counts, while a plain file named
    // `profile_id` directly in `profiles` does not.
    if (it->is_directory(kind) && has_profile_data(it->path())) return true;
  }
  return false;
}

}  // namespace

const FileSystem& real_file_system() {
  static const FileSystem real{
      .remove_all =
          [](const fs::path& p) {
            std::error_code ec;
            fs::remove_all(p, ec);
            return ec;
          },
      .remove_file =
          [](const fs::path& p) {
            std::error_code ec;
            fs::remove(p, ec);
            return ec;
          },
      .save_config = [](const fs::path& data_dir, const ShellConfig& c) { return ShellConfig::save(data_dir, c); },
  };
  return real;
}

void mark_pending(const fs::path& data_dir) {
  if (auto written = platform::write_file_atomic(data_dir / kMarker, ""); !written)
    base::log::warn(kTarget, "forget: marker not written", {{"error", written.error().message()}});
}

bool run_pending(const ShellPaths& paths, const FileSystem& files) {
  const auto marker = paths.data_dir / kMarker;
  std::error_code ec;
  // symlink_status looks at the marker itself, so even a link that points nowhere counts as a
  // marker.
  if (fs::symlink_status(marker, ec).type() == fs::file_type::not_found) return false;
  const bool cleared = clear_shell_data(paths, files);
  // Whatever the clearing gave: a scrub is tried once per forget.
  if (auto removed = files.remove_file(marker))
    base::log::warn(kTarget, "forget: marker not removed", {{"error", removed.message()}});
  return cleared;
}

bool clear_shell_data(const ShellPaths& paths, const FileSystem& files) {
  if (another_profile_remains(paths.data_dir)) {
    base::log::info(kTarget, "forget: another profile remains, webview storage and shell.json kept");
    return false;
  }
  const bool webview = remove_folder(paths.webview_dir, files);

  bool shell = true;
  ShellConfig config = ShellConfig::load(paths.data_dir);
  // Saving only when there is something to drop leaves a shell.json without window or trusted
  // sites unwritten.
  if (!config.trusted_sites.empty() || config.window) {
    config.trusted_sites.clear();
    config.window.reset();
    if (auto saved = files.save_config(paths.data_dir, config); !saved) {
      shell = false;
      base::log::warn(kTarget, "forget: shell.json not written", {{"error", saved.error().message()}});
    }
  }

  const bool logs = remove_folder(paths.data_dir / "logs", files);
  base::log::info(kTarget, "forget: shell data cleared",
                  {{"outcome", fmt::format("webview2={} shell={} logs={}", webview, shell, logs)}});
  // True says that the clearing ran, not that each step succeeded: the log's outcome field tells
  // them apart.
  return true;
}

bool has_profile_data(const fs::path& folder) {
  return exists_following_links(folder / "profile_id") || exists_following_links(folder / "profile.db");
}

bool remove_folder(const fs::path& folder, const FileSystem& files) {
  const std::error_code ec = files.remove_all(folder);
  if (!ec || ec == std::errc::no_such_file_or_directory) return true;
  base::log::warn(kTarget, "forget: a data folder could not be removed", {{"error", ec.message()}});
  return false;
}

}  // namespace app::scrub
