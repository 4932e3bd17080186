#include "app/run.hpp"

#include "app/clipboard.hpp"
#include "app/context/assets.hpp"
#include "app/commands.hpp"
#include "app/context/context.hpp"
#include "app/events.hpp"
#include "app/savedialog.hpp"
#include "app/state.hpp"
#include "app/shell/host.hpp"
#include "app/single/single.hpp"
#include "app/startup.hpp"
#include "app/texts.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/profile/folders.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <system_error>

namespace app::run {

namespace {

constexpr std::string_view kTarget = "Brindle";

std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

std::expected<void, std::string> ensure_tls_provider() {
  // OpenSSL is the process's only TLS provider; its start-up runs once and
  // says whether the library can serve.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
    return std::unexpected(std::string("no process-wide TLS provider is installed"));
  return {};
}

std::expected<void, std::string> setup(const SetupSteps& steps, const std::shared_ptr<void>& pipe_server,
                                       std::shared_ptr<core::events::Receiver> events, shell::WebShell& shell) {
  if (steps.start_relay_accept_loop) steps.start_relay_accept_loop();
  if (steps.create_main_window)
    if (auto made = steps.create_main_window(shell); !made) return made;
  // The worker belongs to the process, not to one run of the setup.
  static std::atomic<bool> mixer_started{false};
  if (steps.start_mixer_worker && !mixer_started.exchange(true)) steps.start_mixer_worker();
  if (pipe_server && steps.start_pipe_server) steps.start_pipe_server(pipe_server, shell);
  if (steps.start_event_forwarder) steps.start_event_forwarder(std::move(events), shell);
  return {};
}

core::view::AppInfo app_info(std::string webview_version, std::uint16_t relay_port, std::string ui_language) {
  core::view::AppInfo info;
  info.version = std::string(kVersion);
  info.test_hooks = false;
  info.e2ee = true;
  info.relay_port = relay_port;
  info.webview2_version = std::move(webview_version);
  info.ui_language = std::move(ui_language);
  info.webview_muted = false;
  return info;
}

shell::InvokeHandler DeferredDispatch::handler() {
  return [this](shell::IpcCall& call) {
    std::unique_lock lock(mu_);
    if (!dispatcher_) {
      waiting_.push_back(std::move(call));
      return true;
    }
    auto dispatcher = dispatcher_;
    lock.unlock();
    return dispatcher(call);
  };
}

void DeferredDispatch::set(shell::InvokeHandler dispatcher) {
  std::vector<shell::IpcCall> waiting;
  {
    std::lock_guard lock(mu_);
    dispatcher_ = dispatcher;
    waiting.swap(waiting_);
  }
  for (auto& call : waiting)
    if (!dispatcher(call)) {
      json::Value why("Command " + call.command + " not found");
      call.resolver.reject(why);
    }
}

std::expected<int, RunError> run(Inputs in, platform::Dialogs& dialogs, const RunSteps& steps) {
  const auto& rect = in.command_line.window_rect;
  if (auto tls = ensure_tls_provider(); !tls) return std::unexpected(RunError{tls.error()});

  std::error_code ec;
  std::filesystem::create_directories(in.webview_dir, ec);
  if (ec) return std::unexpected(RunError{in.webview_dir.string() + ": " + ec.message()});

  std::uint16_t relay_port = 0;
  if (steps.bind_relay) {
    auto port = steps.bind_relay();
    if (!port) return std::unexpected(RunError{port.error()});
    relay_port = *port;
  }

  auto config = core::core_config(core::profile::active_profile_dir(in.data_dir), std::string(kVersion));
  // Called from the core's blocking pool; the dialog itself runs on the main thread.
  config.save_dialog = savedialog::picker(dialogs);
  // No home instance is built into this program, so there is none to log.

  // The runtime before the core: the core's tasks run on it and go first.
  base::Runtime runtime;
  std::promise<std::expected<core::CorePtr, core::CoreError>> opened;
  auto opening = opened.get_future();
  boost::asio::post(runtime.executor(), [&] { opened.set_value(core::Core::open(std::move(config))); });
  auto core = opening.get();
  if (!core) return startup::report_core_open_failure(dialogs, core.error(), rect);

  startup::spawn_url_scheme_registration(rect.has_value(), steps.register_url_scheme);

  std::function<std::expected<context::Context, context::ContextError>()> builder = [] {
    return context::build_context(context::embedded_asset_data(), commands::kCommandNames);
  };
  context::Context context = build_context_on_big_stack(builder);
  context.config.csp = context::csp_with_relay(relay_port);

  const std::vector<std::string> browser_args = steps.browser_args ? steps.browser_args() : std::vector<std::string>{};
  const std::string ui_language = texts::windows_ui_language();
  auto events = std::make_shared<core::events::Receiver>((*core)->bus.subscribe());

  auto deferred = std::make_shared<DeferredDispatch>();
  auto browser = shell::find_browser(false);
  if (!browser) {
    startup::show_webview_missing(dialogs, {startup::WebViewStatus::Kind::NotFound, browser.error().detail}, rect);
    return 3;
  }
  shell::HostOptions options{
      .browser = *browser,
      .user_data_dir = in.webview_dir / "EBWebView",
      .browser_args = browser_args,
      .csp = context.config.csp,
      .headless = false,
      .output_log = std::nullopt,
      .test_hooks = false,
      .allowed = {},
      .on_external_link = {},
      .on_window_event = {},
      .hold_close = {},
  };
  auto host = shell::Host::start(runtime, context, deferred->handler(), options);
  if (!host) {
    if (host.error().kind == shell::HostError::Kind::unusable) {
      startup::show_webview_missing(dialogs, startup::status_of_version(host.error().detail), rect);
      return 3;
    }
    return std::unexpected(RunError{shell::to_string(host.error())});
  }
  // The browser's own version, as it answered when the host started it.
  const std::string webview_version = startup::status_of_version((*host)->browser_version()).text;

  auto state = std::make_shared<AppState>();
  state->version = std::string(kVersion);
  state->webview2_version = webview_version;
  state->ui_language = ui_language;
  state->relay_port = relay_port;
  state->test_hooks = false;
  state->e2ee = true;
  state->data_dir = in.data_dir;
  state->restart_args = cli::restart_args(rect);
  state->core = *core;
  state->executor = runtime.executor();
  state->set_pending_link(in.command_line.link);
  state->set_shell_config(in.config);
  commands::Commands dispatcher(**host, state);
  dispatcher.add_async("clipboard_read_text", [&shell = **host](json::Value, shell::Resolver r) {
    return clipboard::read_text_command(shell, std::move(r));
  });
  deferred->set(dispatcher.handler());

  base::log::info(kTarget, "starting",
                  {{"version", std::string(kVersion)},
                   {"test_hooks", false},
                   {"webview2", webview_version},
                   {"relay_port", relay_port},
                   {"data_dir", in.data_dir.string()},
                   {"ui_language", ui_language},
                   {"deny_mic", false}});
  base::log::info(kTarget, "webview2 browser args", {{"args", join_args(browser_args)}});

  SetupSteps setup_steps = steps.setup;
  if (!setup_steps.start_event_forwarder)
    setup_steps.start_event_forwarder = [&runtime](std::shared_ptr<core::events::Receiver> rx, shell::WebShell& s) {
      boost::asio::co_spawn(runtime.executor(), events::forward_core_events(s, std::move(*rx)), boost::asio::detached);
    };
  if (!setup_steps.start_pipe_server)
    setup_steps.start_pipe_server = [&runtime, state](std::shared_ptr<void> server, shell::WebShell& s) {
      boost::asio::co_spawn(runtime.executor(),
                            single::pipe_server(std::static_pointer_cast<single::PipeServer>(server), s, state),
                            boost::asio::detached);
    };
  if (auto ready = setup(setup_steps, in.pipe_server, std::move(events), **host); !ready)
    return std::unexpected(RunError{ready.error()});
  const int code = (*host)->run();
  // A start handed over from now on would reach no window, and none may
  // reach the host as it goes.
  set_leaving();
  single::stop_deliveries();
  host->reset();
  return code;
}

}  // namespace app::run
