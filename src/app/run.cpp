#include "app/run.hpp"

#include "app/clipboard.hpp"
#include "app/context/assets.hpp"
#include "app/commands.hpp"
#include "app/context/context.hpp"
#include "app/events.hpp"
#include "app/importold/importold.hpp"
#include "app/instance.hpp"
#include "app/links.hpp"
#include "app/relayhost/relayhost.hpp"
#include "app/savedialog.hpp"
#include "app/state.hpp"
#include "app/shell/host.hpp"
#include "app/single/single.hpp"
#include "app/startup.hpp"
#include "app/texts.hpp"
#include "app/vmedia/vmedia.hpp"
#include "app/window/main_window.hpp"
#include "app/window/settings.hpp"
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
    // A call from another thread while the waiting ones run goes behind them.
    if (!dispatcher_ || draining_) {
      waiting_.push_back(std::move(call));
      return true;
    }
    auto dispatcher = dispatcher_;
    lock.unlock();
    return dispatcher(call);
  };
}

void DeferredDispatch::set(shell::InvokeHandler dispatcher) {
  std::unique_lock lock(mu_);
  dispatcher_ = dispatcher;
  draining_ = true;
  while (!waiting_.empty()) {
    std::vector<shell::IpcCall> waiting;
    waiting.swap(waiting_);
    lock.unlock();
    for (auto& call : waiting)
      if (!dispatcher(call)) {
        json::Value why("Command " + call.command + " not found");
        call.resolver.reject(why);
      }
    lock.lock();
  }
  draining_ = false;
}

