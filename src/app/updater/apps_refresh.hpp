#pragma once
// The version the desktop's list of installed programs shows for this copy:
// rewritten at start when the entry belongs to this very folder, left alone
// otherwise. The entry is made by an installer only, never here.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/urlscheme/apps_entry.hpp"

namespace app::updater {

struct AppsEntryRefresh {
  enum class Kind : std::uint8_t { NoEntry, OtherFolder, AlreadyCurrent, Updated, WriteFailed, UnparsedVersion };
  Kind kind = Kind::NoEntry;
  std::optional<std::string> former;  // Updated: the DisplayVersion it had
  std::string error;                  // WriteFailed: the store's text
  bool operator==(const AppsEntryRefresh&) const = default;
};

AppsEntryRefresh refresh_apps_entry(urlscheme::AppsEntryStore& store, const std::filesystem::path& portable,
                                    std::string_view version);

// The refresh thread's one pass: the portable layout only, then the outcome logged.
struct RefreshSteps {
  std::function<std::optional<std::filesystem::path>()> current_exe;
  std::function<std::unique_ptr<urlscheme::AppsEntryStore>()> open_store;
  std::string version;
};
void refresh_apps_entry_now(const std::filesystem::path& data_dir, const RefreshSteps& steps);

// Starts the pass on a thread of its own and returns at once.
void start_apps_entry_refresh(std::filesystem::path data_dir, RefreshSteps steps);

}  // namespace app::updater
