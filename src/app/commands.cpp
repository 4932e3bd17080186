/*
 * Runs the commands a page sends and answers each through its resolver. invoke matches the name,
 * decodes the arguments and either does the work at once, with window work passed to the main
 * thread, or moves arguments and resolver into a coroutine on the state's executor, as for
 * core_call and the bodies given to add_async. core_call decodes a request, lets the hooks
 * dispatch it to the core, and acts on the answer: it takes over a language, hands over an update,
 * exits or restarts. The settings and call flags in AppState are shared by these paths.
 */
#include "app/commands.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fstream>

#include "app/mixer.hpp"
#include "app/scrub/scrub.hpp"
#include "app/single/single.hpp"
#include "app/texts.hpp"
#include "base/log.hpp"
#include "core/api/dispatch.hpp"
#include "core/guild/ops.hpp"
#include "core/error.hpp"
#include "core/update/handoff.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace app::commands {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "Brindle::commands";

// --- argument decoding ---

using Fail = std::string;

// Null stands both for a missing key and for a payload that is no object; a caller that must tell
// them apart checks is_object first.
const json::Value* find_arg(const json::Value& args, std::string_view key) {
  return args.is_object() ? args.find(key) : nullptr;
}

// Copies the value out, so that typed can consume it while the call's arguments stay whole. A
// payload that is no object gets its own message, before any key is looked up.
std::expected<json::Value, Fail> required(const json::Value& args, std::string_view cmd, std::string_view key) {
  if (!args.is_object()) return std::unexpected(bytes_payload_text(cmd, key));
  const json::Value* v = args.find(key);
  if (!v) return std::unexpected(missing_key_text(cmd, key));
  return *v;
}

template <class T>
std::expected<T, Fail> typed(json::Value v, std::string_view cmd, std::string_view key) {
  auto r = json::from_value<T>(std::move(v));
  if (!r) return std::unexpected(invalid_args_text(cmd, key, r.error().description()));
  return std::move(*r);
}

template <class T>
std::expected<T, Fail> arg(const json::Value& args, std::string_view cmd, std::string_view key) {
  auto v = required(args, cmd, key);
  if (!v) return std::unexpected(v.error());
  return typed<T>(std::move(*v), cmd, key);
}

}  // namespace

std::expected<std::string, std::string> text_arg(const json::Value& args, std::string_view cmd, std::string_view key) {
  return arg<std::string>(args, cmd, key);
}

