/*
 * Exercises the sealed profile cache and publish_profile against the fixture's store and core.
 * cache_text and put_cache work beneath the cache functions, unsealing and sealing the meta row
 * themselves, so the tests can compare the exact JSON and plant rows that cache_profile would not
 * write. updates drains a subscription and so shows what was announced since the previous drain.
 * The publish test adds state step by step, so its order matters: first no store and no session,
 * then a store, then a session.
 */
#include "core/account/profile.hpp"

#include "core/account/test_support.hpp"
#include "core/events/events.hpp"
#include "core/profile/meta.hpp"

#include <gtest/gtest.h>

namespace core::account::brindle_case_core_account_profile_test {
namespace {

using testing::AccountTest;

// The expected JSON strings below spell out these values, with pv 3 and no avatar, so a change
// here has to be made there as well.
wire::Profile sample() { return wire::Profile{"alice@localhost", "Alice", "*hi*", std::nullopt, 3}; }

class AccountProfile : public AccountTest {
 protected:
  // A failed read, a missing row and a row that does not unseal all give none, so a comparison
  // with expected JSON fails for each.
  std::optional<std::string> cache_text() {
    auto row = run(profile::meta_get(store()->pool(), "profile_cache"));
    if (!row || !*row) return std::nullopt;
    auto plain = store()->unseal("meta", "profile_cache", **row);
    if (!plain) return std::nullopt;
    return std::string(plain->view());
  }
  void put_cache(std::string_view json) {
    auto sealed = store()->seal("meta", "profile_cache",
                                std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    // A fatal assertion returns from this helper alone; the calling test carries on after it.
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(run(profile::meta_set(store()->pool(), "profile_cache", std::move(*sealed))));
  }
  std::vector<wire::Profile> updates(events::Receiver& rx) {
    std::vector<wire::Profile> out;
    for (;;) {
      // Events of other kinds are consumed and dropped; the loop ends at the first result that
      // holds no event.
      auto r = rx.try_recv();
      auto* e = std::get_if<events::EventPtr>(&r);
      if (!e) break;
      if (auto* u = std::get_if<events::ProfileUpdated>(&(*e)->kind())) out.push_back(u->profile);
    }
    return out;
  }
};

TEST_F(AccountProfile, CacheWritesTheProfileSealedWithAnAbsentAvatarAsNull) {
  run(cache_profile(store(), sample()));
  EXPECT_EQ(cache_text(),
            R"({"handle":"alice@localhost","display_name":"Alice","description_md":"*hi*","avatar_sha256":null,"pv":3})");
  auto with_avatar = sample();
  with_avatar.avatar_sha256 = std::string(64, 'a');
  run(cache_profile(store(), with_avatar));
  EXPECT_EQ(run(cached_profile(store())), with_avatar);
}

TEST_F(AccountProfile, CacheReadsBackANullOrAMissingAvatar) {
  struct Case {
    std::string json;
    std::optional<wire::Profile> want;
  } cases[] = {
      {R"({"handle":"alice@localhost","display_name":"Alice","description_md":"*hi*","avatar_sha256":null,"pv":3})",
       sample()},
      {R"({"handle":"alice@localhost","display_name":"Alice","description_md":"*hi*","pv":3})", sample()},
      {R"({"handle":"alice@localhost","display_name":"Alice"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    put_cache(c.json);
    EXPECT_EQ(run(cached_profile(store())), c.want) << c.json;
  }
  // A row sealed for another row key does not open.
  auto sealed = store()->seal("meta", "binding", std::span<const std::uint8_t>());
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(run(profile::meta_set(store()->pool(), "profile_cache", std::move(*sealed))));
  EXPECT_EQ(run(cached_profile(store())), std::nullopt);
}

TEST_F(AccountProfile, ACacheWriteThatFailsIsDroppedSilently) {
  put_cache(R"({"handle":"h","display_name":"","description_md":"","avatar_sha256":null,"pv":1})");
  auto damaged = profile::ProfileStore::new_damaged(store()->id(), store()->pool());
  run(cache_profile(damaged, sample()));  // no key to seal with
  // The planted row still reads back with pv 1; a write that had got through would show pv 3.
  EXPECT_EQ(run(cached_profile(store())), (wire::Profile{"h", "", "", std::nullopt, 1}));
}

TEST_F(AccountProfile, PublishCachesUpdatesTheViewAndAnnounces) {
  auto rx = core_->bus.subscribe();
  // Neither a store nor a session: only the event.
  EXPECT_EQ(run(publish_profile(core_, sample())), sample());
  EXPECT_EQ(updates(rx), std::vector<wire::Profile>{sample()});

  // A store, no session: cached and announced.
  store();
  auto second = sample();
  // Raising pv from 3 to 4 keeps this publish distinguishable from the first one.
  second.pv = 4;
  run(publish_profile(core_, second));
  EXPECT_EQ(run(cached_profile(store())), second);
  EXPECT_EQ(updates(rx), std::vector<wire::Profile>{second});
  EXPECT_FALSE(core_->session);

  // With a session only its view's profile changes.
  view::SessionView view{"alice@localhost", "acct", 7, origin(), instance_id(), sample()};
  core_->session.emplace(CurrentSession{base::SecretString("tok"), view});
  auto third = sample();
  third.display_name = "Alice B.";
  run(publish_profile(core_, third));
  // The expected view gets the new profile and nothing else, so a publish that altered another
  // compared field would fail here.
  view.profile = third;
  EXPECT_EQ(core_->session->view, view);
  EXPECT_EQ(core_->session->token.view(), "tok");
  EXPECT_EQ(updates(rx), std::vector<wire::Profile>{third});
}

}  // namespace
}  // namespace core::account
