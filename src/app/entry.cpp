/*
 * Takes the process from its raw environment to an exit code. prepare_process must run first,
 * while the process is still single-threaded, since it changes descriptors and environment
 * variables; main then reads the arguments and, unless only the version is wanted, goes down one
 * of three roads: the updater step, forgetting the profile, or the desktop, which also serves the
 * browser check. Steps supplies work done elsewhere, and the optional calls made here are tested
 * for before use. The number returned tells the caller how the road ended.
 */
#include "app/entry.hpp"

#include "app/folders.hpp"
#include "app/launchcheck.hpp"
#include "app/logs.hpp"
#include "app/shell/host.hpp"
#include "app/startup.hpp"
#include "app/texts.hpp"
#include "app/window/main_window.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/profile/folders.hpp"
#include "core/account/forget.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstring>
#include <future>

extern char** environ;

namespace app::entry {

namespace {

constexpr std::string_view kTarget = "Brindle";
constexpr std::string_view kUpdaterTarget = "Brindle::updater";
constexpr std::string_view kApplyUpdate = "--apply-update";
// The program file the updater step puts in place inside the portable folder.
constexpr std::string_view kProgramFile = texts::kProgramFileName;

void out_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void err_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Takes the sequence length from the lead byte and adds six bits per following byte. C3 A9 gives n
// = 2, then 3 and 0x29 make 0xE9; C0 80 decodes to 0 and is refused as overlong. A sequence cut
// off by the end is refused too, and an empty string passes.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// Returns 1 without a TLS provider, 5 when the data folder's probe fails, 7 when the user
// declines, and otherwise the code of the failed open or of the report. The question is asked
// before the core is opened, so declining leaves the profile unopened.
int forget_branch(const std::filesystem::path& data_dir, platform::Dialogs& dialogs, const Steps& steps) {
  if (auto tls = run::ensure_tls_provider(); !tls) {
    err_line("vellum: " + tls.error());
    return 1;
  }
  if (startup::probe_data_folder(dialogs, data_dir, std::nullopt)) return 5;
  if (!dialogs.ask_yes_no_plain(texts::shell_text_current("shell.title"),
                                texts::shell_text_current("shell.forget.confirm"))) {
    out_line("FORGET cancelled");
    return 7;
  }
  auto config = core::core_config(core::profile::active_profile_dir(data_dir), std::string(run::kVersion));

  ForgetReport report;
  {
    // The runtime outlives the core, whose tasks run on it.
    base::Runtime runtime;
    std::promise<std::expected<core::CorePtr, core::CoreError>> opened;
    auto opening = opened.get_future();
    boost::asio::post(runtime.executor(), [&] { opened.set_value(core::Core::open(std::move(config))); });
    auto core = opening.get();
    if (!core) {
      const int code = startup::report_core_open_failure(dialogs, core.error(), std::nullopt);
      out_line("FORGET error code=profile_locked_or_damaged");
      return code;
    }
    auto result =
        boost::asio::co_spawn(runtime.executor(), core::account::forget(*core), boost::asio::use_future).get();
    // The core is let go before the shell's data is cleared and before the dialog is shown.
    core->reset();
    report = forget_report(result);
    // A failed forget has cleared false, so the shell's own data is then left as it is.
    if (report.cleared && steps.scrub_clear_shell_data) steps.scrub_clear_shell_data(data_dir);
    const std::string code = result ? std::string() : std::string(core::code_text(result.error().code));
    const std::string text = texts::shell_text_current_with(report.text_key, {{"code", code}});
    out_line(report.line);
    out_line(text);
    base::log::info(kTarget, "forget-profile", {{"outcome", report.line}});
    dialogs.show_info(texts::shell_text_current("shell.title"), text);
  }
  return report.code;
}

int updater_branch(const std::vector<std::string>& args, const Steps& steps) {
  auto parsed = cli::parse_updater_args(std::span<const std::string>(args).subspan(1));
  if (!parsed) {
    base::log::error(kUpdaterTarget, "updater step: bad arguments", {{"error", parsed.error()}});
    return 2;
  }
  if (!steps.apply_update) {
    base::log::error(kUpdaterTarget, "updater step done",
                     {{"ok", false}, {"reason", "not_available"}, {"rolled_back", false}});
    return 1;
  }
  const auto result = steps.apply_update(*parsed, parsed->portable_dir / kProgramFile);
  base::log::info(kUpdaterTarget, "updater step done",
                  {{"ok", result.ok}, {"reason", result.reason.value_or("")}, {"rolled_back", result.rolled_back}});
  return result.ok ? 0 : 1;
}

// `--check-webview2`: the browser started headless on a folder of its own
// (never the profile's, which a running instance may hold), asked its
// version, and ended.
startup::WebViewStatus run_browser_check(const std::filesystem::path& browser) {
  char pattern[] = "/tmp/brindle-check-XXXXXX";
  std::filesystem::path scratch;
  // Only an absolute TMPDIR is used; if it is unset, relative or cannot take the folder, /tmp is
  // tried. mkdtemp writes the chosen name over the X's, so both patterns are writable buffers.
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp == '/') {
    std::string p = std::string(tmp) + "/brindle-check-XXXXXX";
    if (::mkdtemp(p.data())) scratch = p;
  }
  if (scratch.empty() && ::mkdtemp(pattern)) scratch = pattern;
  if (scratch.empty()) return {startup::WebViewStatus::Kind::NotFound, "no temporary folder"};
  startup::WebViewStatus status;
  {
    // No command names means a table without rows, so the page on this host is granted nothing.
    auto context = context::build_context(context::embedded_asset_data(), std::vector<std::string_view>{});
    if (!context) {
      status = {startup::WebViewStatus::Kind::NotFound, context::to_string(context.error())};
    } else {
      base::Runtime runtime(1);
      shell::HostOptions options{.browser = browser,
                                 .user_data_dir = scratch,
                                 .browser_args = {},
                                 .csp = context->config.csp,
                                 .headless = true,
                                 .output_log = std::nullopt,
                                 .test_hooks = false,
                                 .allowed = {},
                                 .on_external_link = {},
                                 .on_window_event = {},
                                 .hold_close = {},
                                 .navigate_at_start = true,
                                 .take_screen_arm = {},
                                 .vmedia = {}};
      auto host = shell::Host::start(runtime, *context, [](shell::IpcCall&) { return false; }, options);
      if (host) {
        status = startup::status_of_version((*host)->browser_version());
      } else if (host.error().kind == shell::HostError::Kind::unusable) {
        status = startup::status_of_version(host.error().detail);
      } else {
        status = {startup::WebViewStatus::Kind::NotFound, shell::to_string(host.error())};
      }
    }
  }
  // The host and then the runtime ended with the block above, so the browser's folder is removed
  // after them. A failed removal is ignored and does not change the status.
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return status;
}

// The order matters: a start handed over to another instance ends before the folder is probed, and
// the probe comes before the scrub, the logs and the import use that folder. Returns 3 without a
// ready browser, 5 when the probe fails, 1 when the run fails, or the code the claim or the run
// gives.
int desktop_branch(cli::CommandLine cmd, const Prelude& prelude, const std::filesystem::path& data_dir,
                   const std::filesystem::path& webview_dir, ShellConfig config, platform::Dialogs& dialogs,
                   const Steps& steps) {
  const auto rect = cmd.window_rect;
  // A restarted process drops the link, so neither the claim nor the run sees it.
  if (prelude.restarted) cmd.link.reset();

  std::shared_ptr<void> pipe_server;
  // The browser check makes no claim, so it works beside a running instance instead of being
  // handed over to it.
  if (!cmd.check_webview2 && steps.single_claim) {
    auto claim = steps.single_claim(cmd, data_dir, prelude.restarted);
    if (claim.handed_over) return *claim.handed_over;
    pipe_server = std::move(claim.pipe_server);
  }

  const std::filesystem::path browser(shell::kBrowserProgram);
  startup::WebViewStatus status = startup::webview_presence(browser);
  // Presence alone is enough for a normal start; only the check pays for starting the browser
  // here.
  if (status.kind == startup::WebViewStatus::Kind::Ready && cmd.check_webview2) status = run_browser_check(browser);
  if (status.kind != startup::WebViewStatus::Kind::Ready) {
    // Let go before the notice, so the claim is not held by a process that is about to end.
    pipe_server.reset();
    if (cmd.check_webview2) {
      out_line(texts::shell_text_current("webview2.missing"));
      err_line("vellum: " + startup::to_string(status));
    } else {
      startup::show_webview_missing(dialogs, status, rect);
    }
    return 3;
  }
  if (cmd.check_webview2) {
    out_line("webview2 " + status.text);
    return 0;
  }

  if (startup::probe_data_folder(dialogs, data_dir, rect)) return 5;
  // A scrub that did something may have changed the stored config, so the copy loaded by main is
  // read again.
  if (steps.scrub_run_pending && steps.scrub_run_pending(data_dir)) config = ShellConfig::load(data_dir);
  if (auto opened = logs::open_files(data_dir)) {
    base::log::info(kTarget, "log files started");
  } else {
    logs::disable_files();
    base::log::warn(kTarget, "log files unavailable", {{"error", opened.error().message()}});
  }
  if (steps.start_apps_entry_refresh) steps.start_apps_entry_refresh(data_dir);
  if (steps.apply_staged_import) config = steps.apply_staged_import(data_dir, std::move(config));

  // The browser's version is known once the host has started it.
  run::Inputs inputs{.command_line = std::move(cmd),
                     .data_dir = data_dir,
                     .webview_dir = webview_dir,
                     .config = std::move(config),
                     .pipe_server = std::move(pipe_server)};
  auto ran = run::run(std::move(inputs), dialogs, steps.run);
  if (ran) return *ran;
  base::log::error(kTarget, "vellum failed", {{"error", ran.error().text}});
  err_line("vellum: " + ran.error().text);
  return 1;
}

}  // namespace

