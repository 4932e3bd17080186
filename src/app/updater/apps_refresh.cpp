/*
 * Brings the version shown in the list of installed programs up to date for the copy that is
 * running. The decision is a plain function over a store and returns its outcome as a value; the
 * pass around it finds the program, checks that the copy is portable, opens the store and logs.
 * The start function runs that pass on a detached thread, so the caller neither waits for it nor
 * hears of its result except through the log.
 */
#include "app/updater/apps_refresh.hpp"

#include "base/log.hpp"
#include "core/update/handoff.hpp"
#include "core/update/version.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace app::updater {

namespace {

constexpr std::string_view kTarget = "Brindle::updater";
// The thread's name as the system keeps it: 15 characters at most.
constexpr const char* kThreadName = "settings-apps-v";

using Kind = AppsEntryRefresh::Kind;

}  // namespace

AppsEntryRefresh refresh_apps_entry(urlscheme::AppsEntryStore& store, const std::filesystem::path& portable,
                                    std::string_view version) {
  // Checked before the store is touched, so a version such as "0.1.3-dev" neither reads nor
  // replaces an entry.
  if (!core::update::manifest::parse_version(version)) return {Kind::UnparsedVersion, {}, {}};
  const auto entry = store.read_entry();
  if (!entry) return {Kind::NoEntry, {}, {}};
  // An entry without a folder cannot be shown to belong to this copy, so it counts as another
  // folder's.
  if (!entry->install_location || !urlscheme::same_folder(*entry->install_location, portable))
    return {Kind::OtherFolder, {}, {}};
  if (entry->display_version == version) return {Kind::AlreadyCurrent, {}, {}};
  if (auto written = store.set_display_version(version); !written) return {Kind::WriteFailed, {}, written.error()};
  // The entry was read before the write, so it still holds the former version, or none if it had
  // none.
  return {Kind::Updated, entry->display_version, {}};
}

void refresh_apps_entry_now(const std::filesystem::path& data_dir, const RefreshSteps& steps) {
  const auto exe = steps.current_exe ? steps.current_exe() : std::nullopt;
  if (!exe) return;
  const auto portable = core::update::updater::check_portable(*exe, data_dir);
  if (!portable) return;  // a copy that is not portable is never touched
  // A step that was not supplied ends the pass quietly, like one that finds nothing.
  auto store = steps.open_store ? steps.open_store() : nullptr;
  if (!store) return;
  const auto r = refresh_apps_entry(*store, *portable, steps.version);
  switch (r.kind) {
    case Kind::UnparsedVersion: base::log::warn(kTarget, "Settings > Apps entry: version not x.y.z"); break;
    case Kind::OtherFolder:
      base::log::info(kTarget, "Settings > Apps entry belongs to another folder: left alone");
      break;
    case Kind::Updated:
      base::log::info(kTarget, "Settings > Apps entry: DisplayVersion updated",
                      {{"from", r.former.value_or("")}, {"to", steps.version}});
      break;
    case Kind::WriteFailed:
      base::log::warn(kTarget, "Settings > Apps entry: DisplayVersion not updated", {{"error", r.error}});
      break;
    // Ordinary outcomes of a start, left out of the log.
    case Kind::NoEntry:
    case Kind::AlreadyCurrent: break;
  }
}

void start_apps_entry_refresh(std::filesystem::path data_dir, RefreshSteps steps) {
  try {
    // The thread outlives this call, so it owns the folder and the steps; whatever the steps
    // themselves refer to must live as long.
    std::thread t([dir = std::move(data_dir), s = std::move(steps)] {
      ::pthread_setname_np(::pthread_self(), kThreadName);
      refresh_apps_entry_now(dir, s);
    });
    t.detach();
  } catch (const std::system_error& e) {
    base::log::warn(kTarget, "Settings > Apps entry: refresh thread not started", {{"error", e.what()}});
  }
}

}  // namespace app::updater
