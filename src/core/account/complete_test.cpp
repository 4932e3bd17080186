// The whole login against the test instance through the core: the plan,
// both requests, the checks of the answers, the completion's writes in their
// order, and the pin table after every way out.
#include "core/account/complete.hpp"

#include "base/base64.hpp"
#include "base/log.hpp"
#include "core/account/login.hpp"
#include "core/account/profile.hpp"
#include "core/account/restore.hpp"
#include "core/account/session.hpp"
#include "core/account/test_support.hpp"
#include "core/events/events.hpp"
#include "core/profile/meta.hpp"
#include "core/account/stored.hpp"
#include "instance/json.hpp"

#include <gtest/gtest.h>

namespace core::account::brindle_case_core_account_complete_test {
namespace {

using testing::AccountTest;
using testing::err;
using testing::kPassword;
using MS = keystore::testing::MemoryStore;

// Drives the login coroutine directly, without the dispatcher, and then looks at each place it may
// have touched: the credential store, the profile's database, the pin table, the held session and
// the requests the instance received.
class LoginFlow : public AccountTest {
 protected:
  std::expected<view::LoginResult, CoreError> log_in(std::string handle, std::optional<proto::links::HostRef> ref,
                                                    bool replace = false, std::string_view password = kPassword) {
    return run(login(core_, std::move(handle), base::SecretString(password), replace, std::move(ref)));
  }
  // Login also succeeds with DeviceExists, which is not a session, so that outcome fails the test
  // here too. The failure is not fatal: the caller goes on with an empty view and its comparisons
  // report the rest.
  view::SessionView ok(const std::expected<view::LoginResult, CoreError>& r) {
    EXPECT_TRUE(r) << (r ? "" : to_string(r.error()));
    if (!r || !std::holds_alternative<view::login_result::Ok>(*r)) {
      ADD_FAILURE() << "not logged in";
      return {};
    }
    return std::get<view::login_result::Ok>(*r).session;
  }
  // Entries are named by profile id, so the same entry of two profiles does not collide in the one
  // credential store.
  std::string name(std::string_view entry) { return profile::keystore_name(store()->id(), entry); }
  std::optional<std::string> entry(std::string_view e) {
    auto v = keystore_->peek(name(e));
    if (!v) return std::nullopt;
    return std::string(v->begin(), v->end());
  }
  // value() throws when the database read itself fails, so an empty result means that the row is
  // not there and not that it could not be read.
  std::optional<profile::HostRow> row() { return run(profile::host_get(store()->pool(), origin())).value(); }
  bool meta_has(std::string key) { return run(profile::meta_get(store()->pool(), std::move(key))).value().has_value(); }
  // What the instance received, read with its own parser.
  instance::json::Value last_body(std::string_view path) {
    auto seen = instance().traffic().last(path);
    EXPECT_TRUE(seen) << path;
    if (!seen) return {};
    auto v = instance::json::parse(seen->body);
    EXPECT_TRUE(v) << seen->body;
    return v ? *v : instance::json::Value();
  }
  // The body of the last PUT to the path: the stream's own GETs of the
  // profile may come after it.
  std::optional<std::string> last_put_body(std::string_view path) {
    const auto seen = instance().traffic().log();
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (it->method == "PUT" && it->path == path) return it->body;
    return std::nullopt;
  }
  std::string account_id() { return instance().accounts().account("alice")->account_id; }
  // A finish answer the instance would never give, in place of the real one.
  void fake_finish(std::string body) {
    // The start before it is answered for real, so the client gets as far as checking the finish.
    // The fault serves one request; the login after it meets the real instance again.
    instance::Fault f;
    f.path = "/acct/v1/login/finish";
    f.status = 200;
    f.body = std::move(body);
    f.times = 1;
    instance().traffic().add_fault(f);
  }
};

TEST_F(LoginFlow, AFreshProfileLogsInFromALinkAndKeepsItsPin) {
  // Subscribed before the login, since an event published earlier than the subscription would be
  // missed.
  auto rx = core_->bus.subscribe();
  base::log::ScopedCapture cap;
  auto view = ok(log_in("alice@localhost", link()));
  EXPECT_EQ(view.handle, "alice@localhost");
  EXPECT_EQ(view.origin, origin());
  EXPECT_EQ(view.instance_id, instance_id());
  EXPECT_EQ(view.account_id, account_id());
  EXPECT_EQ(view.profile.handle, "alice@localhost");

  // The start carries the user name alone and no proof; the finish a new device and no resume.
  auto start = last_body("/acct/v1/login/start");
  EXPECT_EQ(start.find("handle")->text, "alice");
  EXPECT_EQ(start.find("device_proof"), nullptr);
  auto finish = last_body("/acct/v1/login/finish");
  EXPECT_EQ(finish.find("device_name")->text, "test laptop");
  EXPECT_EQ(finish.find("resume"), nullptr);
  ASSERT_NE(finish.find("new_device"), nullptr);

  // What the completion wrote.
  EXPECT_EQ(core_->pins.get("localhost"), pin());
  auto key = keystore_->peek(name("device-key"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  // The stored entry is the key's 32-byte seed. Deriving the public key from it and finding the
  // one sent in the finish proves that the kept key is the registered one; a different key would
  // leave the profile unable to prove its device later.
  EXPECT_EQ(base::b64url_encode(DeviceKey::from_seed(std::span<const std::uint8_t, 32>(key->data(), 32)).public_key()),
            finish.find("new_device")->find("device_key")->text);
  EXPECT_FALSE(pending_device_key(*core_));
  EXPECT_EQ(row(), (profile::HostRow{origin(), "account", pin(), instance_id()}));
  const profile::Binding b{instance_id(), account_id(), "alice@localhost", origin()};
  // The binding is kept in three places, checked in turn: the open store's memory, the credential
  // store as JSON, and the database's meta table.
  EXPECT_EQ(store()->binding(), b);
  EXPECT_EQ(entry("binding"), json::to_json(b));
  EXPECT_TRUE(meta_has("binding"));
  auto kept = read_stored_session(*keystore_, store()->id());
  ASSERT_TRUE(kept);
  // The stored session and the binding are written separately. They have to agree on the account,
  // or the next start could not pair them.
  EXPECT_TRUE(matches_binding(*kept, b));
  EXPECT_EQ(run(cached_profile(store())), view.profile);

  // Answered, held and announced alike.
  EXPECT_EQ(current_session(*core_), view);
  auto changed = session_events(rx);
  // Exactly one event: the writes along the way are not announced, just the finished login.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].session, view);
  EXPECT_TRUE(std::holds_alternative<view::profile_status::LoggedIn>(changed[0].status));
  auto logged = cap->with_message("logged in");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "vellum_core::account");
}

TEST_F(LoginFlow, ABoundProfileLogsInByBareUserNameWithItsOwnKey) {
  ok(log_in("alice@localhost", link()));
  // Kept for comparison: logging in again on a bound profile must reuse this key and not write
  // another.
  const auto key_before = keystore_->peek(name("device-key"));
  core_->pins.remove("localhost");  // the hosts row brings it back
  // The bare name is completed from the profile's binding, so both spellings lead to the same
  // account and the same full handle.
  for (std::string handle : {"alice", "alice@localhost"}) {
    auto view = ok(log_in(handle, std::nullopt));
    EXPECT_EQ(view.handle, "alice@localhost");
    auto start = last_body("/acct/v1/login/start");
    EXPECT_NE(start.find("device_proof"), nullptr) << "the stored key proves the device";
    auto finish = last_body("/acct/v1/login/finish");
    // A device the instance already knows is resumed instead of being registered as new.
    EXPECT_NE(finish.find("resume"), nullptr);
    EXPECT_EQ(keystore_->peek(name("device-key")), key_before);
    EXPECT_EQ(core_->pins.get("localhost"), pin());
  }
  // Three logins in total, one fresh and two resumed, and still a single device on the account.
  EXPECT_EQ(instance().accounts().account("alice")->devices.size(), 1u);
}

TEST_F(LoginFlow, ABoundProfileRefusesAnotherAccount) {
  ok(log_in("alice@localhost", link()));
  instance().accounts().seed_account("bob", kPassword);
  const auto other = err(CoreErrorCode::ProfileBoundOther, "this profile is bound to another account");
  // The list varies the user, the host and the letter case. "Alice" is refused because the
  // comparison with the bound name is exact. The link itself is good in each round, so the handle
  // is what is refused.
  for (std::string handle : {"bob", "bob@localhost", "alice@other.example", "Alice"}) {
    auto r = log_in(handle, link());
    ASSERT_FALSE(r) << handle;
    EXPECT_EQ(r.error(), other) << handle;
  }
  auto moved = link();
  // Now the name is the bound one and the link is at odds: the same host with another port is
  // another origin, and the refusal has its own text.
  moved.origin = "https://localhost:1";
  auto r = log_in("alice", moved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), err(CoreErrorCode::ProfileBoundOther, "the link points to another instance than this profile's"));
}

TEST_F(LoginFlow, DeviceExistsThenReplaceWithTheSameKey) {
  // Another key already registered under this machine's device name.
  auto other = DeviceKey::generate();
  instance().accounts().seed_account("carol", kPassword, other.public_key(), "test laptop");
  // An older pin is planted so that putting it back can be told apart from simply removing the
  // link's pin.
  core_->pins.insert("localhost", "OLDPIN");
  auto first = log_in("carol@localhost", link());
  ASSERT_TRUE(first) << to_string(first.error());
  ASSERT_TRUE(std::holds_alternative<view::login_result::DeviceExists>(*first));
  const auto& exists = std::get<view::login_result::DeviceExists>(*first);
  EXPECT_EQ(exists.device_name, "test laptop");
  EXPECT_GT(exists.created_at, 0);
  EXPECT_EQ(core_->pins.get("localhost"), "OLDPIN") << "the link's pin is not kept";
  // DeviceExists is a question to the user, not a login, so the completion has not run: no key, no
  // binding, no session.
  EXPECT_FALSE(keystore_->contains(name("device-key")));
  EXPECT_FALSE(store()->binding());
  EXPECT_FALSE(current_session(*core_));
  // Remembered to show that the second attempt sends this same key. It was not stored, so it can
  // only have survived as the core's pending key.
  const auto first_key = last_body("/acct/v1/login/finish").find("new_device")->find("device_key")->text;

  // The last argument is the user's consent to replace the device that already has this name.
  auto view = ok(log_in("carol@localhost", link(), true));
  const auto second = last_body("/acct/v1/login/finish");
  EXPECT_EQ(second.find("new_device")->find("device_key")->text, first_key);
  EXPECT_TRUE(second.find("replace_device")->boolean);
  EXPECT_EQ(view.handle, "carol@localhost");
  EXPECT_EQ(core_->pins.get("localhost"), pin());
  const auto devices = instance().accounts().account("carol")->devices;
  // The new key takes the old device's place; a second device beside it would make this 2.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(base::b64url_encode(devices[0].key), first_key);
}

// Every refusal leaves the pin table as it was and stores nothing.
TEST_F(LoginFlow, FailuresRestoreThePinAndStoreNothing) {
  const std::string id = instance_id();
  // Just the handle and the instance vary, since those are what the client compares; the other
  // members are filled in so that the body decodes.
  auto session_body = [&](std::string handle, std::string instance) {
    return "{\"kind\":\"session\",\"session_token\":\"t\",\"account_id\":\"a\",\"handle\":\"" + handle +
           "\",\"device_id\":1,\"instance_id\":\"" + instance + "\"}";
  };
  // Without a finish_body the real instance answers, or the login stops before asking it. With
  // one, the password exchange succeeds up to the forged finish.
  struct Case {
    std::string name;
    std::string handle;
    std::string password;
    std::optional<std::string> finish_body;
    CoreError want;
  } cases[] = {
      {"empty password", "alice@localhost", "", std::nullopt,
       err(CoreErrorCode::Server, std::nullopt, net::ApiErrorCode::InvalidCredentials)},
      {"bare name on a fresh profile", "alice", std::string(kPassword), std::nullopt,
       CoreError::bad_request("a fresh profile logs in with a full handle pseudo@instance")},
      {"wrong password", "alice@localhost", "wrong password!", std::nullopt,
       err(CoreErrorCode::Server, std::nullopt, net::ApiErrorCode::InvalidCredentials)},
      {"another user", "alice@localhost", std::string(kPassword), session_body("bob@localhost", id),
       err(CoreErrorCode::InstanceChanged, "the host answered for another handle or instance")},
      {"another host", "alice@localhost", std::string(kPassword), session_body("alice@elsewhere.example", id),
       err(CoreErrorCode::InstanceChanged, "the host answered for another handle or instance")},
      {"another instance", "alice@localhost", std::string(kPassword), session_body("alice@localhost", "inst_x"),
       err(CoreErrorCode::InstanceChanged, "instance_id changed")},
      {"reauth", "alice@localhost", std::string(kPassword), "{\"kind\":\"reauthenticated\",\"login_id\":\"l\"}",
       CoreError::internal("unexpected reauth reply")},
      {"unknown kind", "alice@localhost", std::string(kPassword), "{\"kind\":\"later\"}",
       err(CoreErrorCode::Server, std::nullopt, net::ApiErrorCode::Unknown)},
  };
  // The eight cases run twice. With an earlier pin in the table that pin must be back afterwards;
  // without one the entry must be gone, not left holding the link's pin.
  for (std::optional<std::string> before : {std::optional<std::string>("OLDPIN"), std::optional<std::string>()}) {
    for (const auto& c : cases) {
      if (before) {
        core_->pins.insert("localhost", *before);
      } else {
        core_->pins.remove("localhost");
      }
      // Planted just for the cases that get as far as the finish: a fault nobody used up would be
      // served to the case after it.
      if (c.finish_body) fake_finish(*c.finish_body);
      auto r = log_in(c.handle, link(), false, c.password);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.want) << c.name;
      EXPECT_EQ(core_->pins.get("localhost"), before) << c.name;
      // Each refusal comes before the completion's first write, which is the device key, so this
      // and the following checks find nothing of it.
      EXPECT_FALSE(keystore_->contains(name("device-key"))) << c.name;
      EXPECT_FALSE(keystore_->contains(name("session"))) << c.name;
      EXPECT_FALSE(store()->binding()) << c.name;
      EXPECT_FALSE(row()) << c.name;
      EXPECT_FALSE(current_session(*core_)) << c.name;
    }
  }
}

TEST_F(LoginFlow, AnotherInstanceIdIsCaughtBeforeKe3IsSent) {
  // Set in memory alone, which is enough for login to treat the profile as bound: the bare name
  // "alice" is accepted and another instance_id is expected.
  store()->set_binding(profile::Binding{"inst_someone_else", "a", "alice@localhost", origin()});
  core_->pins.remove("localhost");
  auto r = log_in("alice", link());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), err(CoreErrorCode::InstanceChanged, "the instance answered with another instance_id"));
  // One start and no finish: the start's answer already carries the instance_id, so the mismatch
  // ends the login before the second request goes out.
  EXPECT_EQ(instance().traffic().count("/acct/v1/login/start"), 1u);
  EXPECT_EQ(instance().traffic().count("/acct/v1/login/finish"), 0u);
  EXPECT_EQ(core_->pins.get("localhost"), std::nullopt);
}

