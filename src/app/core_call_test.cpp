/*
 * Drives core_call from the page's JSON request to its JSON answer, with a core behind a fake
 * shell and hooks in place of the steps that would replace or restart the program. Requests enter
 * through the shell, or in one test straight through Commands, and go on to the dispatch hook; the
 * tests read the answer, the log records and what the hooks saw. Delays run on a manual clock, so
 * each is checked one millisecond short and then in full. A test that changes the dispatch hook
 * must build Commands again.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/commands.hpp"
#include "app/context/permissions.hpp"
#include "app/testing/fake_web_shell.hpp"
#include "app/texts.hpp"
#include "base/log.hpp"
#include "core/account/test_support.hpp"
#include "json/record.hpp"
#include "platform/testing/scoped_env.hpp"

namespace app::commands::brindle_case_app_core_call_test {
namespace {

using namespace std::chrono_literals;
using core::sync::ManualClock;

class CoreCall : public core::account::testing::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // A fatal assertion in the base set-up only returns from that function, so the flag is checked
    // before its core is used.
    if (HasFatalFailure()) return;
    data_dir = dir_ / "portable" / "data";
    std::filesystem::create_directories(data_dir);
    state->core = core_;
    state->executor = rt_.executor();
    state->clock = clock;
    state->data_dir = data_dir;
    state->version = "0.1.3";
    state->restart_args = {"--window-rect", "1,2,300,400"};
    // Reads exe at each call, so a test can move the program, or leave it without a path, after
    // Commands is built.
    hooks.current_exe = [this]() -> std::expected<std::filesystem::path, std::error_code> {
      if (!exe) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
      return *exe;
    };
    hooks.launch_helper = [this](const std::filesystem::path& e, const std::filesystem::path& portable,
                                 const std::filesystem::path& updates,
                                 std::string_view version) -> std::expected<void, std::string> {
      base::log::info("Brindle::test", "launch_helper", {{"args", e.string() + " " + portable.string() + " " +
                                                                      updates.string() + " " + std::string(version)}});
      if (!helper_starts) return std::unexpected(std::string("copy failed: no space left"));
      return {};
    };
    hooks.restart = [this](shell::WebShell&, const std::vector<std::string>& args) {
      std::lock_guard lock(mu);
      restarts.push_back(args);
    };
    // The handler looks commands up when a call arrives, which lets the shell be made first and
    // lets a test replace commands later.
    shell = std::make_unique<testing::FakeWebShell>(
        context::command_table(context::permission_catalog(std::span<const std::string_view>(kCommandNames))),
        [this](shell::IpcCall& c) { return commands->invoke(c); });
    commands = std::make_unique<Commands>(*shell, state, hooks);
  }
  void TearDown() override {
    // The shell goes before commands, because its handler calls through that pointer; both go
    // before the base takes down the core they were given.
    shell.reset();
    commands.reset();
    state.reset();
    AccountTest::TearDown();
  }

  std::string call(std::string_view req) { return shell->invoke("core_call", R"({"req":)" + std::string(req) + "}").wait().value_or("<none>"); }

  std::string login_request() const {
    return R"({"op":"account.login","handle":"alice@localhost","password":"correct horse battery","replace_device":false,"host":)" +
           json::to_json(link()) + "}";
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> exe;
  bool helper_starts = true;
  std::mutex mu;
  std::vector<std::vector<std::string>> restarts;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  CoreCallHooks hooks = CoreCallHooks::standard();
  std::unique_ptr<Commands> commands;
  std::unique_ptr<testing::FakeWebShell> shell;
};

TEST_F(CoreCall, LoginThenStatus) {
  base::log::ScopedCapture logs;
  const auto login = call(login_request());
  ASSERT_TRUE(login.starts_with(R"({"ok":)")) << login;
  EXPECT_NE(login.find("alice@localhost"), std::string::npos);
  const auto status = call(R"({"op":"app.status"})");
  ASSERT_TRUE(status.starts_with(R"({"ok":)")) << status;
  EXPECT_NE(status.find(R"("origin":")" + origin()), std::string::npos) << status;
  auto ok = logs->with_message("core_call ok");
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0].target, "Brindle::commands");
  EXPECT_EQ(ok[0].field("op"), "account.login");
  EXPECT_EQ(ok[1].field("op"), "app.status");
  EXPECT_TRUE(ok[1].has("ms"));
  // The password never reaches a record.
  for (const auto& r : logs->records())
    for (const auto& f : r.fields) EXPECT_EQ(base::log::value_text(f.value).find("horse"), std::string::npos);
}

TEST_F(CoreCall, RefusalsLoggedWithTheirCodes) {
  // The fault answers the first login step with HTTP 429, so the refusal comes from the server and
  // carries its own code beside the core's.
  instance().traffic().add_fault(::instance::Fault::error("/acct/v1/login/start", 429, "rate_limited", "slow down"));
  base::log::ScopedCapture logs;
  const auto refused = call(login_request());
  EXPECT_TRUE(refused.starts_with(R"({"err":{"code":"server","server":"rate_limited",)")) << refused;
  const auto bad_link = call(R"({"op":"link.parse","text":"not a link"})");
  EXPECT_TRUE(bad_link.starts_with(R"({"err":{"code":"link_invalid","server":null,)")) << bad_link;
  auto errors = logs->with_message("core_call error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].field("op"), "account.login");
  // The page gets the code in snake case, such as link_invalid, while the log has LinkInvalid; an
  // absent server code is null in the answer and a dash in the log.
  EXPECT_EQ(errors[0].field("code"), "Server");
  EXPECT_EQ(errors[0].field("server"), "rate_limited");
  EXPECT_EQ(errors[1].field("code"), "LinkInvalid");
  EXPECT_EQ(errors[1].field("server"), "-");
  EXPECT_TRUE(logs->with_message("core_call ok").empty());
}

// Refused updates are answered as ok with a state of failed and a reason, not as err. The counter
// around dispatch proves the refusal is made before the core is asked.
TEST_F(CoreCall, UpdateGuards) {
  // What reaches the core.
  auto reached = std::make_shared<std::atomic<int>>(0);
  auto real = hooks.dispatch;
  hooks.dispatch = [real, reached](std::shared_ptr<core::Core> c, core::view::CoreRequest r) {
    ++*reached;
    return real(std::move(c), std::move(r));
  };
  commands = std::make_unique<Commands>(*shell, state, hooks);
  const auto portable = dir_ / "portable";
  struct Case {
    const char* name;
    const char* op;
    std::optional<std::filesystem::path> exe;
    bool in_call;
    const char* reason;
  } cases[] = {
      {"download in a call", "update.download", portable / "brindle", true, "in_call"},
      {"install without an executable path", "update.install", std::nullopt, true, "not_portable"},
      {"install in a call", "update.install", portable / "brindle", true, "in_call"},
      {"install from another file name", "update.install", portable / "other", false, "not_portable"},
      {"install away from its data folder", "update.install", dir_ / "elsewhere" / "brindle", false, "not_portable"},
  };
  // The second case is also in a call, yet expects not_portable: for an install the program's
  // location is judged before the call flag. The third, at the right path, shows the flag alone
  // refusing. The last two fail on the file name and on the folder, whose data directory is not
  // the one in use.
  for (const auto& c : cases) {
    exe = c.exe;
    state->call_flags->call_active.store(c.in_call);
    base::log::ScopedCapture logs;
    EXPECT_EQ(call(std::string(R"({"op":")") + c.op + "\"}"),
              std::string(R"({"ok":{"reason":")") + c.reason + R"(","state":"failed"}})")
        << c.name;
    auto ok = logs->with_message("core_call ok");
    ASSERT_EQ(ok.size(), 1u) << c.name;
    EXPECT_EQ(ok[0].field("op"), c.op);
    EXPECT_TRUE(logs->with_message("launch_helper").empty());
  }
  EXPECT_EQ(*reached, 0) << "a refused update step never reaches the core";
  // Outside a call, from the portable layout, the core is asked.
  exe = portable / "brindle";
  state->call_flags->call_active.store(false);
  EXPECT_TRUE(call(R"({"op":"update.download"})").starts_with("{"));
  EXPECT_EQ(*reached, 1);
}

TEST_F(CoreCall, UpdateHandOver) {
  exe = dir_ / "portable" / "brindle";
  // The core hands back a staged update as the dispatcher would.
  auto real = hooks.dispatch;
  hooks.dispatch = [real](std::shared_ptr<core::Core> c,
                          core::view::CoreRequest r) -> boost::asio::awaitable<std::expected<json::Value, core::CoreError>> {
    // Stands in for a core that already holds a staged 0.1.4; other operations still reach the
    // real dispatch.
    if (r.op_name() == "update.install") co_return *json::parse_value(R"({"state":"ok","version":"0.1.4"})");
    co_return co_await real(std::move(c), std::move(r));
  };
  commands = std::make_unique<Commands>(*shell, state, hooks);

  helper_starts = false;
  {
    base::log::ScopedCapture logs;
    EXPECT_EQ(call(R"({"op":"update.install"})"), R"({"ok":{"reason":"handover","state":"failed"}})");
    const auto records = logs->records();
    std::vector<std::string> order;
    for (const auto& r : records) order.push_back(r.message);
    // The helper is tried before the answer is settled, so the page hears of the failure instead
    // of waiting for an exit that never comes.
    EXPECT_EQ(order, (std::vector<std::string>{"launch_helper", "update hand-over failed", "core_call ok"}));
    EXPECT_EQ(logs->with_message("update hand-over failed")[0].field("error"), "copy failed: no space left");
    // The version passed on is the running 0.1.3, not the staged 0.1.4.
    EXPECT_EQ(logs->with_message("launch_helper")[0].field("args"),
              exe->string() + " " + (dir_ / "portable").string() + " " + (data_dir / "updates").string() + " 0.1.3");
  }
  EXPECT_EQ(clock->sleepers(), 0u) << "nothing exits";

  helper_starts = true;
  base::log::ScopedCapture logs;
  EXPECT_EQ(call(R"({"op":"update.install"})"), R"({"ok":{"state":"ok","version":"0.1.4"}})");
  EXPECT_EQ(logs->with_message("update handed over to the updater step: exiting").size(), 1u);
  // The delay must be registered before the clock moves, or the advance would pass it by.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The exit is due at 1499 + 1 = 1500 ms: nothing at the first step, code 0 after the second.
  clock->advance(1499ms);
  shell->drain();
  EXPECT_FALSE(shell->exit_code());
  clock->advance(1ms);
  // The exit may land a little after the clock moves, so it is polled for in real time, up to 500
  // × 5 ms = 2.5 s.
  for (int i = 0; i < 500 && !shell->exit_code(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(shell->exit_code(), 0);
  EXPECT_TRUE(leaving());
}

TEST_F(CoreCall, ForgetMarksThenExits) {
  ASSERT_TRUE(call(login_request()).starts_with(R"({"ok":)"));
  base::log::ScopedCapture logs;
  // The marker is there when the page gets its answer.
  std::optional<std::string> answer;
  std::atomic<bool> marker_at_answer{false};
  // Invoked on commands directly, with a resolver of its own, so the marker file can be looked for
  // at the moment of the answer. A check after the wait would also pass if the file were written
  // late.
  shell::IpcCall ipc{"core_call", *json::parse_value(R"({"req":{"op":"profile.forget"}})"), "main",
                     std::string(shell::kAppOrigin), shell::Resolver([&](std::string a) {
                       // Stored before the answer is published under the lock, so a test that sees
                       // the answer also sees this result.
                       marker_at_answer = std::filesystem::exists(data_dir / "forget-scrub.pending");
                       std::lock_guard lock(mu);
                       answer = std::move(a);
                     })};
  ASSERT_TRUE(commands->invoke(ipc));
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(mu);
      if (answer) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_TRUE(answer->starts_with(R"({"ok":)")) << *answer;
  }
  EXPECT_TRUE(marker_at_answer);
  EXPECT_EQ(logs->with_message("profile forgotten: exiting").size(), 1u);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // 2499 + 1 = 2500 ms before the exit, against 1500 ms after an update.
  clock->advance(2499ms);
  shell->drain();
  EXPECT_FALSE(shell->exit_code());
  clock->advance(1ms);
  for (int i = 0; i < 500 && !shell->exit_code(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(shell->exit_code(), 0);
}

TEST_F(CoreCall, NewProfileRestarts) {
  base::log::ScopedCapture logs;
  const auto answer = call(R"({"op":"profile.new"})");
  ASSERT_TRUE(answer.starts_with(R"({"ok":)")) << answer;
  EXPECT_EQ(logs->with_message("new profile: restarting").size(), 1u);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The restart is due at 399 + 1 = 400 ms, so the list must still be empty here.
  clock->advance(399ms);
  shell->drain();
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(restarts.empty());
  }
  clock->advance(1ms);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (!restarts.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(restarts, (std::vector<std::vector<std::string>>{{"--window-rect", "1,2,300,400"}}));
}

TEST_F(CoreCall, SettingsLanguageFollowsTheReply) {
  platform::testing::ScopedEnv env;
  // The override outlives a test, so it is saved here and put back at the end.
  const auto saved = texts::shell_language_override();
  ASSERT_TRUE(call(R"({"op":"settings.set","patch":{"language":"en"}})").starts_with(R"({"ok":)"));
  EXPECT_EQ(texts::shell_language_override(), texts::LanguageOverride::en);
  EXPECT_TRUE(texts::shell_language_is_english());
  // Loading the file again shows the choice was stored, not just applied.
  EXPECT_EQ(ShellConfig::load(data_dir).lang, Language::En);
  ASSERT_TRUE(call(R"({"op":"settings.set","patch":{"language":"fr"}})").starts_with(R"({"ok":)"));
  EXPECT_FALSE(texts::shell_language_is_english());
  ASSERT_TRUE(call(R"({"op":"settings.set","patch":{"language":"system"}})").starts_with(R"({"ok":)"));
  EXPECT_EQ(texts::shell_language_override(), texts::LanguageOverride::system);
  // The system choice has no fixed answer: it follows the machine's language, so the expected
  // value is computed from that.
  EXPECT_EQ(texts::shell_language_is_english(), texts::lang_is_english(texts::system_ui_language()));
  EXPECT_EQ(ShellConfig::load(data_dir).lang, Language::System);
  texts::set_shell_language_override(saved);
}

// app.status carries the settings one level down, settings.get and settings.set at the top, so the
// operation decides where language is read. Values are matched exactly, so EN and the number 1
// give nothing, and an operation such as guild.list is ignored even with a valid language.
TEST(LanguageFromReply, Table) {
  struct Case {
    const char* op;
    const char* reply;
    std::optional<Language> want;
  } cases[] = {
      {"app.status", R"({"settings":{"language":"fr"}})", Language::Fr},
      {"app.status", R"({"language":"fr"})", std::nullopt},
      {"settings.get", R"({"language":"en"})", Language::En},
      {"settings.set", R"({"language":"system"})", Language::System},
      {"settings.set", R"({"language":"EN"})", std::nullopt},
      {"settings.set", R"({"language":1})", std::nullopt},
      {"settings.set", R"({})", std::nullopt},
      {"guild.list", R"({"language":"en"})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(language_from_core_reply(c.op, *json::parse_value(c.reply)), c.want) << c.op << " " << c.reply;
}

}  // namespace
}  // namespace app::commands
