#pragma once
// The page commands: the 18 names (the one list the permission gate reads
// too), the decoding of their arguments, and the commands of the window and
// the shell, core_call and its after-actions.
#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/shell/web_shell.hpp"
#include "app/state.hpp"
#include "core/view/request.hpp"
#include "core/error.hpp"
#include "json/tree.hpp"

namespace app::commands {

inline constexpr std::array<std::string_view, 18> kCommandNames = {
    "app_info",          "check_instance",     "clipboard_read_text", "core_call",          "deep_link_take",
    "flash_window",      "import_old_folder",  "open_camera_settings", "open_external",     "open_mic_settings",
    "set_call_active",   "set_zoom",           "trusted_sites_clear", "trusted_sites_list", "trusted_sites_remove",
    "video_arm_capture", "voice_session",      "window_control"};

// The update hand-over is ended this long after the updater step started,
// a forgotten profile this long after its answer, and a restart waits this
// long: the page's answer reaches it first.
inline constexpr auto kExitAfterUpdate = std::chrono::milliseconds(1500);
inline constexpr auto kExitAfterForget = std::chrono::milliseconds(2500);
inline constexpr auto kRestartDelay = std::chrono::milliseconds(400);

// What core_call needs of the update and scrub rooms.
struct CoreCallHooks {
  // The portable folder when the executable and the data folder make the
  // portable layout (the program file in it, `data` beside it).
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& exe,
                                                     const std::filesystem::path& data_dir)>
      check_portable;
  // Hands the staged update to the updater step.
  std::function<std::expected<void, std::string>(const std::filesystem::path& exe,
                                                 const std::filesystem::path& portable,
                                                 const std::filesystem::path& updates, std::string_view version)>
      launch_helper;
  // Leaves the marker for the scrub the next start performs.
  std::function<void(const std::filesystem::path& data_dir)> mark_pending;
  // The running executable.
  std::function<std::expected<std::filesystem::path, std::error_code>()> current_exe;
  // The core's dispatcher (api::dispatch by default).
  std::function<boost::asio::awaitable<std::expected<json::Value, core::CoreError>>(std::shared_ptr<core::Core>,
                                                                                   core::view::CoreRequest)>
      dispatch;
  // guild.list's answer as text (core::guild::list_text by default; none:
  // through the dispatcher).
  std::function<boost::asio::awaitable<std::string>(std::shared_ptr<core::Core>)> guild_list_text;
  // Starts the program again (single::restart by default).
  std::function<void(shell::WebShell&, const std::vector<std::string>&)> restart;

  static CoreCallHooks standard();
};

// An asynchronous command's body, added by the room that owns it.
using AsyncBody = std::function<boost::asio::awaitable<void>(json::Value args, shell::Resolver resolver)>;

class Commands {
 public:
  Commands(shell::WebShell& shell, std::shared_ptr<AppState> state, CoreCallHooks hooks = CoreCallHooks::standard());

  // The dispatcher: false for a name it does not run (the host answers
  // "Command X not found").
  bool invoke(shell::IpcCall& call);
  // The commands invoke() may run on any thread (they only read what is set
  // before the pages open, or start a task): the host dispatches them
  // without the hop to the main thread.
  static bool runs_off_main(std::string_view command);
  shell::InvokeHandler handler();

  // A command of the table whose body lives elsewhere (import_old_folder,
  // open_external, ...). Set before the first call.
  void add_async(std::string_view name, AsyncBody body);
  // Told of each arm, to grant the camera ahead of its request.
  void set_permission_policy(std::shared_ptr<PermissionPolicy> p) { permissions_ = std::move(p); }

  // core_call's body, for those that run it themselves.
  boost::asio::awaitable<void> core_call(json::Value args, shell::Resolver resolver);

 private:
  json::Value window_state(shell::Window* w) const;

  shell::WebShell& shell_;
  std::shared_ptr<AppState> state_;
  CoreCallHooks hooks_;
  std::shared_ptr<PermissionPolicy> permissions_;
  std::map<std::string, AsyncBody, std::less<>> async_;
};

// The language a successful reply announces: app.status's settings.language,
// settings.get's and settings.set's language.
std::optional<Language> language_from_core_reply(std::string_view op, const json::Value& reply);

// Ends the run with 0 after the delay, on the state's clock and executor.
void exit_after(shell::WebShell& shell, const AppState& state, std::chrono::milliseconds delay);
// Restarts with these arguments after 0.4 s.
void restart_after(shell::WebShell& shell, const AppState& state, std::vector<std::string> args,
                   std::function<void(shell::WebShell&, const std::vector<std::string>&)> restart = {});

// The arguments of the commands that live elsewhere, decoded as the table's
// are: a text, and an optional text (absent or null give none).
std::expected<std::string, std::string> text_arg(const json::Value& args, std::string_view cmd, std::string_view key);
std::expected<std::optional<std::string>, std::string> optional_text_arg(const json::Value& args,
                                                                         std::string_view cmd, std::string_view key);

// The argument-decoding refusals.
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
std::string bytes_payload_text(std::string_view command, std::string_view key);

}  // namespace app::commands