std::expected<int, RunError> run(Inputs in, platform::Dialogs& dialogs, const RunSteps& steps) {
  const auto& rect = in.command_line.window_rect;
  if (auto tls = ensure_tls_provider(); !tls) return std::unexpected(RunError{tls.error()});

  std::error_code ec;
  std::filesystem::create_directories(in.webview_dir, ec);
  if (ec) return std::unexpected(RunError{in.webview_dir.string() + ": " + ec.message()});

  // The runtime before the relay and the core: their tasks run on it and go first.
  base::Runtime runtime;

  // The relay is bound before the core opens: the core registers its sessions on it.
  std::optional<relayhost::ShellRelay> relay;
  std::uint16_t relay_port = 0;
  if (steps.bind_relay) {
    auto port = steps.bind_relay();
    if (!port) return std::unexpected(RunError{port.error()});
    relay_port = *port;
  } else {
    auto bound = relayhost::bind(runtime.executor(), *origins::allowed_origins());
    if (!bound) return std::unexpected(RunError{bound.error()});
    relay = std::move(*bound);
    relay_port = relay->relay->port();
  }

  auto config = core::core_config(core::profile::active_profile_dir(in.data_dir), std::string(kVersion));
  // Called from the core's blocking pool; the dialog itself runs on the main thread.
  config.save_dialog = savedialog::picker(dialogs);
  if (relay) config.relay = relay->relay;
  // No home instance is built into this program, so there is none to log.

  std::promise<std::expected<core::CorePtr, core::CoreError>> opened;
  auto opening = opened.get_future();
  boost::asio::post(runtime.executor(), [&] { opened.set_value(core::Core::open(std::move(config))); });
  // While the core opens (its store, the system's certificates): the display
  // and the pages' context, which need nothing of it. The browser starts
  // once the core is in, sooner by what ran meanwhile.
  window::open_display();
  std::function<std::expected<context::Context, context::ContextError>()> builder = [] {
    return context::build_context(context::embedded_asset_data(), commands::kCommandNames);
  };
  context::Context context = build_context_on_big_stack(builder);
  context.config.csp = context::csp_with_relay(relay_port);
  auto core = opening.get();
  if (!core) return startup::report_core_open_failure(dialogs, core.error(), rect);

  startup::spawn_url_scheme_registration(rect.has_value(), steps.register_url_scheme);

  const std::string browser_args = window::webview_browser_args();
  const std::string ui_language = texts::windows_ui_language();
  auto events = std::make_shared<core::events::Receiver>((*core)->bus.subscribe());

  auto deferred = std::make_shared<DeferredDispatch>();
  auto browser = shell::find_browser(false);
  if (!browser) {
    startup::show_webview_missing(dialogs, {startup::WebViewStatus::Kind::NotFound, browser.error().detail}, rect);
    return 3;
  }
  auto state = std::make_shared<AppState>();
  state->version = std::string(kVersion);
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
  state->instance_target = std::make_shared<instance::InstanceTarget>();

  // Outlives the run: a launch on the blocking pool may still be finishing.
  static platform::XdgLauncher launcher;
  const links::LinkServices link_services{.state = state, .dialogs = &dialogs, .launcher = &launcher, .dispatch = {}};
  // Links a page opened in a new window: the external-link confirm, as a
  // task of its own.
  std::function<void(std::string)> external_link;
  if (steps.open_external_link) {
    external_link = [open = steps.open_external_link, state](std::string link) { open(*state, std::move(link)); };
  } else {
    external_link = [link_services](std::string link) { links::open_from_new_window(link_services, std::move(link)); };
  }
  auto media = (*core)->media;
  // The commands answer from the moment the pages open: they ask app_info as
  // they start, and their first screen waits on that answer.
  std::unique_ptr<commands::Commands> dispatcher;
  auto install_commands = [&](shell::Host& host, const std::shared_ptr<PermissionPolicy>& permissions) {
    // The browser's own version, as it answered when the host started it.
    state->webview2_version = startup::status_of_version(host.browser_version()).text;
    dispatcher = std::make_unique<commands::Commands>(host, state);
    dispatcher->set_permission_policy(permissions);
    dispatcher->add_async("import_old_folder", importold::command(importold::CommandDeps::standard(host, state, dialogs)));
    dispatcher->add_async("clipboard_read_text", [&shell = host](json::Value, shell::Resolver r) {
      return clipboard::read_text_command(shell, std::move(r));
    });
    dispatcher->add_async("check_instance", [target = state->instance_target](json::Value, shell::Resolver r) {
      return instance::check_instance_command(target, std::move(r));
    });
    links::add_commands(*dispatcher, link_services);
    deferred->set(dispatcher->handler());
  };
  window::MainWindowSpec spec{
      .browser = *browser,
      .webview_data_dir = in.webview_dir,
      .browser_args = browser_args,
      .allowed = origins::allowed_origins(),
      .state = state,
      .mute = false,
      .saved_placement = in.config.window,
      .window_rect = rect ? std::optional<PlacementRect>(PlacementRect{rect->x, rect->y, rect->w, rect->h}) : std::nullopt,
      .zoom = in.config.zoom,
      .focus_on_show = !rect.has_value(),
      .wait_for_load = false,
      .csp = context.config.csp,
      .headless = false,
      .output_log = std::nullopt,
      .test_hooks = false,
      .test_switches = {},
      .test_monitors = std::nullopt,
      .on_external_link = std::move(external_link),
      .vmedia = [media](std::string_view method, std::string_view path) {
        return vmedia::respond(method, path, [&media](core::media::MediaKind kind, std::string_view sha) {
          return media ? media->get(kind, sha) : std::nullopt;
        });
      },
      .off_main = commands::Commands::runs_off_main,
      .before_open = install_commands,
  };
  auto main_window = window::setup_main(runtime, context, deferred->handler(), std::move(spec));
  if (!main_window) {
    if (main_window.error().host && main_window.error().host->kind == shell::HostError::Kind::unusable) {
      startup::show_webview_missing(dialogs, startup::status_of_version(main_window.error().host->detail), rect);
      return 3;
    }
    return std::unexpected(RunError{"Failed to setup app: " + main_window.error().text});
  }
  auto& host = main_window->host;
  const std::string webview_version = state->webview2_version;

  base::log::info(kTarget, "starting",
                  {{"version", std::string(kVersion)},
                   {"test_hooks", false},
                   {"webview2", webview_version},
                   {"relay_port", relay_port},
                   {"data_dir", in.data_dir.string()},
                   {"ui_language", ui_language},
                   {"deny_mic", false}});
  base::log::info(kTarget, "webview2 browser args", {{"args", browser_args}});

  SetupSteps setup_steps = steps.setup;
  if (!setup_steps.start_relay_accept_loop && relay)
    setup_steps.start_relay_accept_loop = [&relay] { relayhost::start_accept_loop(*relay); };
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
  if (auto ready = setup(setup_steps, in.pipe_server, std::move(events), *host); !ready)
    return std::unexpected(RunError{ready.error()});
  const int code = host->run();
  // A start handed over from now on would reach no window, and none may
  // reach the host as it goes.
  set_leaving();
  single::stop_deliveries();
  main_window->listener.reset();
  main_window->permissions.reset();
  host.reset();
  dispatcher.reset();
  return code;
}

}  // namespace app::run
