/*
 * Checks that an answer about crash reports stays in step between the profile's settings and the
 * list of excluded programs. The fixture opens a profile database in a temporary folder and puts a
 * fake in place of the list. Its tests seed either side, run wer_status or wer_set to the end,
 * then compare the result, the stored text and the fake's record of calls. The last two tests do
 * without the fixture and exercise the program name lookup and the file-backed list directly.
 */
#include "core/system/wer.hpp"

#include "base/log.hpp"
#include "core/profile/db.hpp"
#include "core/profile/meta.hpp"
#include "core/profile/test_util.hpp"
#include "core/system/fake_wer.hpp"
#include "core/testing/print.hpp"

#include <gtest/gtest.h>

namespace core::system {

namespace {

using profile::testing::run_sync;
using testing::FakeWerBackend;

// The expected calls in the table below spell this name out, as in "add brindle", so the two must
// change together.
constexpr const char* kExe = "brindle";

class Wer : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body but still runs TearDown, which is why the pool is
  // optional and tested before it is closed.
  void SetUp() override {
    auto pool = run_sync(profile::open_db(dir_.path()));
    ASSERT_TRUE(pool.has_value()) << to_string(pool.error());
    pool_.emplace(std::move(*pool));
    backend_ = std::make_shared<FakeWerBackend>();
  }
  void TearDown() override {
    if (pool_) run_sync(pool_->close());
  }

  // The lambda reads exe_fails_ when it is called, so a test can make the name lookup fail halfway
  // through.
  WerContext ctx() {
    WerContext c{*pool_, backend_};
    c.exe_name = [this]() -> std::expected<std::string, CoreError> {
      if (exe_fails_) return std::unexpected(CoreError::internal("current_exe: gone"));
      return std::string(kExe);
    };
    return c;
  }
  void put(std::optional<std::string> v) {
    ASSERT_TRUE(run_sync(profile::setting_set(*pool_, "wer_answer", std::move(v))).has_value());
  }
  // A failed read throws from value() and fails the test, so it cannot pass for "nothing stored".
  std::optional<std::string> stored() { return run_sync(profile::setting_get(*pool_, "wer_answer")).value(); }
  // The context is a temporary that the coroutine holds by reference; it lives until run_sync has
  // returned.
  std::expected<view::WerStatus, CoreError> status() { return run_sync(wer_status(ctx())); }
  std::expected<view::WerStatus, CoreError> set(bool exclude) { return run_sync(wer_set(ctx(), exclude)); }

