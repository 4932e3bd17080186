#pragma once
// The spine of the process: the prelude every mode shares, the mode switch
// (updater step, version answer, forget run, browser check, desktop start)
// and the start-up checks of each mode in their order, ending in an exit
// code.
#include "app/cli.hpp"
#include "app/run.hpp"
#include "app/shell_config.hpp"
#include "core/core.hpp"
#include "core/profile/erase.hpp"
#include "platform/dialogs.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::entry {

inline constexpr std::string_view kVersionLine = "vellum 0.1.3 (test-hooks false, e2ee true)";
inline constexpr std::string_view kRestartedVar = "BRINDLE_RESTARTED";

// Whether an inherited variable is one of the web view's own settings:
// valid UTF-8, at least 9 bytes, beginning with "webview2_" in any ASCII case.
bool is_webview2_env_var(std::string_view name);

// What the prelude found before any thread started.
struct Prelude {
  bool restarted = false;
  std::vector<std::string> removed_webview_vars;
};

// Descriptors 0–2 opened on /dev/null when closed (so that no file opened
// later becomes standard error), SIGPIPE ignored (a write to a closed pipe
// fails instead of ending the process), the web view's inherited settings
// removed, the restart marker read and removed. Before any thread.
Prelude prepare_process();

// The forget run's outcome lines, shell-text keys and exit codes.
struct ForgetReport {
  std::string line;
  std::string text_key;
  int code = 0;
  bool cleared = false;  // whether the shell data is cleared first
};
ForgetReport forget_report(const std::expected<core::profile::ForgetOutcome, core::CoreError>& result);

// The steps that other rooms of the shell own, called at their place; an
// empty one is a step this build does not have yet.
struct Steps {
  // The single-instance claim: HandedOver ends the start with its code.
  struct Claim {
    std::optional<int> handed_over;  // the exit code when the link went to a running instance
    std::shared_ptr<void> pipe_server;
  };
  std::function<Claim(const cli::CommandLine&, const std::filesystem::path& data_dir, bool restarted)> single_claim;
  // A pending forget scrub; true when it cleared the shell data.
  std::function<bool(const std::filesystem::path& data_dir)> scrub_run_pending;
  // After a forget run: true when the shell data was cleared.
  std::function<bool(const std::filesystem::path& data_dir)> scrub_clear_shell_data;
  std::function<void(std::filesystem::path data_dir)> start_apps_entry_refresh;
  // Applies a staged import; gives the shell settings to use from now on.
  std::function<ShellConfig(const std::filesystem::path& data_dir, ShellConfig current)> apply_staged_import;
  // The updater step: its result's ok flag decides the code.
  struct UpdateResult {
    bool ok = false;
    std::optional<std::string> reason;
    bool rolled_back = false;
  };
  std::function<UpdateResult(const cli::UpdaterArgs&, const std::filesystem::path& program)> apply_update;
  run::RunSteps run;
};

// The whole process: `args` are the arguments after the program name.
int main(const std::vector<std::string>& args, const Prelude& prelude, platform::Dialogs& dialogs, const Steps& steps);

}  // namespace app::entry