// A missing key and an explicit null both give an empty optional, but a value that does not decode
// as text is still refused, and so is a payload that is no object.
std::expected<std::optional<std::string>, std::string> optional_text_arg(const json::Value& args,
                                                                         std::string_view cmd, std::string_view key) {
  if (!args.is_object()) return std::unexpected(bytes_payload_text(cmd, key));
  const json::Value* v = find_arg(args, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  auto t = typed<std::string>(*v, cmd, key);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

namespace {

json::Value sites_value(const std::vector<std::string>& sites) {
  json::Value a = json::Value::array();
  for (const auto& s : sites) a.push(s);
  return a;
}

void reject_word(shell::Resolver& r, std::string_view word) { r.reject(json::Value(word)); }

std::optional<ArmKind> arm_kind(std::string_view kind) {
  if (kind == "camera") return ArmKind::camera;
  if (kind == "screen") return ArmKind::screen;
  return std::nullopt;
}

enum class Action {
  minimize, toggle_maximize, restore, close, close_confirmed, close_ack, start_drag, system_menu, system_menu_key, state
};
std::optional<Action> action_of(std::string_view a) {
  static constexpr std::pair<std::string_view, Action> names[] = {
      {"minimize", Action::minimize},
      {"toggle_maximize", Action::toggle_maximize},
      {"restore", Action::restore},
      {"close", Action::close},
      {"close_confirmed", Action::close_confirmed},
      {"close_ack", Action::close_ack},
      {"start_drag", Action::start_drag},
      {"system_menu", Action::system_menu},
      {"system_menu_key", Action::system_menu_key},
      {"state", Action::state},
  };
  for (const auto& [n, v] : names)
    if (n == a) return v;
  return std::nullopt;
}

// The value must also lie on the grid of kZoomStep, counted from 0 and not from kMinZoom.
bool valid_zoom(std::int64_t pct) { return pct >= kMinZoom && pct <= kMaxZoom && pct % kZoomStep == 0; }

std::string pascal_code(const core::CoreError& e) { return std::string(core::code_name(e.code)); }

}  // namespace

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}
std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

// Binds the steps of core_call that reach outside this class to the real functions. Each is a
// field of its own, so one can be replaced without the others.
CoreCallHooks CoreCallHooks::standard() {
  CoreCallHooks h;
  h.current_exe = []() -> std::expected<std::filesystem::path, std::error_code> {
    // The error_code form reports a link that cannot be read as a value instead of throwing;
    // core_call turns it into "not_portable".
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec);
    return p;
  };
  // The portable layout: the program file, and `data` beside it.
  h.check_portable = [](const std::filesystem::path& exe, const std::filesystem::path& data_dir) {
    return core::update::updater::check_portable(exe, data_dir);
  };
  h.launch_helper = [](const std::filesystem::path& exe, const std::filesystem::path& portable,
                       const std::filesystem::path& updates, std::string_view version) {
    return core::update::updater::launch_helper(exe, portable, updates, version);
  };
  h.mark_pending = [](const std::filesystem::path& data_dir) { scrub::mark_pending(data_dir); };
  h.dispatch = [](std::shared_ptr<core::Core> core, core::view::CoreRequest req) {
    return core::api::dispatch(std::move(core), std::move(req));
  };
  h.guild_list_text = [](std::shared_ptr<core::Core> core) { return core::guild::list_text(std::move(core)); };
  h.restart = [](shell::WebShell& shell, const std::vector<std::string>& args) { single::restart(shell, args); };
  return h;
}

// Finds the language in the replies that carry the settings: nested under "settings" for
// app.status, at the top for settings.get and settings.set. Other operations, a missing field or
// an unknown word give nothing, and core_call then leaves the interface language as it is. For
// example {"language":"fr"} from settings.get gives Language::Fr, but the same object from
// app.status gives nothing.
std::optional<Language> language_from_core_reply(std::string_view op, const json::Value& reply) {
  const json::Value* holder = nullptr;
  if (op == "app.status") holder = reply.is_object() ? reply.find("settings") : nullptr;
  else if (op == "settings.get" || op == "settings.set") holder = &reply;
  if (!holder || !holder->is_object()) return std::nullopt;
  const json::Value* lang = holder->find("language");
  if (!lang || !lang->is_string()) return std::nullopt;
  const auto& s = lang->as_string();
  if (s == "fr") return Language::Fr;
  if (s == "en") return Language::En;
  if (s == "system") return Language::System;
  return std::nullopt;
}

// Calls set_leaving at once, before the wait, and returns without blocking. The clock is copied
// into the coroutine, so state need not outlive the call; shell is held by reference and must
// still be there when the delay ends.
void exit_after(shell::WebShell& shell, const AppState& state, std::chrono::milliseconds delay) {
  set_leaving();
  asio::co_spawn(
      state.executor,
      [&shell, clock = state.clock, delay]() -> asio::awaitable<void> {
        co_await clock->sleep_for(delay);
        shell.exit(0);
      },
      asio::detached);
}