// Compares without regard to ASCII case, and the length test keeps the index in range: WebView2_X
// matches, WEBVIEW2 is one character short. A name that is not valid UTF-8 is left alone.
bool is_webview2_env_var(std::string_view name) {
  constexpr std::string_view kPrefix = "webview2_";
  if (name.size() < kPrefix.size() || !valid_utf8(name)) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

Prelude prepare_process() {
  // A closed standard descriptor would be taken by the next file opened,
  // which would then receive the console's lines.
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) == -1) {
      // open takes the lowest free number, so with the loop going upwards a closed 0 is filled
      // directly and null equals fd; in that case it must stay open and needs no dup2.
      const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  ::signal(SIGPIPE, SIG_IGN);
  window::keep_gdk_off_gl();

  Prelude p;
  // Names are gathered first and removed afterwards, as unsetenv may shift the array being walked.
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    if (is_webview2_env_var(name)) names.emplace_back(name);
  }
  for (const auto& n : names) ::unsetenv(n.c_str());
  p.removed_webview_vars = std::move(names);

  // Only the value 1 counts as a restart, but the variable is removed whatever it holds, so child
  // processes do not inherit it.
  if (const char* r = std::getenv(kRestartedVar.data())) {
    p.restarted = std::strcmp(r, "1") == 0;
    ::unsetenv(kRestartedVar.data());
  }
  return p;
}

