// The own sites as a real core reports them: the account instance of the
// session and the guild hosts it is connected to, all served by the test
// instance under their own names.
#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/context/permissions.hpp"
#include "app/links.hpp"
#include "app/testing/fake_web_shell.hpp"
#include "app/texts.hpp"
#include "core/guild/instance_rig.hpp"
#include "platform/testing/fake_dialogs.hpp"
#include "platform/testing/fake_launcher.hpp"

namespace app::links::brindle_case_app_links_core_test {
namespace {

using platform::testing::FakeDialogs;
using platform::testing::FakeLauncher;

class OwnSites : public core::guild::testing::GuildRig {
 protected:
  // The account side answers under a guild host's name too (its Host is not held to "localhost").
  void tweak(::instance::InstanceConfig& c) override { c.account.strict_headers = false; }
  void SetUp() override {
    GuildRig::SetUp();
    if (HasFatalFailure()) return;
    texts::set_shell_language_override(texts::LanguageOverride::en);
    state->executor = rt_.executor();
    state->data_dir = tmp_ / "data";
    std::filesystem::create_directories(state->data_dir);
    state->core = core_;
    shell = std::make_unique<testing::FakeWebShell>(
        context::command_table(context::permission_catalog(std::span<const std::string_view>(commands::kCommandNames))),
        [this](shell::IpcCall& c) { return commands->invoke(c); });
    commands = std::make_unique<commands::Commands>(*shell, state);
    add_commands(*commands, LinkServices{.state = state, .dialogs = &dialogs, .launcher = &launcher, .dispatch = {}});
  }
  void TearDown() override {
    shell.reset();
    commands.reset();
    state.reset();
    texts::set_shell_language_override(texts::LanguageOverride::system);
    GuildRig::TearDown();
  }
  std::string key(std::string_view name) {
    return std::string(name) + ":" + std::to_string(instance().port());
  }
  std::string open(const std::string& url) {
    return shell->invoke("open_external", R"({"url":")" + url + R"("})").wait().value_or("<none>");
  }

  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  FakeDialogs dialogs;
  FakeLauncher launcher;
  std::unique_ptr<commands::Commands> commands;
  std::unique_ptr<testing::FakeWebShell> shell;
};

TEST_F(OwnSites, AlwaysAskEvenWhenTrusted) {
  namespace gt = core::guild::testing;
  // The session's instance answers as g2; alice is in a guild on g1.
  const std::string own = origin_of(gt::kHostB);
  const std::string token = *instance().accounts().open_session("alice", 1);
  core::view::SessionView view;
  view.origin = own;
  view.handle = "alice@g2.localhost";
  core_->session = core::CurrentSession{base::SecretString(token), view};
  ASSERT_TRUE(run(core::account::restore_session(core_)).has_value());
  host().create_guild(gt::kHostA, "Garden");
  auto h = started(gt::kHostA);
  ASSERT_TRUE(ready(h));

  state->change_settings([&](ShellConfig& c) {
    c.trusted_sites = {key(gt::kHostA), key(gt::kHostB), key(gt::kHostC)};
    return true;
  });
  struct Case {
    const char* name;
    std::string url;
    bool asked;
  } cases[] = {
      {"the account instance", own + "/profile", true},
      {"a guild host the user is in", origin_of(gt::kHostA) + "/x", true},
      {"another trusted host", origin_of(gt::kHostC) + "/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = dialogs.calls().size();
    dialogs.queue_answer({true, true});
    base::log::ScopedCapture logs;
    EXPECT_EQ(open(c.url), R"({"ok":{"outcome":"opened"}})");
    const auto calls = dialogs.calls();
    ASSERT_EQ(calls.size() - before, c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(calls.back().extra, std::nullopt);  // no "always" box
    } else {
      EXPECT_EQ(logs->with_message("trusted site: opened without the confirm").size(), 1u);
      (void)dialogs.ask_yes_no("", "", std::nullopt);  // the unused answer goes
    }
    EXPECT_TRUE(logs->with_message("core_call ok").empty());
  }
  EXPECT_EQ(launcher.opened().size(), 3u);
}

}  // namespace
}  // namespace app::links