void restart_after(shell::WebShell& shell, const AppState& state, std::vector<std::string> args,
                   std::function<void(shell::WebShell&, const std::vector<std::string>&)> restart) {
  set_leaving();
  // An empty function is replaced here, before it is moved into the coroutine, where calling it
  // would throw.
  if (!restart) restart = [](shell::WebShell& s, const std::vector<std::string>& a) { single::restart(s, a); };
  asio::co_spawn(
      state.executor,
      [&shell, clock = state.clock, args = std::move(args), restart = std::move(restart)]() -> asio::awaitable<void> {
        co_await clock->sleep_for(kRestartDelay);
        restart(shell, args);
      },
      asio::detached);
}

Commands::Commands(shell::WebShell& shell, std::shared_ptr<AppState> state, CoreCallHooks hooks)
    : shell_(shell), state_(std::move(state)), hooks_(std::move(hooks)) {}

shell::InvokeHandler Commands::handler() {
  return [this](shell::IpcCall& call) { return invoke(call); };
}

// A second body under the same name replaces the first. invoke looks here last, so a name it
// handles itself cannot be taken over.
void Commands::add_async(std::string_view name, AsyncBody body) { async_[std::string(name)] = std::move(body); }

namespace {
// Runs a command's task on the runtime; a task that throws answers the page
// through its resolver, which goes with it.
template <class Task>
void spawn_task(const asio::any_io_executor& ex, Task task) {
  asio::co_spawn(
      ex,
      [task = std::move(task)]() mutable -> asio::awaitable<void> {
        try {
          co_await task();
        } catch (const std::exception& e) {
          base::log::error(kTarget, "command task failed", {{"error", e.what()}});
        }
      },
      asio::detached);
}
}  // namespace

// Describes the window for the page. With w null, or where the window cannot tell, focused,
// maximized and minimized read false; the other fields do not need a window.
json::Value Commands::window_state(shell::Window* w) const {
  json::Value s = json::Value::object();
  const auto& flags = *state_->call_flags;
  s.set("call_active", flags.call_active.load());
  s.set("close_ask", flags.close_ask.load());
  s.set("focused", w && w->active().value_or(false));
  s.set("maximized", w && w->maximized().value_or(false));
  s.set("minimized", w && w->minimized().value_or(false));
  // The window keeps the desktop's own title bar (drag and system menu are its).
  s.set("system_caption", true);
  s.set("webview", state_->webview_report());
  s.set("zoom", state_->read_settings([](const ShellConfig& c) { return c.zoom; }));
  return s;
}

// Neither of these waits for the main thread in invoke: app_info reads state, core_call only
// starts a task. A command that joins them must be able to run on another thread.
bool Commands::runs_off_main(std::string_view command) { return command == "core_call" || command == "app_info"; }

