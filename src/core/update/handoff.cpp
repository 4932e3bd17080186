/*
 * Decides whether the running copy may update itself and, if so, hands over to a second process.
 * check_portable yields the folder that launch_helper takes as its portable argument.
 * launch_helper then empties the helper folder, copies the program there, starts the copy and logs
 * the start, stopping at the first step that reports an error.
 */
#include "core/update/handoff.hpp"

#include "core/update/manifest.hpp"
#include "core/update/paths.hpp"
#include "core/update/product.hpp"
#include "core/update/records.hpp"

#include <unistd.h>

#include <chrono>
#include <system_error>

namespace core::update::updater {

namespace fs = std::filesystem;

namespace {

// The length test comes first so that b[i] stays in range. Bytes outside A to Z must match
// exactly.
bool same_no_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// Stops at one character, so the root "/" stays itself, while "/opt/Brindle/data//" becomes
// "/opt/Brindle/data".
std::string without_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// A clock set before 1970 gives 0, not a negative time.
std::int64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

std::optional<fs::path> check_portable(const fs::path& exe, const fs::path& data_dir) {
  if (!same_no_case(exe.filename().string(), kProgramFile)) return std::nullopt;
  const auto folder = exe.parent_path();
  if (!same_no_case(without_trailing_slashes((folder / "data").string()), without_trailing_slashes(data_dir.string())))
    return std::nullopt;
  return folder;
}

std::expected<void, std::string> launch_helper(const fs::path& exe, const fs::path& portable, const fs::path& updates,
                                               std::string_view version, const platform::Spawner& spawner) {
  const auto paths = UpdatePaths::in_updates_dir(updates);
  std::error_code ec;
  fs::create_directories(paths.helper, ec);
  if (ec) return std::unexpected("creating " + paths.helper.string() + ": " + ec.message());
  // Must come before the copy, which lands in this same folder.
  clear_dir(paths.helper);
  const auto copy = paths.helper / kHelperFile;
  fs::copy_file(exe, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected("copying the program: " + ec.message());
  platform::SpawnRequest request{copy,
                                 {"--apply-update", "--portable-dir", portable.string(), "--updates-dir",
                                  updates.string(), "--wait-pid", std::to_string(::getpid()), "--old-version",
                                  std::string(version)},
                                 portable};
  auto started = platform::spawn_detached(request, spawner);
  if (!started) return std::unexpected("starting the updater step: " + started.error().message());
  // Logged only once the spawn has succeeded, so a failed start leaves no such line.
  append_log(paths, now_ms(), "updater started from " + std::string(version));
  return {};
}

}  // namespace core::update::updater