TEST_F(LoginFlow, AReplacedProfileRegistersANewKeyAndLiftsItsMark) {
  ok(log_in("alice@localhost", link()));
  const auto old_key = keystore_->peek(name("device-key"));
  // The mark is written the way a real replacement would write it, so lifting it has to undo both
  // the flag in memory and the row in the database.
  ASSERT_TRUE(run(profile::set_replaced(store(), true)));
  // The first session's stream would hear of the replacement and mark the
  // profile replaced again after the second login lifted the mark.
  stop_stream(*core_);
  set_session(*core_, std::nullopt);
  // The old key is still registered under this device name, so the new one can only get in by
  // replacing it.
  ok(log_in("alice", std::nullopt, true));
  auto finish = last_body("/acct/v1/login/finish");
  EXPECT_EQ(finish.find("resume"), nullptr) << "a replaced device does not resume";
  EXPECT_NE(keystore_->peek(name("device-key")), old_key);
  EXPECT_FALSE(store()->is_replaced());
  EXPECT_FALSE(meta_has("replaced"));
}

TEST_F(LoginFlow, AProfileThatCannotBeFetchedShowsThePlaceholder) {
  instance().traffic().add_fault(instance::Fault::error("/acct/v1/profile", 503, "unavailable"));
  auto view = ok(log_in("alice@localhost", link()));
  EXPECT_EQ(view.profile, profile_from_handle("alice@localhost"));
  // The placeholder must not be cached, or a later start would show it as if the instance had
  // given it.
  EXPECT_FALSE(meta_has("profile_cache"));
  EXPECT_EQ(current_session(*core_), view);
}