ForgetReport forget_report(const std::expected<core::profile::ForgetOutcome, core::CoreError>& result) {
  using Kind = core::profile::ForgetOutcome::Kind;
  // The exit code is 1 when forgetting failed, 0 when done, and 4 when the data was cleared
  // without a revocation. An older copy is tested first, so its revoked flag is not looked at.
  if (!result)
    return {"FORGET error code=" + std::string(core::code_text(result.error().code)), "shell.forget.failed", 1, false};
  if (result->kind == Kind::OlderCopyFiles) return {"FORGET ok older-copy", "shell.forget.older-copy", 0, true};
  if (result->revoked) return {"FORGET ok revoked=true", "shell.forget.done", 0, true};
  return {"FORGET ok revoked=false", "shell.forget.offline", 4, true};
}

int main(const std::vector<std::string>& args, const Prelude& prelude, platform::Dialogs& dialogs, const Steps& steps) {
  for (const auto& name : prelude.removed_webview_vars)
    base::log::info(kTarget, "ignored inherited WebView2 environment variable", {{"name", name}});

  // Tested first because the updater step has its own argument parser and goes through neither the
  // launch check nor the loading of the config.
  if (!args.empty() && args[0] == kApplyUpdate) return updater_branch(args, steps);

  auto parsed = cli::parse_command_line(args);
  if (!parsed) {
    const std::string first = "vellum: " + cli::to_string(parsed.error());
    err_line(first);
    err_line(cli::kUsage);
    startup::show_startup_notice(dialogs, "shell.title", first + "\n" + std::string(cli::kUsage), std::nullopt);
    return 2;
  }
  cli::CommandLine cmd = std::move(*parsed);
  if (!cmd.ignored.empty())
    base::log::info(kTarget, "ignored arguments that are not flags", {{"count", cmd.ignored.size()}});
  if (cmd.version) {
    out_line(kVersionLine);
    return 0;
  }

  // A refused location ends the process with 8 before the data folder is worked out or its config
  // read. The browser check skips this, so it may run from such a place.
  if (!cmd.check_webview2) {
    auto exe = folders::exe_folder();
    if (!exe) return 1;
    if (auto refusal = launchcheck::check(*exe)) {
      base::log::error(kTarget, "started from a zip or a Temp folder",
                       {{"reason", std::string(launchcheck::to_string(*refusal))}});
      const std::string text = texts::shell_text_current("app.shell.extract_first");
      err_line(text);
      startup::show_startup_notice(dialogs, "shell.title", text, cmd.window_rect);
      return 8;
    }
  }
  auto exe = folders::exe_folder();
  if (!exe) return 1;
  const auto data_dir = folders::data_folder(*exe);
  const auto webview_dir = folders::webview_folder(data_dir);
  ShellConfig config = ShellConfig::load(data_dir);
  // Set before either branch, so the dialogs and console lines they produce use the saved
  // language.
  texts::set_shell_language_override(config.lang == Language::Fr   ? texts::LanguageOverride::fr
                                     : config.lang == Language::En ? texts::LanguageOverride::en
                                                                   : texts::LanguageOverride::system);

  if (cmd.forget_profile) return forget_branch(data_dir, dialogs, steps);
  return desktop_branch(std::move(cmd), prelude, data_dir, webview_dir, std::move(config), dialogs, steps);
}

}  // namespace app::entry
