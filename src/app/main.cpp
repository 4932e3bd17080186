// The desktop program's entry: the prelude before any thread, logging, then
// the modes and their start-up sequence.
#include "app/entry.hpp"
#include "app/folders.hpp"
#include "app/importold/importold.hpp"
#include "app/logs.hpp"
#include "app/mixer.hpp"
#include "app/scrub/scrub.hpp"
#include "app/msgwin/msgwin.hpp"
#include "app/single/single.hpp"
#include "app/urlscheme/urlscheme.hpp"
#include "app/updater/apps_refresh.hpp"
#include "app/run.hpp"
#include "core/update/keys.hpp"
#include "core/update/updater.hpp"
#include "app/window/main_window.hpp"
#include "platform/user_registry.hpp"
#include "platform/gtk_dialogs.hpp"

#include <string>
#include <vector>

// Fills a table of callbacks and hands it to app::entry::main, whose result is the exit code. The
// dialogs and steps are locals borrowed by that call, so they live until it returns.
int main(int argc, char** argv) {
  const app::entry::Prelude prelude = app::entry::prepare_process();
  // Comes before logging and all later work because it changes the environment, which must not
  // happen while another thread may be reading it. Child processes inherit the value, so it must
  // also be set before the browser starts.
  app::mixer::name_audio_streams();
  app::logs::install();
  const std::vector<std::string> args(argv + 1, argv + argc);
  platform::GtkDialogs dialogs(app::msgwin::show_notice);
  // Questions and the Save-As picker belong to the main window once it is there.
  dialogs.set_parent([] { return app::window::main_window_handle().gdk_window; });
  app::entry::Steps steps;
  steps.single_claim = [](const app::cli::CommandLine& cmd, const std::filesystem::path& data_dir, bool restarted) {
    app::entry::Steps::Claim claim;
    auto outcome = app::single::claim_or_hand_over(cmd, data_dir, restarted);
    // The outcome is a variant and get_if gives null for the alternative it does not hold, so at
    // most one of these two lines fills the claim.
    if (auto* done = std::get_if<app::single::HandedOver>(&outcome)) claim.handed_over = done->exit_code;
    // The server is moved out, so from here the claim owns it.
    if (auto* owner = std::get_if<app::single::Owner>(&outcome)) claim.pipe_server = std::move(owner->server);
    return claim;
  };
  steps.scrub_run_pending = [](const std::filesystem::path& data_dir) {
    return app::scrub::run_pending({data_dir, app::folders::webview_folder(data_dir)});
  };
  steps.scrub_clear_shell_data = [](const std::filesystem::path& data_dir) {
    return app::scrub::clear_shell_data({data_dir, app::folders::webview_folder(data_dir)});
  };
  steps.apply_staged_import = [](const std::filesystem::path& data_dir, app::ShellConfig current) {
    return app::importold::apply_staged_import(data_dir, std::move(current), app::run::kVersion);
  };
  steps.run.setup.start_mixer_worker = [] {
    // On Linux start_worker returns nullopt, so no sender is set and request_rescan finds the slot
    // empty and returns.
    if (auto sender = app::mixer::start_worker()) app::mixer::set_request_sender(std::move(*sender));
  };
  steps.run.register_url_scheme = [](const std::filesystem::path& exe) {
    // Stays null when there is no registry file, and ensure_registered is still called. It gets a
    // plain pointer, while this function keeps ownership until the call is over.
    std::unique_ptr<app::urlscheme::AppsEntryStore> entry;
    if (auto file = platform::default_registry_file())
      entry = app::urlscheme::registry_apps_entry(platform::open_user_registry(*file));
    app::urlscheme::ensure_registered(exe, entry.get());
  };
  steps.apply_update = [](const app::cli::UpdaterArgs& a, const std::filesystem::path& program) {
    // Filled by position, so the order here must follow the field order of the core's struct.
    const core::update::updater::UpdaterArgs args{a.portable_dir, a.updates_dir, a.old_version, a.wait_pid};
    const auto keys = core::update::trusted_keys(core::update::builtin_key_table());
    auto host = core::update::updater::linux_host(program);
    const auto r = core::update::updater::apply_update(args, keys, *host);
    return app::entry::Steps::UpdateResult{r.ok, r.reason, r.rolled_back};
  };
  steps.start_apps_entry_refresh = [](std::filesystem::path data_dir) {
    app::updater::RefreshSteps refresh;
    refresh.current_exe = []() -> std::optional<std::filesystem::path> {
      std::error_code ec;
      // The error_code overload turns a failed read of the link into nullopt instead of an
      // exception.
      auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec) return std::nullopt;
      return exe;
    };
    // The registry is opened when the refresh calls this, not while the steps are being put
    // together.
    refresh.open_store = []() -> std::unique_ptr<app::urlscheme::AppsEntryStore> {
      auto file = platform::default_registry_file();
      if (!file) return nullptr;
      return app::urlscheme::registry_apps_entry(platform::open_user_registry(*file));
    };
    refresh.version = std::string(app::run::kVersion);
    app::updater::start_apps_entry_refresh(std::move(data_dir), std::move(refresh));
  };
  return app::entry::main(args, prelude, dialogs, steps);
}