TEST_F(LoginFlow, ProfileGetNeedsASessionAndPublishes) {
  auto r = run(get_profile(core_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), err(CoreErrorCode::NotLoggedIn));
  // Refused before any request is sent: without a session there is no token to ask with.
  EXPECT_EQ(instance().traffic().count("/acct/v1/profile"), 0u);

  ok(log_in("alice@localhost", link()));
  // The login has already cached the profile. Deleting that row makes the check below prove that
  // get_profile writes it itself.
  ASSERT_TRUE(run(profile::meta_delete(store()->pool(), "profile_cache")));
  auto rx = core_->bus.subscribe();
  auto got = run(get_profile(core_));
  ASSERT_TRUE(got) << to_string(got.error());
  EXPECT_EQ(got->handle, "alice@localhost");
  EXPECT_EQ(run(cached_profile(store())), *got);
  EXPECT_EQ(current_session(*core_)->profile, *got);
}

TEST_F(LoginFlow, ProfileUpdateSendsTheTextsAsGiven) {
  ok(log_in("alice@localhost", link()));
  // The stream answers the instance's notice of each update with a fetch of
  // its own, published whenever it comes back: it would race the checks.
  stop_stream(*core_);
  // Empty texts, outer spaces, a non-ASCII letter and markup: trimming or rewriting on the way
  // would show in the sent body or in the answer.
  for (auto [name, description] : {std::pair<std::string, std::string>{"", ""}, {"  Alice \u00e9 ", "*hi*"}}) {
    auto got = run(update_profile(core_, name, description));
    ASSERT_TRUE(got) << to_string(got.error());
    EXPECT_EQ(got->display_name, name);
    EXPECT_EQ(got->description_md, description);
    EXPECT_EQ(last_put_body("/acct/v1/profile"), json::to_json(wire::ProfileUpdateReq{name, description}));
    EXPECT_EQ(current_session(*core_)->profile, *got);
    EXPECT_EQ(run(cached_profile(store())), *got);
  }
  // Too long for the instance: its refusal, and nothing published.
  const auto before = current_session(*core_)->profile;
  // The client does not measure the text: the PUT goes out in full and the instance is the one to
  // refuse it.
  const std::string long_text(2'000, 'x');
  auto refused = run(update_profile(core_, long_text, long_text));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, CoreErrorCode::Server);
  EXPECT_EQ(last_put_body("/acct/v1/profile"), json::to_json(wire::ProfileUpdateReq{long_text, long_text}));
  // Session and cache still hold the last accepted profile, so a refused edit does not show up
  // after a restart either.
  EXPECT_EQ(current_session(*core_)->profile, before);
  EXPECT_EQ(run(cached_profile(store())), before);
}

