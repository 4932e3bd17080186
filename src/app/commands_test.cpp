/*
 * Runs the page commands end to end against a fake shell and window and compares each answer as
 * JSON text. A `Rig` ties together a temporary data folder, the state, the shell and `Commands`;
 * its `call` passes through the permission gate, then the handler, then the command's body, and
 * blocks until the answer is there. Side effects are read from the requests the fake window
 * records, the captured log, the state's flags, the rescans a `MixerCounter` counts and the
 * identity of shell.json. The sender behind that counter is set through a free function, not
 * through the `Rig`, so the counter's destructor has to clear it for the next test.
 */
#include "app/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "app/context/permissions.hpp"
#include "app/mixer.hpp"
#include "app/testing/fake_web_shell.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "platform/testing/temp_dir.hpp"

namespace app::commands::brindle_case_app_commands_test {
namespace {

using testing::FakeWebShell;
using testing::FakeWindow;

// Built from the same names as the commands, so a name outside the table is refused here and never
// reaches the handler. The two refusals read differently: "not allowed by ACL" comes from the
// gate, "not found" from a listed name that has no body.
context::CommandTable gate() {
  return context::command_table(context::permission_catalog(std::span<const std::string_view>(kCommandNames)));
}

// Counts the rescan requests that reach the mixer worker's slot.
struct MixerCounter {
  // Shared with the sender's lambda, which keeps its own reference: a copy of the sender that
  // outlives this object still counts into live memory.
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  MixerCounter() {
    mixer::set_request_sender([c = count](mixer::MixerRequest r) {
      if (r == mixer::MixerRequest::Rescan) ++*c;
      return true;
    });
  }
  // An empty sender stands for a mixer without a worker, the state the next test should start
  // from.
  ~MixerCounter() { mixer::set_request_sender({}); }
};

// The member order matters on destruction. `shell` is declared last and goes first, while the
// `commands` its handler calls still exist, and the folder goes last of all. The handler keeps
// this object's address, so a `Rig` must stay where it was built.
struct Rig {
  platform::testing::TempDir dir;
  base::Runtime rt{2};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::unique_ptr<Commands> commands;
  std::unique_ptr<FakeWebShell> shell;

