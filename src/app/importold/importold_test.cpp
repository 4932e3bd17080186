/*
 * Tests of the old-folder import from the shell's side, from the bytes of its replies to the
 * settings a start-up gives back. The command runs synchronously over CommandDeps whose functions
 * are lambdas writing into locals, so a case can tell which steps were reached as well as what was
 * answered. One test swaps the fake import for the real layer and compares the reply with the
 * READY file it leaves. The start-up test lays out a staged folder by hand and looks at the
 * settings, the profile id and the shell's language afterwards. That language is shared between
 * tests, so those that change it save it first and put it back.
 */
#include "app/importold/importold.hpp"

#include "app/texts.hpp"
#include "base/log.hpp"
#include "core/profile/import/test_fixture.hpp"
#include "json/record.hpp"
#include "platform/testing/scoped_env.hpp"
#include "platform/testing/fake_dialogs.hpp"
#include "platform/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace app::importold::brindle_case_app_importold_importold_test {
namespace {

namespace fs = std::filesystem;
namespace imp = core::profile::import;
namespace view = core::view;
using core::profile::testing::run_sync;
using imp::testing::put_file;
using imp::testing::read_file;
using platform::testing::TempDir;

std::string text_of(const json::Value& v) { return json::to_json(v); }

// Whole strings are compared, not parsed fields, so a changed key order, an added key or a count
// written as a string fails here.
TEST(ImportOldReplies, ExactBytes) {
  EXPECT_EQ(text_of(import_outcome_value(12, 34567)), R"({"bytes":34567,"files":12,"outcome":"restarting"})");
  EXPECT_EQ(text_of(import_failed_value("old_running")), R"({"code":"old_running","outcome":"failed"})");
  EXPECT_EQ(text_of(import_cancelled_value()), R"({"outcome":"cancelled"})");
}

// Sets the two parts of the status that the cases vary; the rest keeps its defaults. The session
// is a default-made SessionView, so its presence is what counts, not its content.
view::AppStatus status_with(view::ProfileStatus p, bool session) {
  view::AppStatus s;
  s.profile = std::move(p);
  if (session) s.session = view::SessionView{};
  return s;
}

// The command over fakes of what it is handed: which reply or rejection,
// whether the dialog was shown, whether an import ran and a restart began.
TEST(ImportOldCommand, Road) {
  using Status = std::expected<view::AppStatus, core::CoreError>;
  using Imported = std::expected<imp::Staged, imp::ImportOutcome>;
  view::profile_status::Bound<1> bound{"ann@x", "https://x"};
  // The later members have defaults, so a row can stop at the last one it needs: "no status" ends
  // at want and thereby expects no dialog, no restart and no logged message.
  struct Case {
    const char* what;
    Status status;
    bool in_call = false;
    std::optional<fs::path> picked{};
    bool pick_throws = false;
    Imported imported = imp::Staged{"p-old", 3, 300};
    std::string want;  // the reply's bytes, or "!" and the rejection
    bool dialog = false;
    bool restarted = false;
    std::vector<std::string> logged{};
  };
  const fs::path old = "/old/install";
  // The rows refused before the dialog still carry a folder and a successful import. If the
  // command let one of them through, the dialog and restart flags would turn true and show it,
  // besides the wrong reply. "fresh but with a session" shows that a fresh profile alone is not
  // enough.
  const Case cases[] = {
      {"bound, logged out", status_with(bound, false), false, old, false, imp::Staged{}, R"({"code":"not_fresh","outcome":"failed"})",
       false, false, {"import refused: the profile is not fresh"}},
      {"logged in", status_with(view::profile_status::Bound<2>{"a", "b"}, true), false, old, false, imp::Staged{},
       R"({"code":"not_fresh","outcome":"failed"})", false, false, {"import refused: the profile is not fresh"}},
      {"damaged", status_with(view::profile_status::Damaged{}, false), false, old, false, imp::Staged{},
       R"({"code":"not_fresh","outcome":"failed"})", false, false, {"import refused: the profile is not fresh"}},
      {"older copy", status_with(view::profile_status::OlderCopy{}, false), false, old, false, imp::Staged{},
       R"({"code":"not_fresh","outcome":"failed"})", false, false, {"import refused: the profile is not fresh"}},
      {"replaced", status_with(view::profile_status::Bound<5>{"a", "b"}, false), false, old, false, imp::Staged{},
       R"({"code":"not_fresh","outcome":"failed"})", false, false, {"import refused: the profile is not fresh"}},
      {"fresh but with a session", status_with(view::profile_status::Fresh{}, true), false, old, false, imp::Staged{},
       R"({"code":"not_fresh","outcome":"failed"})", false, false, {"import refused: the profile is not fresh"}},
      {"no status", std::unexpected(core::CoreError::internal("x")), false, old, false, imp::Staged{}, "!status_failed"},
      {"during a call", status_with(view::profile_status::Fresh{}, false), true, old, false, imp::Staged{},
       R"({"code":"in_call","outcome":"failed"})", false, false, {"import refused"}},
      {"the dialog cancelled", status_with(view::profile_status::Fresh{}, false), false, std::nullopt, false,
       imp::Staged{}, R"({"outcome":"cancelled"})", true},
      {"the dialog task failed", status_with(view::profile_status::Fresh{}, false), false, old, true, imp::Staged{},
       "!dialog_failed", true},
      {"refused by the import", status_with(view::profile_status::Fresh{}, false), false, old, false,
       std::unexpected(imp::ImportOutcome::plain(imp::ImportCode::old_running)),
       R"({"code":"old_running","outcome":"failed"})", true, false, {"import refused"}},
      {"staged", status_with(view::profile_status::Fresh{}, false), false, old, false, imp::Staged{"p-old", 3, 300},
       R"({"bytes":300,"files":3,"outcome":"restarting"})", true, true, {"old folder staged: restarting"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool dialog = false, imported = false, restarted = false;
    std::string title;
    CommandDeps deps;
    // This lambda is a coroutine and reaches c through its captures, so the closure has to outlive
    // the awaitable. It does, because deps holds it until run_sync has returned.
    deps.app_status = [&]() -> boost::asio::awaitable<Status> { co_return c.status; };
    deps.call_active = [&] { return c.in_call; };
    deps.pick = [&](const std::string& t) -> std::optional<fs::path> {
      dialog = true;
      title = t;
      // Thrown after dialog is set, so the case still counts as having reached the dialog. The
      // command must turn the exception into the rejection dialog_failed and not take it for a
      // cancel.
      if (c.pick_throws) throw std::runtime_error("no dialog thread");
      return c.picked;
    };
    deps.import = [&](fs::path chosen) -> boost::asio::awaitable<Imported> {
      imported = true;
      EXPECT_EQ(chosen, old);
      co_return c.imported;
    };
    deps.restart = [&] { restarted = true; };
    auto logs = base::log::Capture::install(base::log::Level::info);
    auto reply = run_sync(import_command(deps, std::string("en")));
    if (c.want.starts_with("!")) {
      // Stops the test when there is a reply, since reading error() of an expected that holds a
      // value is undefined.
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), c.want.substr(1));
    } else {
      // The streamed error() is evaluated only when the assertion fails, which is just when there
      // is an error to read.
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(text_of(*reply), c.want);
    }
    EXPECT_EQ(dialog, c.dialog);
    // The table has no column for this, as it follows from the others: an import runs when the
    // dialog was reached, gave a folder and did not throw. For "the dialog cancelled" picked is
    // empty, so none is expected; for "refused by the import" all three hold, so it ran although
    // no restart followed.
    EXPECT_EQ(imported, c.dialog && c.picked && !c.pick_throws);
    EXPECT_EQ(restarted, c.restarted);
    // The title stays empty when the dialog was not reached, so it is compared only here. True
    // asks for the English text, matching the "en" passed to the command.
    if (dialog) {
      EXPECT_EQ(title, texts::shell_text(true, "importOld.pick-title"));
    }
    // Other targets may log during the run and are left out. The rest is compared as a whole list,
    // so an extra message, a missing one or another order fails.
    std::vector<std::string> messages;
    for (const auto& r : logs->records())
      if (r.target == "Brindle::commands") messages.push_back(r.message);
    EXPECT_EQ(messages, c.logged);
  }
}

// The language sent with the command goes before the shell's override: "fr-FR" gives the title
// that is not English under an English shell, and "en" the English one under a French shell. With
// no language sent and an English override, the title is English.
TEST(ImportOldCommand, TitleLanguage) {
  struct Case {
    std::optional<std::string> lang;
    texts::LanguageOverride shell;
    bool english;
  };
  const Case cases[] = {
      {std::string("fr-FR"), texts::LanguageOverride::en, false},
      {std::string("en"), texts::LanguageOverride::fr, true},
      {std::string(""), texts::LanguageOverride::fr, false},
      {std::nullopt, texts::LanguageOverride::en, true},
  };
  const auto before = texts::shell_language_override();
  for (const auto& c : cases) {
    texts::set_shell_language_override(c.shell);
    std::string title;
    CommandDeps deps;
    deps.app_status = []() -> boost::asio::awaitable<std::expected<view::AppStatus, core::CoreError>> {
      co_return status_with(view::profile_status::Fresh{}, false);
    };
    deps.call_active = [] { return false; };
    // Cancelling ends the command once the title is known. That is why deps.import can stay unset
    // here: calling an empty std::function would throw, but a cancelled dialog does not lead to an
    // import.
    deps.pick = [&](const std::string& t) -> std::optional<fs::path> {
      title = t;
      return std::nullopt;
    };
    deps.restart = [] {};
    (void)run_sync(import_command(deps, c.lang));
    EXPECT_EQ(title, texts::shell_text(c.english, "importOld.pick-title")) << c.lang.value_or("(none)");
  }
  // The loop uses EXPECT and not ASSERT, so a failed comparison does not return before the
  // override is put back.
  texts::set_shell_language_override(before);
}

// A cancel and a dialog that could not be set up both come back as an empty path; the warning is
// the one thing that tells them apart.
TEST(ImportOldPicker, CancelAndFailure) {
  struct Case {
    const char* what;
    std::optional<std::string> failure;
    std::optional<fs::path> chosen;
    bool warned;
  };
  const Case cases[] = {
      {"cancelled: none, nothing logged", std::nullopt, std::nullopt, false},
      {"chosen", std::nullopt, fs::path("/old"), false},
      {"the dialog could not be set up: none, warned", std::string("no display"), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::testing::FakeDialogs dialogs;
    // With neither a failure nor a path queued, the fake gives no folder, which plays the cancel.
    if (c.failure) dialogs.queue_folder_failure(*c.failure);
    if (c.chosen) dialogs.queue_path(c.chosen);
    auto logs = base::log::Capture::install();
    EXPECT_EQ(pick_folder(dialogs, "title"), c.chosen);
    auto warned = logs->with_message("folder dialog failed");
    EXPECT_EQ(warned.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(warned[0].field("error"), *c.failure);
    }
    // The total must equal the number of warnings found, so the first two cases log nothing at all
    // and the third logs the warning alone.
    EXPECT_EQ(logs->records().size(), warned.size());
  }
}

// The command over the real import layer: the reply's counts are those of
// the published READY.
TEST(ImportOldCommand, StagesARealOldInstall) {
  if (!imp::testing::have_peers()) GTEST_SKIP() << "sqlite3 or python3-nacl missing";
  TempDir tmp;
  // One in-memory store goes to both the maker of the old install and the import, so the two sides
  // work on the same credentials.
  auto store = std::make_shared<keystore::testing::MemoryStore>();
  const fs::path here = tmp / "new" / "data";
  put_file(here / "profile_id", "p-new");
  auto old = imp::testing::OldInstall::make(tmp / "old", *store);
  CommandDeps deps;
  deps.app_status = []() -> boost::asio::awaitable<std::expected<view::AppStatus, core::CoreError>> {
    co_return status_with(view::profile_status::Fresh{}, false);
  };
  deps.call_active = [] { return false; };
  deps.pick = [&](const std::string&) -> std::optional<fs::path> { return old.root; };
  deps.import = [&](fs::path chosen) { return imp::import_old_folder(store, here, std::move(chosen)); };
  bool restarted = false;
  deps.restart = [&] { restarted = true; };
  auto reply = run_sync(import_command(deps, std::nullopt));
  ASSERT_TRUE(reply);
  // The expected counts are read from READY and not written as constants, so the test does not
  // depend on what the made install contains, only on the reply and the file agreeing.
  auto ready = json::from_json<imp::Ready>(read_file(here / "import-pending" / "READY"));
  ASSERT_TRUE(ready);
  EXPECT_EQ(text_of(*reply), text_of(import_outcome_value(ready->files, ready->bytes)));
  EXPECT_TRUE(restarted);
}

// The start-up step: nothing staged gives the settings back as they were;
// a staged import is applied and the settings are read again.
TEST(ImportOldAtStart, ApplyStagedImport) {
  struct Case {
    const char* what;
    bool staged;
    bool staged_shell_json;
    Language want;
  };
  // The wanted language tells which source was used. English is only in the settings passed in,
  // System is what the "{}" in the current shell.json gives, and French is only in the staged
  // file.
  const Case cases[] = {
      {"nothing staged: the given settings, shell.json not read", false, false, Language::En},
      {"staged without shell.json: the current one read again", true, false, Language::System},
      {"staged with a French shell.json: French from now on", true, true, Language::Fr},
  };
  const auto before = texts::shell_language_override();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path data = tmp / "data";
    put_file(data / "shell.json", "{}");
    put_file(data / "profile_id", "p-new");
    if (c.staged) {
      put_file(data / "import-pending" / "READY", R"({"profile_id":"p-old","files":1,"bytes":1,"staged_at":null})");
      put_file(data / "import-pending" / "data" / "profile_id", "p-old");
      if (c.staged_shell_json) put_file(data / "import-pending" / "data" / "shell.json", R"({"lang":"fr"})");
    }
    // The credential store the configuration names, in a folder of this test's own.
    platform::testing::ScopedEnv env;
    env.set("BRINDLE_CREDENTIAL_DIR", (tmp / "vault").c_str());
    ShellConfig given;
    given.lang = Language::En;
    ShellConfig got = apply_staged_import(data, given, "0.1.3");
    EXPECT_EQ(got.lang, c.want);
    if (c.staged) {
      // The id was "p-new" before the call, so this shows that the staged files were moved in and
      // not merely that settings were read.
      EXPECT_EQ(read_file(data / "profile_id"), "p-old");
    }
    // The staged language has to become the shell's own override as well, not just a field of the
    // settings returned.
    if (c.want == Language::Fr) {
      EXPECT_EQ(texts::shell_language_override(), texts::LanguageOverride::fr);
    }
  }
  texts::set_shell_language_override(before);
}

}  // namespace
}  // namespace app::importold