TEST_F(LoginFlow, ProfileUpdateEndsASessionTheInstanceNoLongerAccepts) {
  struct Case {
    std::string code;
    CoreError want;
    // Both codes end the session, but only device_replaced also marks the profile; after
    // session_invalid the user can log in again with the same device.
    bool replaced;
  } cases[] = {
      {"device_replaced", err(CoreErrorCode::ProfileReplaced, "device replaced"), true},
      {"session_invalid", err(CoreErrorCode::Server, "gone", net::ApiErrorCode::SessionInvalid), false},
  };
  for (const auto& c : cases) {
    // The first round leaves the profile replaced, so the second needs a login that registers a
    // new key in place of the old one and lifts the mark.
    ok(log_in("alice@localhost", link(), true));
    auto before = run(cached_profile(store()));
    instance::Fault f = instance::Fault::error("/acct/v1/profile", 401, c.code, "gone");
    // The stream reads the same path with GET; without the method it could use up the single fault
    // before the update is sent.
    f.method = "PUT";
    f.times = 1;
    instance().traffic().add_fault(f);
    auto r = run(update_profile(core_, "n", "d"));
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error(), c.want) << c.code;
    EXPECT_FALSE(current_session(*core_)) << c.code;
    EXPECT_FALSE(keystore_->contains(name("session"))) << c.code;
    EXPECT_EQ(store()->is_replaced(), c.replaced) << c.code;
    EXPECT_EQ(run(cached_profile(store())), before) << c.code;
    if (c.replaced) {
      // Read-only now, before the session is even asked for.
      auto again = run(update_profile(core_, "n", "d"));
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), err(CoreErrorCode::ProfileReplaced, "this profile's device was replaced: read-only"));
    }
  }
}