  // Declared before the pool so that it is destroyed after it: the folder must outlast the open
  // database.
  profile::testing::TempDir dir_;
  std::optional<profile::Pool> pool_;
  std::shared_ptr<FakeWerBackend> backend_;
  bool exe_fails_ = false;
};

TEST(WerAnswerText, OnlyTheExactSpellings) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<WerAnswer> want;
  };
  const Case cases[] = {{"exclude", WerAnswer::Exclude}, {"keep", WerAnswer::Keep}, {"Keep", std::nullopt},
                        {"EXCLUDE", std::nullopt},       {"", std::nullopt},        {std::nullopt, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(wer_answer_from(c.text), c.want);
}

TEST_F(Wer, OtherSpellingsReadAsUnanswered) {
  for (const char* text : {"Keep", "EXCLUDE", " keep"}) {
    put(std::string(text));
    // The first flag says whether there is an answer, the second whether it is to exclude.
    EXPECT_EQ(status().value(), (view::WerStatus{false, false})) << text;
  }
}

TEST_F(Wer, AnInstallersExclusionIsAdoptedOnce) {
  auto log = base::log::Capture::install();
  backend_->excluded.insert(kExe);
  EXPECT_EQ(status().value(), (view::WerStatus{true, true}));
  EXPECT_EQ(stored(), "exclude");
  const auto adopted = log->with_message("installer's wer exclusion adopted");
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_EQ(adopted[0].target, "vellum_core::system");
  EXPECT_EQ(adopted[0].field("backend"), "fake");
  const auto calls = backend_->calls;
  EXPECT_EQ(status().value(), (view::WerStatus{true, true}));
  EXPECT_EQ(backend_->calls, calls) << "the second call does not ask the list";
}

TEST_F(Wer, NoExclusionLeavesTheQuestionOpen) {
  EXPECT_EQ(status().value(), (view::WerStatus{false, false}));
  EXPECT_EQ(stored(), std::nullopt);
  // The list now has the program, but without a name it cannot be matched, so nothing is adopted
  // or stored.
  exe_fails_ = true;
  backend_->excluded.insert(kExe);
  EXPECT_EQ(status().value(), (view::WerStatus{false, false})) << "an unknown program name is no answer, no error";
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(Wer, SetCallsTheListAsTheAnswerNeeds) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    bool on_list;
    bool exclude;
    std::vector<std::string> calls;
  };
  // Excluding adds without asking first. Keeping removes at once when "exclude" was stored;
  // otherwise it asks and removes only a listed program, so "keep" with a listed program gives "is
  // brindle", then "remove brindle".
  const Case cases[] = {
      {"keep after keep", "keep", false, false, {"is brindle"}},
      {"keep with nothing stored", std::nullopt, false, false, {"is brindle"}},
      {"keep after exclude", "exclude", true, false, {"remove brindle"}},
      // The list has it although the stored answer says otherwise: it goes.
      {"keep while an installer's exclusion is there", "keep", true, false, {"is brindle", "remove brindle"}},
      {"exclude again", "exclude", true, true, {"add brindle"}},
      {"exclude", std::nullopt, false, true, {"add brindle"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.before);
    // The cases share one fixture, so calls and entries left by the case before must go.
    backend_->calls.clear();
    backend_->excluded.clear();
    if (c.on_list) backend_->excluded.insert(kExe);
    EXPECT_EQ(set(c.exclude).value(), (view::WerStatus{true, c.exclude}));
    EXPECT_EQ(backend_->calls, c.calls);
    EXPECT_EQ(stored(), c.exclude ? "exclude" : "keep");
    EXPECT_EQ(backend_->excluded.contains(kExe), c.exclude) << "the list says what the answer says";
  }
}

TEST_F(Wer, AFailedCallStoresNothing) {
  auto log = base::log::Capture::install();
  put(std::string("keep"));
  backend_->fail_add = "adding the exclusion failed: disk full";
  auto r = set(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::internal("adding the exclusion failed: disk full"));
  // The old answer survives, so settings never claim an exclusion the list refused.
  EXPECT_EQ(stored(), "keep");
  const auto warned = log->with_message("wer call failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "adding the exclusion failed: disk full");
  EXPECT_EQ(warned[0].field("op"), "system.wer_set");

  // Unlike in wer_status, a missing name is an error here, passed on unchanged.
  exe_fails_ = true;
  auto no_name = set(false);
  ASSERT_FALSE(no_name.has_value());
  EXPECT_EQ(no_name.error(), CoreError::internal("current_exe: gone"));
  EXPECT_EQ(stored(), "keep");
}

TEST(WerExeName, TheRunningProgramsFileName) {
  auto name = exe_name();
  ASSERT_TRUE(name.has_value()) << to_string(name.error());
  // This is the test binary's own name, without a folder; renaming the binary breaks the check.
  EXPECT_EQ(*name, "core_system_test");
}

TEST(WerRegistryBackend, KeepsTheListInTheUserSettingsFile) {
  platform::testing::TempDir tmp;
  // Neither folder exists yet: the first lookup must cope with a missing file, and adding must
  // create the path.
  const auto file = tmp / "cfg" / "brindle" / "registry.json";
  auto backend = registry_backend(platform::open_user_registry(file));
  EXPECT_FALSE(backend->is_excluded(kExe));
  ASSERT_TRUE(backend->add_excluded(kExe).has_value());
  EXPECT_TRUE(backend->is_excluded(kExe));
  EXPECT_FALSE(backend->is_excluded("other"));
  // Another process's view of the same file.
  auto other = registry_backend(platform::open_user_registry(file));
  EXPECT_TRUE(other->is_excluded(kExe));
  ASSERT_TRUE(other->remove_excluded(kExe).has_value());
  // The first backend must notice a removal made through the second, so it cannot answer from an
  // old copy of the list.
  EXPECT_FALSE(backend->is_excluded(kExe));
  ASSERT_TRUE(backend->remove_excluded(kExe).has_value()) << "removing what is not there is fine";
}

}  // namespace
}  // namespace core::system