// True means the name was known, also when the command was refused; false is left for a name found
// neither here nor in async_. Cases that refuse use the comma operator: the resolver is answered
// first, then true is returned.
bool Commands::invoke(shell::IpcCall& call) {
  const std::string_view cmd = call.command;
  auto& r = call.resolver;
  const json::Value& args = call.args;
  AppState& st = *state_;

  // Each case: decode in table order, refuse at the first failure, run.
  if (cmd == "app_info") {
    json::Value info = json::Value::object();
    info.set("version", st.version);
    info.set("test_hooks", st.test_hooks);
    info.set("e2ee", st.e2ee);
    info.set("relay_port", st.relay_port);
    info.set("webview2_version", st.webview2_version);
    info.set("ui_language", st.ui_language);
    info.set("webview_muted", st.webview_muted->load());
    r.resolve(info);
    return true;
  }
  if (cmd == "set_zoom") {
    auto pct = arg<std::int64_t>(args, cmd, "pct");
    if (!pct) return r.reject(json::Value(pct.error())), true;
    if (!valid_zoom(*pct)) return reject_word(r, "bad_zoom"), true;
    std::optional<std::string_view> refusal;
    std::string error;
    // The lambda captures locals by reference, which holds because the call waits for it to
    // finish. It only notes the refusal; the log line and the answer follow after the wait.
    shell_.call_on_main_and_wait([&] {
      shell::Window* w = shell_.window(shell::kMainWindow);
      if (!w) {
        refusal = "no_window";
        return;
      }
      // Percent to factor: 150 becomes 1.5.
      if (auto z = w->set_zoom(static_cast<double>(*pct) / 100.0); !z) {
        refusal = "zoom_failed";
        error = shell::to_string(z.error());
      }
    });
    if (refusal) {
      if (*refusal == "zoom_failed") base::log::warn(kTarget, "set_zoom failed", {{"error", error}});
      return reject_word(r, *refusal), true;
    }
    base::log::info(kTarget, "app zoom", {{"zoom", *pct}});
    // Reached only once the window has taken the zoom, so a failed zoom is not stored. The
    // lambda's return value says whether anything changed.
    st.change_settings([&](ShellConfig& c) {
      if (c.zoom == *pct) return false;
      c.zoom = static_cast<std::uint16_t>(*pct);
      return true;
    });
    r.resolve(json::Value(*pct));
    return true;
  }
  if (cmd == "window_control") {
    auto word = arg<std::string>(args, cmd, "action");
    if (!word) return r.reject(json::Value(word.error())), true;
    const auto action = action_of(*word);
    if (!action) return reject_word(r, "bad_action"), true;
    std::optional<std::string_view> refusal;
    std::string error;
    json::Value answer;
    shell_.call_on_main_and_wait([&] {
      shell::Window* w = shell_.window(shell::kMainWindow);
      if (!w) {
        refusal = "no_window";
        return;
      }
      shell::ShellResult done;
      switch (*action) {
        case Action::minimize: done = w->minimize(); break;
        // This case and the next first ask for the present state; a window that cannot tell counts
        // as not maximized, or not minimized, so restore then falls back to unmaximize.
        case Action::toggle_maximize: done = w->maximized().value_or(false) ? w->unmaximize() : w->maximize(); break;
        case Action::restore: done = w->minimized().value_or(false) ? w->unminimize() : w->unmaximize(); break;
        case Action::close: done = w->close(); break;
        case Action::close_confirmed:
          base::log::info(kTarget, "close confirmed during a call");
          // Stored before destroy, so that whatever runs while the window goes already finds the
          // flag set.
          state_->call_flags->close_confirmed.store(true);
          done = w->destroy();
          break;
        case Action::close_ack: state_->call_flags->close_acknowledged.store(true); break;
        // The desktop's title bar moves the window and opens its menu.
        case Action::start_drag:
        case Action::system_menu:
        case Action::system_menu_key:
        case Action::state: break;
      }
      if (!done) {
        refusal = "window_failed";
        error = shell::to_string(done.error());
        return;
      }
      answer = window_state(w);
    });
    if (refusal) {
      if (*refusal == "window_failed")
        base::log::warn(kTarget, "window_control failed", {{"error", error}, {"action", *word}});
      return reject_word(r, *refusal), true;
    }
    r.resolve(answer);
    return true;
  }
  if (cmd == "trusted_sites_list") {
    r.resolve(sites_value(st.read_settings([](const ShellConfig& c) { return c.trusted_sites; })));
    return true;
  }
  if (cmd == "trusted_sites_clear") {
    std::size_t removed = 0;
    st.change_settings([&](ShellConfig& c) {
      // The count is taken before clear, as it decides both the log line and whether the settings
      // changed.
      removed = c.trusted_sites.size();
      c.trusted_sites.clear();
      return removed > 0;
    });
    base::log::info(kTarget, "trusted sites cleared", {{"removed", removed}});
    r.resolve(sites_value(st.read_settings([](const ShellConfig& c) { return c.trusted_sites; })));
    return true;
  }
  if (cmd == "trusted_sites_remove") {
    auto host = arg<std::string>(args, cmd, "host");
    if (!host) return r.reject(json::Value(host.error())), true;
    if (!is_site_key(*host)) return reject_word(r, "bad_host"), true;
    bool removed = false;
    st.change_settings([&](ShellConfig& c) {
      const auto before = c.trusted_sites.size();
      c.remove_trusted_site(*host);
      // Assigns and returns in one step: false when the host was not in the list, and the page
      // still gets the list, not an error.
      return removed = c.trusted_sites.size() < before;
    });
    base::log::info(kTarget, "trusted site removed", {{"removed", removed}});
    r.resolve(sites_value(st.read_settings([](const ShellConfig& c) { return c.trusted_sites; })));
    return true;
  }
  if (cmd == "flash_window") {
    std::optional<bool> flashed;
    shell_.call_on_main_and_wait([&] {
      shell::Window* w = shell_.window(shell::kMainWindow);
      if (!w) return;
      // A window that is already active needs no hint. Without a window flashed stays empty and
      // the page gets false, not a refusal.
      flashed = !w->active().value_or(false);
      base::log::info(kTarget, "flash_window", {{"flashed", *flashed}});
      // The hint goes when the window becomes active.
      if (*flashed) (void)w->set_urgent(true);
    });
    r.resolve(json::Value(flashed.value_or(false)));
    return true;
  }
  if (cmd == "deep_link_take") {
    auto link = st.take_pending_link();
    base::log::info(kTarget, "deep_link_take", {{"has_link", link.has_value()}});
    r.resolve(link ? json::Value(*link) : json::Value());
    return true;
  }
  if (cmd == "set_call_active") {
    auto active = arg<bool>(args, cmd, "active");
    if (!active) return r.reject(json::Value(active.error())), true;
    base::log::info(kTarget, "call state", {{"active", *active}});
    // core_call reads this flag to hold back update.download and update.install.
    st.call_flags->call_active.store(*active);
    if (*active) mixer::request_rescan("call");
    r.resolve(json::Value());
    return true;
  }
  if (cmd == "video_arm_capture") {
    auto kind = arg<std::string>(args, cmd, "kind");
    if (!kind) return r.reject(json::Value(kind.error())), true;
    const auto k = arm_kind(*kind);
    if (!k) return reject_word(r, "bad_kind"), true;
    base::log::info(kTarget, "capture armed", {{"kind", *kind}});
    st.capture_arms->arm(*k);
    if (permissions_) permissions_->armed(*k);
    mixer::request_rescan("capture");
    r.resolve(json::Value());
    return true;
  }
  if (cmd == "voice_session") {
    mixer::request_rescan("voice");
    json::Value v = json::Value::object();
    v.set("kind", "unconfigured");
    r.resolve(v);
    return true;
  }
  if (cmd == "core_call") {
    // args and r refer into call, which is emptied here, so neither may be used after this. The
    // task captures this, so the object must outlive it.
    spawn_task(st.executor, [this, args = std::move(call.args), resolver = std::move(call.resolver)]() mutable {
      return core_call(std::move(args), std::move(resolver));
    });
    return true;
  }
  if (auto it = async_.find(cmd); it != async_.end()) {
    // The body is copied, so replacing the entry in async_ does not disturb a running task.
    spawn_task(st.executor, [body = it->second, args = std::move(call.args), resolver = std::move(call.resolver)]() mutable {
      return body(std::move(args), std::move(resolver));
    });
    return true;
  }
  return false;
}