// The completion alone, stopped by the credential store at each of its
// writes, then what the next start makes of what was left.
class Completion : public LoginFlow {
 protected:
  // Builds the answer finish_login expects without going through a login. The account is seeded
  // with the given key and the token belongs to a session opened on the instance, so the profile
  // can be fetched with it.
  wire::SessionResp session_of(const std::string& user, const DeviceKey& key) {
    instance().accounts().seed_account(user, kPassword, key.public_key(), "test laptop");
    auto token = instance().accounts().open_session(user, 1);
    EXPECT_TRUE(token);
    wire::SessionResp s;
    s.session_token = base::SecretString(token.value_or(""));
    s.account_id = instance().accounts().account(user)->account_id;
    s.handle = user + "@localhost";
    s.device_id = 1;
    s.instance_id = instance_id();
    return s;
  }
};

TEST_F(Completion, WritesInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    std::string entry;  // the credential-store write that fails
    // What must exist after the run, in the order it is written: the columns turn from true to
    // false where the completion stopped. The sealed database row and the finished binding are
    // separate because a failure can fall between them.
    bool key_stored, row, meta_binding, binding, session;
    std::string next_start;  // the profile's state after a restart
  } cases[] = {
      {"device-key", false, false, false, false, false, "fresh"},
      // The sealed row alone: the next open completes the entry from it.
      {"binding", true, true, true, false, false, "bound_logged_out"},
      {"session", true, true, true, true, false, "bound_logged_out"},
      {"", true, true, true, true, true, "logged_in"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // Each case has its own folder and its own account, "p1" with "u1" and so on, so nothing one
    // case left behind can satisfy the checks of another.
    const std::string folder = "p" + std::to_string(++n);
    drop_core();
    open_core(folder);
    auto rx = core_->bus.subscribe();
    // Taken through the pending slot and not generated directly, so that the completion has a
    // pending key to clear.
    const auto key = pending_or_new_device_key(*core_);
    core_->pins.insert("localhost", pin());
    // The fault hits the one named entry once; other writes go through, and so does the restart
    // below. An empty name plants nothing and gives the complete run.
    if (!c.entry.empty()) keystore_->fail(MS::Op::Set, MS::backend_error(name(c.entry)), 1, name(c.entry));
    auto done = run(finish_login(core_, store(), origin(), std::nullopt, session_of("u" + std::to_string(n), key),
                                 key.clone()));
    EXPECT_EQ(done.has_value(), c.entry.empty());
    if (!done) {
      EXPECT_EQ(done.error().code, CoreErrorCode::Internal);
      EXPECT_FALSE(current_session(*core_));
      EXPECT_TRUE(session_events(rx).empty());
    }
    EXPECT_EQ(keystore_->contains(name("device-key")), c.key_stored);
    // The key is pending or stored, not both and not neither: it leaves the slot just when its own
    // write has succeeded.
    EXPECT_EQ(pending_device_key(*core_).has_value(), !c.key_stored);
    EXPECT_EQ(row().has_value(), c.row);
    if (c.row) {
      EXPECT_EQ(row()->pin, pin()) << "without a pin of its own the row takes the table's";
    }
    EXPECT_EQ(meta_has("binding"), c.meta_binding);
    // In the case where the credential store refuses the binding, the database row is there and
    // this is still empty: the store adopts a binding only once both writes are done.
    EXPECT_EQ(store()->binding().has_value(), c.binding);
    EXPECT_EQ(keystore_->contains(name("session")), c.session);

    // The next start.
    drop_core();
    // The same folder opened by a new core stands for a restart, with what the stopped completion
    // left as its only input.
    open_core(folder);
    auto reopened = run(restore_session(core_));
    ASSERT_TRUE(reopened) << to_string(reopened.error());
    auto status = json::to_json(status_of(*core_, **reopened));
    // A failed session write costs a new login but not the binding; a failed key write leaves a
    // profile that is still fresh.
    EXPECT_NE(status.find("\"state\":\"" + c.next_start + "\""), std::string::npos) << status;
    end_session(*core_);
  }
}

TEST_F(Completion, ABindingOfAnotherAccountFailsAfterTheKeyAndTheRow) {
  // The same instance but another account, so the refusal comes from storing the binding and not
  // from an instance check.
  store()->set_binding(profile::Binding{instance_id(), "someone", "someone@localhost", origin()});
  const auto key = DeviceKey::generate();
  auto done = run(finish_login(core_, store(), origin(), "PIN", session_of("erin", key), key.clone()));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), err(CoreErrorCode::ProfileBoundOther));
  EXPECT_TRUE(keystore_->contains(name("device-key")));
  // The steps before the binding are not undone. The row also shows that a pin passed in is
  // recorded as given, without asking the table.
  EXPECT_EQ(row(), (profile::HostRow{origin(), "account", "PIN", instance_id()}));
  EXPECT_FALSE(keystore_->contains(name("session")));
  EXPECT_FALSE(current_session(*core_));
}

}  // namespace
}  // namespace core::account
