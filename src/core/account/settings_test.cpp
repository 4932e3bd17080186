/*
 * Runs the settings operations and app_status on a CoreRig and checks the stored rows beside the
 * answers. The SettingsOps tests share a fixture whose get and set go through the real operations,
 * while row reads the table directly, so a mistake made equally in writing and reading back would
 * still show. The app_status tests build their own rig, because they arrange the keystore or the
 * session before the first call.
 */
#include "core/account/settings.hpp"

#include "core/profile/meta.hpp"
#include "core/profile/store.hpp"
#include "core/testing/core_rig.hpp"
#include "platform/testing/scoped_env.hpp"
#include "core/testing/print.hpp"

#include <gtest/gtest.h>

namespace core::account::brindle_case_core_account_settings_test {

namespace {

using core::testing::CoreRig;
using view::Language;

class SettingsOps : public ::testing::Test {
 protected:
  SettingsOps() { rig.open(); }
  // Throws on failure because gtest's ASSERT macros need a function returning void; the exception
  // fails the running test.
  view::Settings get() {
    auto s = rig.run(settings_get(rig.core));
    if (!s) throw std::runtime_error(to_string(s.error()));
    return *s;
  }
  // Hands the result back unjudged, since several tests expect the refusal.
  std::expected<view::Settings, CoreError> set(view::SettingsPatch p) { return rig.run(settings_set(rig.core, p)); }
  // Bypasses the forgotten check and the language mapping, so it shows what is stored even when
  // the operations answer defaults.
  std::optional<std::string> row(std::string key) { return *rig.run(setting_get(rig.store()->pool(), key)); }

  CoreRig rig;
};

TEST_F(SettingsOps, DefaultsAndLanguage) {
  // With no rows stored, the answer equals a default-constructed Settings.
  EXPECT_EQ(get(), view::Settings{});
  auto fr = set({Language::Fr, std::nullopt, std::nullopt});
  ASSERT_TRUE(fr.has_value());
  EXPECT_EQ(fr->language, Language::Fr);
  EXPECT_EQ(get(), *fr) << "settings.set answers what settings.get reads";
  ASSERT_TRUE(set({Language::System, std::nullopt, std::nullopt}));
  EXPECT_EQ(row("language"), "system") << "choosing system keeps a row";
  EXPECT_EQ(get().language, Language::System);
  // Written past settings_set, which can only produce the three known texts; a row like this has
  // to come from elsewhere.
  ASSERT_TRUE(rig.run(setting_set(rig.store()->pool(), "language", std::string("FR"))));
  EXPECT_EQ(get().language, Language::System) << "only the exact texts count";
}

TEST_F(SettingsOps, DeviceIds) {
  struct Case {
    const char* name;
    std::optional<std::string> given;
    std::optional<std::string> after;  // stored after the call
    bool fails;
  };
  const std::string at_limit(512, 'm');
  std::string three_byte;
  for (int i = 0; i < 200; ++i) three_byte += "\xe2\x82\xac";  // 200 characters, 600 bytes
  // The rows run in order on one profile and build on each other: "none leaves it" expects the
  // text stored just before, and both refused ids expect the 512-byte value still in place.
  const Case cases[] = {
      {"a text is stored unchanged", std::string(" mic 1 "), std::string(" mic 1 "), false},
      {"none leaves it", std::nullopt, std::string(" mic 1 "), false},
      {"512 bytes", at_limit, at_limit, false},
      {"513 bytes", std::string(513, 'm'), at_limit, true},
      {"600 bytes in 200 characters", three_byte, at_limit, true},
      {"the empty text removes it", std::string(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = set({std::nullopt, c.given, std::nullopt});
    if (c.fails) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), CoreError::bad_request("device id too long"));
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->mic_device_id, c.after);
    }
    EXPECT_EQ(row("mic_device_id"), c.after);
    // The microphone patch must not spill over into the other device key.
    EXPECT_EQ(get().speaker_device_id, std::nullopt);
  }
}

TEST_F(SettingsOps, WritesBeforeAFailureStay) {
  ASSERT_TRUE(set({std::nullopt, std::string("old-mic"), std::string("old-speaker")}));
  // The language goes in first, the 600-byte microphone id is refused, and the speaker "s" is
  // never tried, hence the old speaker below.
  auto r = set({Language::En, std::string(600, 'x'), std::string("s")});
  ASSERT_FALSE(r.has_value());
  const auto now = get();
  EXPECT_EQ(now.language, Language::En);
  EXPECT_EQ(now.mic_device_id, "old-mic");
  EXPECT_EQ(now.speaker_device_id, "old-speaker");
}

TEST_F(SettingsOps, AForgottenProfileReadsDefaultsAndRefusesWrites) {
  ASSERT_TRUE(set({Language::Fr, std::string("mic"), std::nullopt}));
  // Changes only the health the store reports. The rows remain, so the default settings that
  // follow come from the check and not from an empty table.
  rig.store()->set_health(profile::ProfileHealth::forgotten);
  EXPECT_EQ(get(), view::Settings{});
  EXPECT_EQ(set({Language::En, std::nullopt, std::nullopt}).error(), CoreError::make(CoreErrorCode::ProfileDamaged));
  // Given no value this would remove the row, and a removal is refused like any other write.
  EXPECT_EQ(rig.run(setting_write(rig.core, "language", std::nullopt)).error().code, CoreErrorCode::ProfileDamaged);
  EXPECT_EQ(rig.run(setting_read(rig.core, "language")).value(), std::nullopt);
  rig.store()->set_health(profile::ProfileHealth::ok);  // the rows themselves were not touched
  EXPECT_EQ(row("language"), "fr");
}

TEST(AppStatusOp, AFailedOpenIsTheAnswerAndTheNextOneOpensAgain) {
  CoreRig rig;
  platform::testing::ScopedEnv env;
  // Points the user configuration folder into the rig's own directory, so the test does not depend
  // on the real one of whoever runs it.
  env.set("XDG_CONFIG_HOME", (rig.dir.path() / "config").c_str());
  rig.open();
  // The injected keystore timeout hits the first open and surfaces as Internal. The second call
  // succeeds on the same core, so a failed open is not remembered as the final answer.
  rig.ks->fail(keystore::testing::MemoryStore::Op::Get, keystore::testing::MemoryStore::lock_timeout());
  auto first = rig.run(app_status(rig.core));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().code, CoreErrorCode::Internal);
  auto second = rig.run(app_status(rig.core));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->profile, view::ProfileStatus(view::profile_status::Fresh{}));
  EXPECT_FALSE(second->test_hooks);
  EXPECT_FALSE(second->home.has_value());
}

TEST(AppStatusOp, ReplacedWinsOverASessionInMemory) {
  CoreRig rig;
  platform::testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (rig.dir.path() / "config").c_str());
  rig.open();
  const profile::Binding b{"i", "a", "alice@example.org", "https://example.org"};
  rig.bind(b);
  rig.store()->set_replaced_flag(true);
  view::SessionView v;
  v.handle = b.handle;
  // Placed straight into the slot without set_session or its lock, before any operation runs on
  // this core.
  rig.core->session.emplace(CurrentSession{base::SecretString("t"), v});
  auto st = rig.run(app_status(rig.core));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->profile, view::ProfileStatus(view::profile_status::Replaced{b.handle, b.origin}));
  // The session is reported as held even though the profile status says Replaced; neither field
  // suppresses the other.
  EXPECT_TRUE(st->session.has_value());
}

}  // namespace
}  // namespace core::account
