/*
 * Brings the data of an old folder into this profile in two halves with a restart between them.
 * The command checks that the profile may be replaced, asks for the folder, stages it and asks for
 * the restart. At a later start, apply_staged_import applies what is pending and loads the shell
 * settings again. CommandDeps passes the command's outside steps in as functions, so its order of
 * checks stands apart from the real core, dialogs and shell.
 */
#include "app/importold/importold.hpp"

#include "app/texts.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/account/settings.hpp"
#include "core/profile/folders.hpp"
#include "core/sync/mutex.hpp"

#include <sys/stat.h>

#include <exception>

namespace app::importold {
namespace {

namespace asio = boost::asio;
namespace imp = core::profile::import;
constexpr std::string_view kCommands = "Brindle::commands";
constexpr std::string_view kTarget = "Brindle::importold";
constexpr std::string_view kCommand = "import_old_folder";

// The profile may be replaced only while it belongs to no account.
bool fresh(const core::view::AppStatus& status) {
  return std::holds_alternative<core::view::profile_status::Fresh>(status.profile) && !status.session;
}

// A refusal is an ordinary reply with outcome "failed" and a code, so the page's call resolves and
// is not rejected.
json::Value refused(std::string_view code) {
  base::log::info(kCommands, "import refused", {{"code", std::string(code)}});
  return import_failed_value(code);
}

}  // namespace

json::Value import_outcome_value(std::uint64_t files, std::uint64_t bytes) {
  json::Value v = json::Value::object();
  v.set("outcome", "restarting");
  v.set("files", files);
  v.set("bytes", bytes);
  return v;
}

json::Value import_failed_value(std::string_view code) {
  json::Value v = json::Value::object();
  v.set("outcome", "failed");
  v.set("code", code);
  return v;
}

json::Value import_cancelled_value() {
  json::Value v = json::Value::object();
  v.set("outcome", "cancelled");
  return v;
}

std::optional<std::filesystem::path> pick_folder(platform::Dialogs& dialogs, const std::string& title) {
  auto chosen = dialogs.pick_folder(title);
  // A failed dialog gives the same empty result as no choice, so import_command answers
  // "cancelled" for both and the log alone shows the difference.
  if (!chosen) {
    base::log::warn(kTarget, "folder dialog failed", {{"error", chosen.error()}});
    return std::nullopt;
  }
  return *chosen;
}

// The shell and the dialogs are captured by reference and must outlive the returned functions. The
// state is shared, and the restart function keeps it alive.
CommandDeps CommandDeps::standard(shell::WebShell& shell, std::shared_ptr<AppState> state, platform::Dialogs& dialogs) {
  CommandDeps d;
  d.app_status = [core = state->core] { return core::account::app_status(core); };
  d.call_active = [flags = state->call_flags] { return flags->call_active.load(); };
  d.pick = [&dialogs](const std::string& title) { return pick_folder(dialogs, title); };
  d.import = [core = state->core, data_dir = state->data_dir](std::filesystem::path chosen) {
    return imp::import_old_folder(core->keystore, data_dir, std::move(chosen));
  };
  d.restart = [&shell, state] { commands::restart_after(shell, *state, state->restart_args); };
  return d;
}

asio::awaitable<std::expected<json::Value, std::string>> import_command(const CommandDeps& deps,
                                                                       std::optional<std::string> lang) {
  // Two imports never share the staging folder: the second waits.
  static core::sync::AsyncMutex one_at_a_time;
  // Held to the end of the coroutine, the dialog included. The status is read after the lock, so a
  // waiting second import judges the profile as the first one left it.
  auto guard = co_await one_at_a_time.lock();

  auto status = co_await deps.app_status();
  if (!status) co_return std::unexpected(std::string("status_failed"));
  if (!fresh(*status)) {
    base::log::info(kCommands, "import refused: the profile is not fresh");
    co_return import_failed_value("not_fresh");
  }
  // The profile and call checks come before the dialog, so nobody is asked to choose a folder for
  // an import that is then refused.
  if (deps.call_active()) co_return refused("in_call");

  // An absent or empty lang falls back to the shell's current language.
  const std::string title = lang && !lang->empty() ? texts::shell_text(texts::lang_is_english(*lang), "importOld.pick-title")
                                                   : texts::shell_text_current("importOld.pick-title");
  std::optional<std::filesystem::path> chosen;
  try {
    auto ask = [&] { return deps.pick(title); };
    // The dialog blocks until it is answered, so it goes through run_blocking and does not hold up
    // the coroutine's thread. The ask function refers to title and deps, which must stay in place
    // until this await ends.
    chosen = co_await base::run_blocking(ask);
  } catch (const std::exception&) {
    co_return std::unexpected(std::string("dialog_failed"));
  }
  if (!chosen) co_return import_cancelled_value();

  auto staged = co_await deps.import(*chosen);
  if (!staged) co_return refused(imp::as_str(staged.error().code));
  base::log::info(kCommands, "old folder staged: restarting", {{"files", staged->files}, {"bytes", staged->bytes}});
  // Reached only when staging succeeded; a refused or cancelled import leaves the process running.
  deps.restart();
  co_return import_outcome_value(staged->files, staged->bytes);
}

commands::AsyncBody command(CommandDeps deps) {
  // The coroutine reads deps from this function object, not from a copy of its own, so the object
  // must outlive each run it starts.
  return [deps = std::move(deps)](json::Value args, shell::Resolver resolver) -> asio::awaitable<void> {
    // Two layers: the outer one holds an error for an argument that is not accepted, the inner one
    // is empty when no lang was given.
    auto lang = commands::optional_text_arg(args, kCommand, "lang");
    if (!lang) {
      resolver.reject(json::Value(lang.error()));
      co_return;
    }
    auto reply = co_await import_command(deps, std::move(*lang));
    // Only "status_failed" and "dialog_failed" arrive here as errors. Refusals and a cancelled
    // choice are values and resolve below.
    if (!reply) {
      resolver.reject(json::Value(reply.error()));
      co_return;
    }
    resolver.resolve(*reply);
  };
}

void apply_at_start(const std::filesystem::path& data_dir, const core::CoreConfig& config) {
  auto applied = imp::apply_pending(data_dir, config.keystore);
  // An empty result logs nothing here, and the start goes on.
  if (applied)
    base::log::info(kTarget, "old folder imported: starting on the imported profile", {{"moved_in", applied->moved_in}});
}

ShellConfig apply_staged_import(const std::filesystem::path& data_dir, ShellConfig current, std::string_view version) {
  struct stat st {};
  // With nothing staged, the settings come back unchanged and no configuration is built. lstat
  // does not follow links, so a link under this name counts as staged even when its target is
  // missing.
  if (::lstat((data_dir / imp::kPendingName).c_str(), &st) != 0) return current;
  // The configuration the core would open with; building it cannot fail here.
  const auto config = core::core_config(core::profile::active_profile_dir(data_dir), std::string(version));
  apply_at_start(data_dir, config);
  // The import may have brought the old install's settings.
  ShellConfig now = ShellConfig::load(data_dir);
  // The texts keep a language override of their own, so the language just loaded has to be handed
  // on. A setting other than Fr or En selects the system's language.
  texts::set_shell_language_override(now.lang == Language::Fr   ? texts::LanguageOverride::fr
                                     : now.lang == Language::En ? texts::LanguageOverride::en
                                                                : texts::LanguageOverride::system);
  return now;
}

}  // namespace app::importold