  // `Commands` needs the shell and the shell needs a handler, so the lambda looks `commands` up at
  // call time. The pointer is null until the last line here, so no call may be made before that.
  Rig() {
    state->data_dir = dir.path();
    state->executor = rt.executor();
    state->version = "0.1.3";
    state->webview2_version = "120.0.6099.224";
    state->ui_language = "fr-FR";
    state->relay_port = 41234;
    shell = std::make_unique<FakeWebShell>(gate(), [this](shell::IpcCall& c) { return commands->invoke(c); });
    commands = std::make_unique<Commands>(*shell, state);
  }
  // `args` is JSON text. A call that gets no answer yields a marker string, so the comparison
  // fails with readable output.
  std::string call(std::string_view command, std::string_view args = "{}") {
    auto answer = shell->invoke(command, args).wait();
    return answer.value_or("<no answer>");
  }
  // Use it only before `remove_window()`; afterwards there is no main window to refer to.
  FakeWindow& window() { return *shell->main_window(); }
  // Changes on every write of shell.json (each write renames a new file in).
  std::optional<ino_t> config_file() const {
    struct stat st{};
    // No file means nothing was ever written. Compare two results across a single write only: the
    // new file exists beside the old one until the rename, so those numbers differ, but a number
    // freed earlier may be reused later.
    if (::stat((dir / "shell.json").c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
  }
};

// Inserts the text without escaping it. A quote inside must arrive escaped for JSON already, as in
// the "yes" case below, where `\\\"` in the source gives `\"` in the answer.
std::string err(std::string_view text) { return "{\"err\":\"" + std::string(text) + "\"}"; }

TEST(Commands, ArgumentsRefusedBeforeAnyBody) {
  Rig rig;
  MixerCounter mixer;
  base::log::ScopedCapture logs;
  // An empty `answer` asks only for the fixed start of the refusal. A null value counts as present
  // but of the wrong type, while a misspelt key counts as missing. 110.0 is refused although it is
  // whole, and 9223372036854775808 is one above the largest i64.
  struct Case {
    const char* command;
    const char* args;
    std::string answer;
  } cases[] = {
      {"set_call_active", "{}", err("command set_call_active missing required key active")},
      {"set_call_active", R"({"active":"yes"})",
       err("invalid args `active` for command `set_call_active`: invalid type: string \\\"yes\\\", expected a boolean")},
      {"set_zoom", R"({"pct":110.0})",
       err("invalid args `pct` for command `set_zoom`: invalid type: floating point `110.0`, expected i64")},
      {"set_zoom", R"({"pct":9223372036854775808})",
       err("invalid args `pct` for command `set_zoom`: invalid value: integer `9223372036854775808`, expected i64")},
      {"set_zoom", R"({"pct":null})", err("invalid args `pct` for command `set_zoom`: invalid type: null, expected i64")},
      {"window_control", R"({"action":5})",
       err("invalid args `action` for command `window_control`: invalid type: integer `5`, expected a string")},
      {"video_arm_capture", R"({"kind":null})",
       err("invalid args `kind` for command `video_arm_capture`: invalid type: null, expected a string")},
      {"trusted_sites_remove", R"({"hots":"a.org"})", err("command trusted_sites_remove missing required key host")},
      {"core_call", "{}", err("command core_call missing required key req")},
      {"core_call", R"({"req":{"op":"no.such"}})", ""},
      {"App_info", "{}", err("Command App_info not allowed by ACL")},
      {"window_control", R"({"action":"Minimize"})", err("bad_action")},
      {"video_arm_capture", R"({"kind":"microphone"})", err("bad_kind")},
      {"trusted_sites_remove", R"({"host":"A.example.org"})", err("bad_host")},
  };
  for (const auto& c : cases) {
    auto got = rig.call(c.command, c.args);
    if (c.answer.empty()) {
      EXPECT_TRUE(got.starts_with("{\"err\":\"invalid args `req` for command `core_call`: ")) << got;
    } else {
      EXPECT_EQ(got, c.answer) << c.command << " " << c.args;
    }
  }
  // All cases ran on one rig, so these checks cover them together: no refusal may have left a
  // flag, an arm, a window request, a file, a rescan or a core_call record.
  EXPECT_FALSE(rig.state->call_flags->call_active.load());
  EXPECT_FALSE(rig.state->capture_arms->is_fresh(ArmKind::camera));
  EXPECT_TRUE(rig.window().requests().empty());
  EXPECT_FALSE(rig.config_file());
  EXPECT_EQ(*mixer.count, 0);
  EXPECT_TRUE(logs->with_message("core_call error").empty());
  EXPECT_TRUE(logs->with_message("core_call ok").empty());

  // A payload of raw bytes: every command with a key refuses it.
  for (const auto& [command, key] : std::vector<std::pair<std::string, std::string>>{
           {"set_call_active", "active"}, {"set_zoom", "pct"}, {"core_call", "req"}}) {
    std::optional<std::string> answer;
    // Goes straight to `Commands`, past the shell and its gate. An array in place of the argument
    // object is what the decoder takes for a bytes payload.
    shell::IpcCall call{command, json::Value::array(), "main", std::string(shell::kAppOrigin),
                        shell::Resolver([&](std::string a) { answer = std::move(a); })};
    // A refusal still counts as handled: false would mean that the command has no body at all.
    ASSERT_TRUE(rig.commands->invoke(call));
    call.resolver = shell::Resolver();
    for (int i = 0; i < 200 && !answer; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(answer, err("command " + command + " expected a value for key " + key +
                          " but the IPC call used a bytes payload"));
  }
}

TEST(Commands, OptionalTextArguments) {
  struct Case {
    const char* args;
    // The outer level tells a refusal from success, the inner one whether a text was given. An
    // empty inner optional is therefore a success, the result for both an absent key and null.
    std::expected<std::optional<std::string>, std::string> want;
  } cases[] = {
      {"{}", std::optional<std::string>()},
      {R"({"lang":null})", std::optional<std::string>()},
      {R"({"lang":"fr"})", std::optional<std::string>("fr")},
      {R"({"lang":3})", std::unexpected(std::string(
                            "invalid args `lang` for command `import_old_folder`: invalid type: integer `3`, expected a string"))},
      {"[]", std::unexpected(std::string(
                 "command import_old_folder expected a value for key lang but the IPC call used a bytes payload"))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(optional_text_arg(*json::parse_value(c.args), "import_old_folder", "lang"), c.want) << c.args;
}

// These names pass the gate, but `invoke` returns false for them until a body is added.
TEST(Commands, NamesOutsideTheBodiesAreNotHandled) {
  Rig rig;
  // Commands of the table whose bodies come with their own rooms.
  for (const char* c : {"check_instance", "clipboard_read_text", "import_old_folder", "open_external"})
    EXPECT_EQ(rig.call(c), err(std::string("Command ") + c + " not found"));
  // The added body answers through its resolver; the coroutine itself returns nothing.
  rig.commands->add_async("check_instance", [](json::Value, shell::Resolver r) -> boost::asio::awaitable<void> {
    r.resolve(json::Value("ran"));
    co_return;
  });
  EXPECT_EQ(rig.call("check_instance"), R"({"ok":"ran"})");
}

TEST(Commands, AppInfoAndVoiceSession) {
  Rig rig;
  MixerCounter mixer;
  rig.state->webview_muted->store(true);
  // Compared as text, so the key order counts: `webview2_version` comes before `webview_muted`
  // because '2' sorts before '_'.
  EXPECT_EQ(rig.call("app_info"),
            R"({"ok":{"e2ee":true,"relay_port":41234,"test_hooks":false,"ui_language":"fr-FR","version":"0.1.3",)"
            R"("webview2_version":"120.0.6099.224","webview_muted":true}})");
  EXPECT_EQ(rig.call("voice_session"), R"({"ok":{"kind":"unconfigured"}})");
  // One rescan for both calls together; this count does not tell which of the two asked for it.
  EXPECT_EQ(*mixer.count, 1);
}

TEST(Commands, SetZoom) {
  Rig rig;
  base::log::ScopedCapture logs;
  // 85 lies between the accepted 80 and 200, so a range check alone would not do: the value must
  // also be one of the permitted steps.
  for (int bad : {70, 85, 210, 0, -100})
    EXPECT_EQ(rig.call("set_zoom", R"({"pct":)" + std::to_string(bad) + "}"), err("bad_zoom")) << bad;
  EXPECT_FALSE(rig.config_file());

  EXPECT_EQ(rig.call("set_zoom", R"({"pct":80})"), R"({"ok":80})");
  const auto first = rig.config_file();
  ASSERT_TRUE(first);
  // The window is asked again even though the zoom is unchanged, hence two "set_zoom 0.8" requests
  // below; only the write is skipped. The window gets the percentage divided by 100, so 200
  // becomes 2.
  EXPECT_EQ(rig.call("set_zoom", R"({"pct":80})"), R"({"ok":80})");
  EXPECT_EQ(rig.config_file(), first) << "the same zoom again writes nothing";
  EXPECT_EQ(rig.call("set_zoom", R"({"pct":200})"), R"({"ok":200})");
  EXPECT_NE(rig.config_file(), first);
  EXPECT_EQ(ShellConfig::load(rig.dir.path()).zoom, 200);
  EXPECT_EQ(rig.window().requests(), (std::vector<std::string>{"set_zoom 0.8", "set_zoom 0.8", "set_zoom 2"}));
  EXPECT_EQ(logs->with_message("app zoom").size(), 3u);

  // 110 is a valid zoom, so the answer is `zoom_failed` and not `bad_zoom`. The stored zoom stays
  // at 200: a value the window refused must not be kept.
  rig.window().fail_requests(shell::ShellError{shell::ShellError::Kind::refused, "no"});
  EXPECT_EQ(rig.call("set_zoom", R"({"pct":110})"), err("zoom_failed"));
  EXPECT_EQ(logs->with_message("set_zoom failed").size(), 1u);
  EXPECT_EQ(rig.state->shell_config().zoom, 200);
  rig.shell->remove_window();
  EXPECT_EQ(rig.call("set_zoom", R"({"pct":110})"), err("no_window"));
}

TEST(Commands, WindowControl) {
  using State = FakeWindow::State;
  // `before` is the window's state ahead of the action. An unknown `maximized` is treated as not
  // maximized, so the toggle maximizes. `restore` undoes a minimize, and for a window that is not
  // minimized but maximized it unmaximizes. An empty `requests` means that the window is not asked
  // for anything.
  struct Case {
    const char* action;
    State before;
    std::vector<std::string> requests;
  } cases[] = {
      {"minimize", {}, {"minimize"}},
      {"toggle_maximize", {.maximized = true}, {"unmaximize"}},
      {"toggle_maximize", {.maximized = false}, {"maximize"}},
      {"toggle_maximize", {.maximized = std::nullopt}, {"maximize"}},
      {"restore", {.minimized = true}, {"unminimize"}},
      {"restore", {.maximized = true, .minimized = false}, {"unmaximize"}},
      {"close", {}, {"close"}},
      {"close_confirmed", {}, {"destroy"}},
      {"close_ack", {}, {}},
      {"start_drag", {}, {}},
      {"system_menu", {}, {}},
      {"system_menu_key", {}, {}},
      {"state", {}, {}},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case, since the close flags stay set and the window's requests add up.
    Rig rig;
    base::log::ScopedCapture logs;
    rig.window().set_state(c.before);
    auto answer = rig.call("window_control", std::string(R"({"action":")") + c.action + "\"}");
    // Only the start is compared, because the `maximized` and `minimized` values that follow
    // depend on the case.
    EXPECT_TRUE(answer.starts_with(R"({"ok":{"call_active":false,"close_ask":true,"focused":true,)")) << answer;
    EXPECT_EQ(rig.window().requests(), c.requests) << c.action;
    EXPECT_EQ(rig.state->call_flags->close_confirmed.load(), c.action == std::string_view("close_confirmed"));
    EXPECT_EQ(rig.state->call_flags->close_acknowledged.load(), c.action == std::string_view("close_ack"));
    EXPECT_EQ(logs->with_message("close confirmed during a call").size(),
              c.action == std::string_view("close_confirmed") ? 1u : 0u);
  }

  // The state object read after the action, keys in order.
  Rig rig;
  rig.state->call_flags->call_active.store(true);
  rig.state->set_webview_report(json::Value::object());
  // Starts unmaximized, so the `"maximized":true` expected below can only come from a reading
  // taken after the toggle.
  rig.window().set_state({.maximized = false, .minimized = false, .active = false});
  EXPECT_EQ(rig.call("window_control", R"({"action":"toggle_maximize"})"),
            R"({"ok":{"call_active":true,"close_ask":true,"focused":false,"maximized":true,"minimized":false,)"
            R"("system_caption":true,"webview":{},"zoom":100}})");

  base::log::ScopedCapture logs;
  // The page gets the bare code `window_failed`; the kind and text of the error, joined as
  // "refused: wm said no", go to the log alone.
  rig.window().fail_requests(shell::ShellError{shell::ShellError::Kind::refused, "wm said no"});
  EXPECT_EQ(rig.call("window_control", R"({"action":"minimize"})"), err("window_failed"));
  auto warn = logs->with_message("window_control failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("action"), "minimize");
  EXPECT_EQ(warn[0].field("error"), "refused: wm said no");
  // Even `state`, which requests nothing of the window, needs one to read from.
  rig.shell->remove_window();
  EXPECT_EQ(rig.call("window_control", R"({"action":"state"})"), err("no_window"));
}

TEST(Commands, TrustedSites) {
  Rig rig;
  // Spans the whole test, so `at(0)` and `at(1)` below are the first and second record of each
  // message.
  base::log::ScopedCapture logs;
  EXPECT_EQ(rig.call("trusted_sites_clear"), R"({"ok":[]})");
  EXPECT_EQ(logs->with_message("trusted sites cleared").at(0).field("removed"), "0");
  EXPECT_FALSE(rig.config_file()) << "nothing to clear writes nothing";

  for (const char* s : {"a.example.org", "b.example.org", "c.example.org:8443"}) EXPECT_TRUE(rig.state->trust_site(s));
  // A site already in the list is reported as not added.
  EXPECT_FALSE(rig.state->trust_site("a.example.org"));
  EXPECT_TRUE(rig.state->is_trusted_site("b.example.org"));
  // One letter short of a listed host: the match is on the whole text, not on a prefix.
  EXPECT_FALSE(rig.state->is_trusted_site("b.example.or"));
  EXPECT_EQ(rig.call("trusted_sites_list"), R"({"ok":["a.example.org","b.example.org","c.example.org:8443"]})");

  auto before = rig.config_file();
  // Removing an unknown host is no error: the unchanged list comes back, the record says false and
  // no file is written.
  EXPECT_EQ(rig.call("trusted_sites_remove", R"({"host":"z.example.org"})"),
            R"({"ok":["a.example.org","b.example.org","c.example.org:8443"]})");
  EXPECT_EQ(logs->with_message("trusted site removed").at(0).field("removed"), "false");
  EXPECT_EQ(rig.config_file(), before);
  EXPECT_EQ(rig.call("trusted_sites_remove", R"({"host":"b.example.org"})"),
            R"({"ok":["a.example.org","c.example.org:8443"]})");
  EXPECT_EQ(logs->with_message("trusted site removed").at(1).field("removed"), "true");
  EXPECT_NE(rig.config_file(), before);
  // Loaded from the folder again, to check what was saved and not just the list in memory.
  EXPECT_EQ(ShellConfig::load(rig.dir.path()).trusted_sites,
            (std::vector<std::string>{"a.example.org", "c.example.org:8443"}));

  before = rig.config_file();
  EXPECT_EQ(rig.call("trusted_sites_clear"), R"({"ok":[]})");
  // Three were added and one removed, which leaves two to clear.
  EXPECT_EQ(logs->with_message("trusted sites cleared").at(1).field("removed"), "2");
  EXPECT_NE(rig.config_file(), before);
  EXPECT_TRUE(ShellConfig::load(rig.dir.path()).trusted_sites.empty());
}

TEST(Commands, FlashWindow) {
  Rig rig;
  base::log::ScopedCapture logs;
  // The active window is not flashed: the answer is false and no request goes out, yet the attempt
  // is logged.
  rig.window().set_state({.active = true});
  EXPECT_EQ(rig.call("flash_window"), R"({"ok":false})");
  EXPECT_TRUE(rig.window().requests().empty());
  rig.window().set_state({.active = false});
  EXPECT_EQ(rig.call("flash_window"), R"({"ok":true})");
  EXPECT_EQ(rig.window().requests(), std::vector<std::string>{"set_urgent true"});
  auto records = logs->with_message("flash_window");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].field("flashed"), "false");
  EXPECT_EQ(records[1].field("flashed"), "true");
  rig.shell->remove_window();
  EXPECT_EQ(rig.call("flash_window"), R"({"ok":false})");
  // Still two records: without a window the command answers false and logs nothing.
  EXPECT_EQ(logs->with_message("flash_window").size(), 2u);
}

TEST(Commands, DeepLinkTakenOnce) {
  // Repeated because a race between the two takers may not show in a single round.
  for (int round = 0; round < 20; ++round) {
    Rig rig;
    rig.state->set_pending_link("brindle://invite/abc");
    std::string a, b;
    {
      // Both threads join at the end of the block, so `a` and `b` are complete when they are
      // compared. Exactly one may hold the link, and the other gets null.
      std::jthread t1([&] { a = rig.call("deep_link_take"); });
      std::jthread t2([&] { b = rig.call("deep_link_take"); });
    }
    const std::string link = R"({"ok":"brindle://invite/abc"})", none = R"({"ok":null})";
    EXPECT_TRUE((a == link && b == none) || (a == none && b == link)) << a << " " << b;
  }
}

TEST(Commands, CallAndCaptureSignals) {
  Rig rig;
  MixerCounter mixer;
  base::log::ScopedCapture logs;
  EXPECT_EQ(rig.call("set_call_active", R"({"active":false})"), R"({"ok":null})");
  // Reporting no call when none was active asks for no rescan; the change to active below asks for
  // one. Both calls are logged, so the active one is record 1.
  EXPECT_EQ(*mixer.count, 0);
  EXPECT_EQ(rig.call("set_call_active", R"({"active":true})"), R"({"ok":null})");
  EXPECT_EQ(*mixer.count, 1);
  EXPECT_TRUE(rig.state->call_flags->call_active.load());
  EXPECT_EQ(logs->with_message("call state").at(1).field("active"), "true");

  EXPECT_EQ(rig.call("video_arm_capture", R"({"kind":"camera"})"), R"({"ok":null})");
  EXPECT_TRUE(rig.state->capture_arms->is_fresh(ArmKind::camera));
  // An arm holds for its own kind only: arming the camera leaves the screen unarmed.
  EXPECT_FALSE(rig.state->capture_arms->is_fresh(ArmKind::screen));
  EXPECT_EQ(*mixer.count, 2);
  EXPECT_EQ(logs->with_message("capture armed").at(0).field("kind"), "camera");

  // Without the worker's channel a rescan is dropped without a record.
  mixer::set_request_sender({});
  // A capture opened at this point, so records from the rescans above cannot be mistaken for one
  // from this request.
  base::log::ScopedCapture quiet;
  mixer::request_rescan("call");
  EXPECT_TRUE(quiet->with_message("mixer rescan").empty());
}

}  // namespace
}  // namespace app::commands
