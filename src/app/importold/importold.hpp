#pragma once
// The shell's side of importing an older install's profile: the page
// command `import_old_folder` (freshness, the call guard, the folder dialog,
// the replies, the restart), and the start-up step that applies a staged
// import before the core opens.
#include "app/commands.hpp"
#include "app/shell/web_shell.hpp"
#include "app/shell_config.hpp"
#include "app/state.hpp"
#include "core/core.hpp"
#include "core/error.hpp"
#include "core/profile/import/import.hpp"
#include "core/view/status.hpp"
#include "json/tree.hpp"
#include "platform/dialogs.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace app::importold {

// The replies, keys in byte order: {"bytes","files","outcome":"restarting"},
// {"code","outcome":"failed"}, {"outcome":"cancelled"}.
json::Value import_outcome_value(std::uint64_t files, std::uint64_t bytes);
json::Value import_failed_value(std::string_view code);
json::Value import_cancelled_value();

// The folder dialog; none when the user cancelled or no dialog could be set
// up (that is logged as a warning). Blocks: run it on the blocking pool.
std::optional<std::filesystem::path> pick_folder(platform::Dialogs& dialogs, const std::string& title);

// What the command needs of the shell and the core.
struct CommandDeps {
  std::function<boost::asio::awaitable<std::expected<core::view::AppStatus, core::CoreError>>()> app_status;
  std::function<bool()> call_active;
  // The folder dialog; run on the blocking pool.
  std::function<std::optional<std::filesystem::path>(const std::string& title)> pick;
  std::function<boost::asio::awaitable<std::expected<core::profile::import::Staged, core::profile::import::ImportOutcome>>(
      std::filesystem::path chosen)>
      import;
  // Starts the restart that follows a staged import.
  std::function<void()> restart;

  static CommandDeps standard(shell::WebShell& shell, std::shared_ptr<AppState> state, platform::Dialogs& dialogs);
};

// The command's body: its reply, or the text the page's call is rejected
// with ("status_failed", "dialog_failed"). One import runs at a time; a
// second command waits for the first.
boost::asio::awaitable<std::expected<json::Value, std::string>> import_command(const CommandDeps& deps,
                                                                               std::optional<std::string> lang);

// The command as the bridge runs it.
commands::AsyncBody command(CommandDeps deps);

// Applies a staged import with the configuration's credential store and
// says so when a profile was moved in.
void apply_at_start(const std::filesystem::path& data_dir, const core::CoreConfig& config);

// The start-up step: with `import-pending` in the data folder, applies it
// and gives the shell settings read again (their language made the
// shell's); otherwise gives `current` as it is.
ShellConfig apply_staged_import(const std::filesystem::path& data_dir, ShellConfig current, std::string_view version);

}  // namespace app::importold