asio::awaitable<void> Commands::core_call(json::Value args, shell::Resolver resolver) {
  constexpr std::string_view cmd = "core_call";
  if (!args.is_object() || !args.find("req")) {
    resolver.reject(json::Value(args.is_object() ? missing_key_text(cmd, "req") : bytes_payload_text(cmd, "req")));
    co_return;
  }
  // Taken, not copied: the decoding wipes a password it reads.
  auto decoded = core::view::CoreRequest::deserialize(std::move(*args.find("req")));
  if (!decoded) {
    resolver.reject(json::Value(invalid_args_text(cmd, "req", decoded.error().description())));
    co_return;
  }
  core::view::CoreRequest request = std::move(*decoded);
  // Copied out now, because the request is moved into dispatch while the name is still needed for
  // the log and the follow-up.
  const std::string op(request.op_name());
  enum class After { none, exit_after_forget, restart_after_new };
  const After after = op == "profile.forget" ? After::exit_after_forget
                      : op == "profile.new"  ? After::restart_after_new
                                             : After::none;
  const auto start = std::chrono::steady_clock::now();
  AppState& st = *state_;

  // This answer goes to the page as ready text, bypassing dispatch and the follow-up steps below.
  // With the hook empty, the operation takes the normal way.
  if (op == "guild.list" && hooks_.guild_list_text) {
    // The largest answer there is: written as text straight from the states.
    const std::string text = co_await hooks_.guild_list_text(st.core);
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    base::log::info(kTarget, "core_call ok", {{"op", op}, {"ms", ms}});
    resolver.resolve_json(text);
    co_return;
  }
  // Two layers: an empty optional means nothing has answered yet, and a reply set by the checks
  // below keeps the request from reaching dispatch.
  std::optional<core::api::Answer> reply;
  std::optional<std::filesystem::path> exe, portable;
  if (op == "update.download") {
    if (st.call_flags->call_active.load()) reply = update_failure_value("in_call");
  } else if (op == "update.install") {
    // Order matters for the answer: an unreadable program path gives "not_portable" even during a
    // call, and the layout is tested last.
    auto found = hooks_.current_exe();
    if (!found) {
      reply = update_failure_value("not_portable");
    } else if (st.call_flags->call_active.load()) {
      reply = update_failure_value("in_call");
    } else {
      exe = *found;
      portable = hooks_.check_portable(*exe, st.data_dir);
      if (!portable) reply = update_failure_value("not_portable");
    }
  }
  if (!reply) {
    reply = co_await hooks_.dispatch(st.core, std::move(request));
    if (op == "update.install" && *reply && (*reply)->is_object()) {
      const json::Value* state = (*reply)->find("state");
      if (state && state->is_string() && state->as_string() == "ok") {
        // exe and portable are both set here: for update.install, dispatch runs only when the
        // checks above left no reply, which needs both.
        auto handed = hooks_.launch_helper(*exe, *portable, st.data_dir / "updates", st.version);
        if (!handed) {
          base::log::warn(kTarget, "update hand-over failed", {{"error", handed.error()}});
          reply = update_failure_value("handover");
        } else {
          base::log::info(kTarget, "update handed over to the updater step: exiting");
          exit_after(shell_, st, kExitAfterUpdate);
        }
      }
    }
  }

  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // Here *reply is the result inside the optional, so false means it holds an error. Returning now
  // skips the follow-up, so a failed profile.forget or profile.new neither exits nor restarts.
  if (!*reply) {
    const auto& e = reply->error();
    base::log::info(kTarget, "core_call error",
                    {{"op", op}, {"ms", ms}, {"code", pascal_code(e)},
                     {"server", e.server ? std::string(net::as_str(*e.server)) : std::string("-")}});
    resolver.reject_json(json::to_json(e));
    co_return;
  }
  base::log::info(kTarget, "core_call ok", {{"op", op}, {"ms", ms}});
  if (auto lang = language_from_core_reply(op, **reply)) st.set_ui_language(*lang);
  if (after == After::exit_after_forget) {
    base::log::info(kTarget, "profile forgotten: exiting");
    // Marked before the exit is scheduled, so the mark does not depend on how the shutdown goes.
    hooks_.mark_pending(st.data_dir);
    exit_after(shell_, st, kExitAfterForget);
  } else if (after == After::restart_after_new) {
    base::log::info(kTarget, "new profile: restarting");
    restart_after(shell_, st, st.restart_args, hooks_.restart);
  }
  resolver.resolve(**reply);
}

}  // namespace app::commands
