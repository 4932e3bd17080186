// Registration, password change and logout against the test instance: what
// is checked before anything is sent, the bodies as the instance reads them,
// and what each outcome leaves of the session.
#include "core/account/device.hpp"
#include "core/account/login.hpp"
#include "core/account/logout.hpp"
#include "core/account/password.hpp"
#include "core/account/register.hpp"
#include "core/account/session.hpp"
#include "core/account/test_support.hpp"
#include "core/events/events.hpp"
#include "core/profile/folders.hpp"
#include "core/profile/meta.hpp"
#include "base/log.hpp"
#include "instance/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace core::account::brindle_case_core_account_writes_test {
namespace {

using instance::Fault;
using testing::err;
using testing::kPassword;

constexpr std::string_view kCode = "ABCDEFGHJK";
constexpr std::string_view kNewPassword = "a brand new passphrase";

// An error in the shape of an instance's refusal. check_registration and the registration use the
// same shape for a bad code or user name they find themselves, so this error alone does not prove
// that a request was sent.
CoreError refused(net::ApiErrorCode server, std::optional<std::string> detail = std::nullopt) {
  return CoreError{CoreErrorCode::Server, server, std::move(detail)};
}

profile::Binding binding_for(std::string handle, std::string origin) {
  return profile::Binding{"inst-1", "acc-1", std::move(handle), std::move(origin)};
}

// The checks run in a fixed order: binding, password length, code, user name. Several rows break
// more than one rule, and the error they expect shows which check comes first: bob, with a short
// password and a bad code, is told only about the binding.
TEST(CheckRegistration, RefusalsComeInTheirOrder) {
  const auto bound = binding_for("alice@chat.example", "https://chat.example");
  const auto bare = binding_for("alice", "https://chat.example");
  const auto bound_other = err(CoreErrorCode::ProfileBoundOther, "this profile is already bound to an account");
  const auto too_short = err(CoreErrorCode::PasswordTooShort, "passwords have at least 10 characters (D7)");
  const auto bad_code = refused(net::ApiErrorCode::InvalidRegCode);
  const auto bad_user = refused(net::ApiErrorCode::HandleInvalid);
  struct Case {
    const char* name;
    std::optional<profile::Binding> binding;
    std::string origin, user, password, code;
    std::expected<std::string, CoreError> want;
  };
  // Exactly ten characters, the shortest password that passes; the row with "nine char" is one
  // below.
  const std::string ok_pw = "ten chars!";
  // An accepted code comes back in its normal form: upper case, without hyphens, and with
  // look-alike letters turned into digits. In "oil0-1234-56" the o becomes 0 and both i and l
  // become 1, which gives 0110123456. User names and origins are not folded this way, so a capital
  // letter in either one is refused.
  const Case cases[] = {
      {"fresh, all good", std::nullopt, "https://chat.example", "alice", ok_pw, "abcd-efghjk", "ABCDEFGHJK"},
      {"code read as people type it", std::nullopt, "https://x.example", "a.b", ok_pw, "oil0-1234-56", "0110123456"},
      {"bound, same user and origin", bound, "https://chat.example", "alice", ok_pw, std::string(kCode),
       std::string(kCode)},
      {"bound with a handle without instance", bare, "https://chat.example", "alice", ok_pw, std::string(kCode),
       std::string(kCode)},
      {"bound to another user, before a short password", bound, "https://chat.example", "bob", "short", "bad",
       std::unexpected(bound_other)},
      {"bound to another origin", bound, "https://other.example", "alice", ok_pw, std::string(kCode),
       std::unexpected(bound_other)},
      {"origin compared byte for byte", bound, "https://Chat.example", "alice", ok_pw, std::string(kCode),
       std::unexpected(bound_other)},
      {"9 characters, before a bad code", std::nullopt, "https://chat.example", "alice", "nine char", "bad",
       std::unexpected(too_short)},
      {"bad code, before a bad user name", std::nullopt, "https://chat.example", "Alice", ok_pw, "ABCDEFGHJ",
       std::unexpected(bad_code)},
      {"a capital letter in the user name", std::nullopt, "https://chat.example", "Alice", ok_pw,
       std::string(kCode), std::unexpected(bad_user)},
      {"a user name with an instance", std::nullopt, "https://chat.example", "alice@chat.example", ok_pw,
       std::string(kCode), std::unexpected(bad_user)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_registration(c.binding, c.origin, c.user, c.password, c.code), c.want) << c.name;
  }
}

TEST(LogoutAnswer, WhichFailuresReachThePages) {
  const auto invalid = refused(net::ApiErrorCode::SessionInvalid);
  const auto replaced = refused(net::ApiErrorCode::DeviceReplaced);
  const auto down = err(CoreErrorCode::Network, "connection refused");
  using R = std::expected<void, CoreError>;
  struct Case {
    bool all;
    R request;
    R want;
  };
  // An invalid session counts as success in both forms, since there is nothing left to log out of.
  // Other failures are passed on only when all devices were to be logged out; for this device
  // alone they are swallowed, because the local session ends anyway.
  const Case cases[] = {
      {false, R{}, R{}},
      {true, R{}, R{}},
      {false, std::unexpected(invalid), R{}},
      {true, std::unexpected(invalid), R{}},
      {false, std::unexpected(replaced), R{}},
      {true, std::unexpected(replaced), std::unexpected(replaced)},
      {false, std::unexpected(down), R{}},
      {true, std::unexpected(down), std::unexpected(down)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logout_answer(c.all, c.request), c.want)
        << c.all << " " << (c.request ? "ok" : to_string(c.request.error()));
  }
}

class WritesTest : public testing::AccountTest {
 protected:
  // AccountTest::configure calls this after it has added alice, so both she and the registration
  // code exist in each test of this fixture.
  void configure_instance(instance::InstanceConfig& c) override { c.reg_codes = {{std::string(kCode), 20}}; }

  // The link passed along carries the instance's pin, so a test can register without putting a pin
  // in the core first.
  std::expected<view::SessionView, CoreError> register_as(std::string user, std::string code = std::string(kCode),
                                                         std::string_view password = kPassword) {
    return run(register_account(core_, link(), std::move(code), std::move(user), base::SecretString(password)));
  }
  std::expected<void, CoreError> change(std::string_view old_password, std::string_view new_password) {
    return run(change_password(core_, base::SecretString(old_password), base::SecretString(new_password)));
  }

  // Logged in as alice the ordinary way: the profile bound, its device key
  // stored, the session kept and its stream started.
  void log_in(bool replace_device = false) {
    // A login that succeeds as a call can still answer with something other than Ok, so both
    // layers are checked. A failed ASSERT leaves only this helper, not the test that called it.
    auto r = run(login(core_, "alice@localhost", base::SecretString(kPassword), replace_device, link()));
    ASSERT_TRUE(r) << to_string(r.error());
    ASSERT_TRUE(std::holds_alternative<view::login_result::Ok>(*r));
    // Kept for comparing Bearer headers and for checking that a session survived. Each further
    // log_in() replaces it.
    token_ = std::string(session_with_token(*core_)->token.view());
  }

  // Keystore entries are named per profile, so the store's id is part of the name. Asking for a
  // name therefore opens the profile if no operation has opened it yet.
  std::string name(std::string_view entry) { return profile::keystore_name(store()->id(), entry); }
  bool session_entry() { return keystore_->contains(name("session")); }

  instance::json::Value body(const std::string& text) {
    auto v = instance::json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : instance::json::Value();
  }
  // Reads the newest request to this path, so after repeated attempts it shows the last one.
  instance::json::Value last_body(std::string_view path) {
    auto seen = instance().traffic().last(path);
    EXPECT_TRUE(seen) << path;
    return seen ? body(seen->body) : instance::json::Value();
  }
  // What the operations sent: the account stream, the profile fetch and the
  // guild module's own-instance probe run beside them after the login.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& seen : instance().traffic().log()) {
      // These requests come at moments of their own, so leaving them in would make the exact
      // comparisons of paths fail at random.
      if (seen.path != "/acct/v1/stream" && seen.path != "/acct/v1/profile" && seen.path != "/healthz")
        out.push_back(seen.path);
    }
    return out;
  }
  // A made-up 200 answer that is given once; the next request to the path gets the instance's real
  // one.
  static Fault answer(std::string path, std::string text) {
    Fault f;
    f.path = std::move(path);
    f.status = 200;
    f.body = std::move(text);
    f.times = 1;
    return f;
  }
  static Fault unreachable(std::string path) {
    Fault f;
    f.path = std::move(path);
    f.drop = true;
    return f;
  }

  template <class F>
  static bool eventually(F f) {
    // The deadline runs on the real clock, since the instance and the core work on their own
    // threads.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!f()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  std::string token_;
};

// --- registration ---

TEST_F(WritesTest, RegistrationRefusedLocallySendsNothing) {
  struct Case {
    const char* name;
    std::string user, password, code;
    CoreError want;
  };
  // The first two rows break two rules each, and the expected error names the one checked first.
  // All three are caught in the core before a connection is made.
  const Case cases[] = {
      {"short password and bad code", "bob", "nine char", "bad",
       err(CoreErrorCode::PasswordTooShort, "passwords have at least 10 characters (D7)")},
      {"bad code and bad user name", "Bob", std::string(kPassword), "bad", refused(net::ApiErrorCode::InvalidRegCode)},
      {"bad user name", "Bob", std::string(kPassword), std::string(kCode), refused(net::ApiErrorCode::HandleInvalid)},
  };
  for (const auto& c : cases) {
    auto r = register_as(c.user, c.code, c.password);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  // A bound profile asking for another user name, with a short password too.
  store()->set_binding(profile::Binding{instance_id(), "acc-1", "alice@localhost", origin()});
  auto r = register_as("bob", std::string(kCode), "short");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), err(CoreErrorCode::ProfileBoundOther, "this profile is already bound to an account"));

  // The log covers all four attempts. Nobody has logged in during this test, so no account stream
  // adds entries of its own.
  EXPECT_TRUE(instance().traffic().log().empty());
  EXPECT_FALSE(core_->pins.get("localhost")) << "no pin was installed";
}

TEST_F(WritesTest, AFreshProfileRegistersWithTheNormalisedCodeAndNoResume) {
  // Subscribed before the registration, so that its one session event is caught.
  auto rx = core_->bus.subscribe();
  auto view = register_as("bob", "abcd-efghjk");
  ASSERT_TRUE(view) << to_string(view.error());
  EXPECT_EQ(view->handle, "bob@localhost");
  EXPECT_EQ(view->account_id, instance().accounts().account("bob")->account_id);

  const auto start = last_body("/acct/v1/register/start");
  const auto finish = last_body("/acct/v1/register/finish");
  // The code was typed as "abcd-efghjk". Both requests carry the normal form, so start and finish
  // agree on the same code.
  EXPECT_EQ(start.find("reg_code")->text, "ABCDEFGHJK");
  EXPECT_EQ(start.find("handle")->text, "bob");
  EXPECT_EQ(finish.find("reg_code")->text, "ABCDEFGHJK");
  EXPECT_EQ(finish.find("handle")->text, "bob");
  EXPECT_EQ(finish.find("device_name")->text, "test laptop");
  EXPECT_EQ(finish.find("suite")->text, opaque::OpaqueSuite::build().to_text());
  ASSERT_TRUE(finish.find("new_device"));
  // A registration sends a device key, but no identity key and no registration id with it.
  EXPECT_FALSE(finish.find("new_device")->find("identity_key"));
  EXPECT_FALSE(finish.find("new_device")->find("registration_id"));
  EXPECT_FALSE(finish.find("resume")) << "no key was stored";

  // The completion bound the profile, kept the key and the pin, logged in.
  EXPECT_EQ(current_session(*core_), *view);
  EXPECT_EQ(store()->binding()->handle, "bob@localhost");
  EXPECT_TRUE(keystore_->contains(name("device-key")));
  EXPECT_TRUE(session_entry());
  EXPECT_EQ(core_->pins.get("localhost"), pin());
  EXPECT_EQ(session_events(rx).size(), 1u);
  EXPECT_EQ(instance().accounts().account("bob")->suite, opaque::OpaqueSuite::build().to_text());

  // The password registered is the one that logs in.
  ASSERT_TRUE(run(logout(core_, false)));
  // No link is given and the name has no instance, so this login has to manage with the binding
  // and the pin the registration left behind.
  auto again = run(login(core_, "bob", base::SecretString(kPassword), false, std::nullopt));
  ASSERT_TRUE(again) << to_string(again.error());
  EXPECT_TRUE(std::holds_alternative<view::login_result::Ok>(*again));
}

TEST_F(WritesTest, TwoFailedAttemptsOfAFreshProfileSendTheSamePendingKey) {
  core_->pins.insert("localhost", pin());
  // Only the finish fails. Each attempt gets as far as sending its device key, which is what the
  // loop compares.
  instance().traffic().add_fault(Fault::error("/acct/v1/register/finish", 503, "unavailable"));
  std::vector<std::string> keys;
  for (int i = 0; i < 2; ++i) {
    auto r = register_as("bob");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, CoreErrorCode::Server);
    keys.push_back(last_body("/acct/v1/register/finish").find("new_device")->find("device_key")->text);
  }
  // The key made for the first attempt is kept pending in the core and used again by the second.
  // It reaches the keystore only when a registration completes, so the checks below find neither a
  // stored key nor a binding.
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_TRUE(pending_device_key(*core_));
  EXPECT_FALSE(current_session(*core_));
  EXPECT_FALSE(store()->binding());
  EXPECT_FALSE(keystore_->contains(name("device-key")));
}

TEST_F(WritesTest, APinOfTheAttemptGoesBackWhenItFails) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
  };
  const Case cases[] = {{"no pin before", std::nullopt}, {"another pin before", "OLDPIN"}};
  for (const auto& c : cases) {
    // The first round leaves no pin behind, so this insert alone decides what the second round
    // starts from.
    if (c.before) core_->pins.insert("localhost", *c.before);
    instance().traffic().clear_faults();
    instance().traffic().add_fault(Fault::error("/acct/v1/register/start", 503, "unavailable"));
    auto r = register_as("bob");
    ASSERT_FALSE(r) << c.name;
    // The link's pin is in force only during the attempt. After a failure the core is back to what
    // it had before: no pin in the first round, the older one in the second. Without this a failed
    // attempt could overwrite a pin that was already relied on.
    EXPECT_EQ(core_->pins.get("localhost"), c.before) << c.name;
  }
}

TEST_F(WritesTest, ResumeGoesWithTheFinishExactlyWhenAKeyWasStored) {
  // Bound to carol (not on the instance yet) at this origin: the binding
  // check passes and the stored key of the alice login is used.
  log_in();
  store()->set_binding(profile::Binding{instance_id(), "acc-carol", "carol@localhost", origin()});
  // With the finish refused no attempt completes, so carol stays unregistered and the same
  // registration can be tried three times with different local state.
  instance().traffic().add_fault(Fault::error("/acct/v1/register/finish", 503, "unavailable"));
  // The expected public key is derived from the 32-byte seed in the keystore, so the check does
  // not depend on what the registration itself reports.
  const auto stored_key = base::b64url_encode(
      DeviceKey::from_seed(std::span<const std::uint8_t, 32>(keystore_->peek(name("device-key"))->data(), 32))
          .public_key());

  ASSERT_FALSE(register_as("carol"));
  auto finish = last_body("/acct/v1/register/finish");
  // Using the stored key and sending resume go together: the request names the device id from
  // alice's login and offers that same device's key.
  EXPECT_TRUE(finish.find("resume")) << "bound, a stored key";
  EXPECT_EQ(finish.find("resume")->find("device_id")->text, "1");
  EXPECT_EQ(finish.find("new_device")->find("device_key")->text, stored_key);

  // Marked replaced: the stored key is not used, nor resumed.
  ASSERT_TRUE(run(profile::set_replaced(store(), true)));
  ASSERT_FALSE(register_as("carol"));
  finish = last_body("/acct/v1/register/finish");
  EXPECT_FALSE(finish.find("resume"));
  EXPECT_NE(finish.find("new_device")->find("device_key")->text, stored_key);
  // Cleared again so that the last attempt differs only in the missing key.
  ASSERT_TRUE(run(profile::set_replaced(store(), false)));

  // No key stored: the pending key, no resume.
  (void)keystore_->remove(name("device-key"));
  ASSERT_FALSE(register_as("carol"));
  finish = last_body("/acct/v1/register/finish");
  EXPECT_FALSE(finish.find("resume"));
}

TEST_F(WritesTest, AFailedFinishStartsTheStreamOfTheCurrentSessionAgain) {
  log_in();
  // The stream starts on its own after the login. Unless it is up before the upgrades are counted
  // below, its first upgrade could be taken for a restart.
  ASSERT_TRUE(eventually([&] { return instance().accounts().stream_count("alice") == 1; }));
  // Rebinding by hand lets carol pass the binding check while alice's session is still the one in
  // use.
  store()->set_binding(profile::Binding{instance_id(), "acc-carol", "carol@localhost", origin()});
  const auto upgrades = instance().traffic().count("/acct/v1/stream");

  struct Case {
    const char* name;
    std::optional<Fault> fault;
    CoreErrorCode want;
  };
  // A well-formed session answer for the right handle that names another instance, so only the
  // instance id can be the cause of the refusal.
  const std::string session_for_other = R"({"session_token":"t","account_id":"a","handle":"carol@localhost",)"
                                        R"("device_id":1,"instance_id":"someone-else"})";
  // The last row has no fault: the instance really creates carol, but her account id is not
  // acc-carol, so the profile refuses to take it. It comes last because carol exists on the
  // instance from then on.
  const Case cases[] = {
      {"the finish refused", Fault::error("/acct/v1/register/finish", 503, "unavailable"), CoreErrorCode::Server},
      {"the finish unreachable", unreachable("/acct/v1/register/finish"), CoreErrorCode::Network},
      {"a session answer of another instance", answer("/acct/v1/register/finish", session_for_other),
       CoreErrorCode::InstanceChanged},
      // The new account is not the one the profile is bound to.
      {"the completion refuses", std::nullopt, CoreErrorCode::ProfileBoundOther},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    instance().traffic().clear_faults();
    if (c.fault) instance().traffic().add_fault(*c.fault);
    auto r = register_as("carol");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.want) << to_string(r.error());
    // Stopped around the finish, started again after its failure.
    ++n;
    // The count has to match exactly, one new upgrade per failure. The start happens beside the
    // returning call, so it is polled.
    EXPECT_TRUE(eventually([&] { return instance().traffic().count("/acct/v1/stream") == upgrades + n; }));
    EXPECT_TRUE(eventually([&] { return instance().accounts().stream_count("alice") == 1; }));
    // The token is still alice's, so a failed registration neither ends nor replaces the session
    // that was in use.
    EXPECT_EQ(session_with_token(*core_)->token.view(), token_);
  }
}

TEST_F(WritesTest, AnswersOfTheInstanceThatAreRefused) {
  const std::string id = instance_id();
  const auto session = [](std::string handle, std::string instance) {
    return R"({"session_token":"t","account_id":"a","handle":")" + handle + R"(","device_id":1,"instance_id":")" +
           instance + "\"}";
  };
  struct Case {
    const char* name;
    Fault fault;
    CoreError want;
    bool finish_sent;
  };
  // Messages are base64url without padding. "AAAA=" fails in the decoder, while "AAAA" decodes to
  // three bytes and fails only as an OPAQUE message, hence the two different errors. A bad start
  // answer stops the attempt before the finish is sent; a bad session answer can show up only
  // after it.
  const Case cases[] = {
      {"another instance_id in the session answer", answer("/acct/v1/register/finish", session("bob@localhost", "x")),
       err(CoreErrorCode::InstanceChanged, "instance_id changed"), true},
      {"a session for another user", answer("/acct/v1/register/finish", session("eve@localhost", id)),
       err(CoreErrorCode::InstanceChanged, "the host answered for another handle or instance"), true},
      {"a padded message", answer("/acct/v1/register/start", R"({"reg_session":"r","msg":"AAAA=","instance_id":")" + id + "\"}"),
       CoreError::internal("bad base64 from the host"), false},
      {"a message of the wrong length", answer("/acct/v1/register/start", R"({"reg_session":"r","msg":"AAAA","instance_id":")" + id + "\"}"),
       CoreError::internal("malformed OPAQUE message"), false},
      {"a handle already taken", Fault::error("/acct/v1/register/start", 409, "handle_taken"),
       refused(net::ApiErrorCode::HandleTaken), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the log makes the finish count below belong to this row alone.
    instance().traffic().reset();
    instance().traffic().clear_faults();
    instance().traffic().add_fault(c.fault);
    auto r = register_as("bob");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(instance().traffic().count("/acct/v1/register/finish"), c.finish_sent ? 1u : 0u);
    EXPECT_FALSE(core_->pins.get("localhost")) << "the link's pin was for this attempt only";
    EXPECT_FALSE(current_session(*core_));
    EXPECT_FALSE(store()->binding());
  }
  // A profile that met another instance at this origin.
  auto row = run(profile::upsert_account_host(store()->pool(), origin(), std::nullopt, "inst_elsewhere", 1));
  ASSERT_TRUE(row);
  instance().traffic().clear_faults();
  auto r = register_as("bob");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), err(CoreErrorCode::InstanceChanged, "the instance answered with another instance_id"));
}

// --- password change ---

TEST_F(WritesTest, PasswordChangeSendsItsFourRequestsUnderTheSession) {
  log_in();
  auto rx = core_->bus.subscribe();
  // Reset after the login, whose requests go to two of the same paths and would otherwise be
  // counted here.
  instance().traffic().reset();
  base::log::ScopedCapture capture;
  auto r = change(kPassword, kNewPassword);
  ASSERT_TRUE(r) << to_string(r.error());

  EXPECT_EQ(paths(), (std::vector<std::string>{"/acct/v1/login/start", "/acct/v1/login/finish",
                                               "/acct/v1/password/start", "/acct/v1/password/finish"}));
  for (const auto& seen : instance().traffic().log()) {
    // Leaves out the same three background paths as paths(), so only the requests of the change
    // itself are checked for the token.
    if (seen.path == "/acct/v1/stream" || seen.path == "/acct/v1/profile" || seen.path == "/healthz") continue;
    bool bearer = false;
    for (const auto& h : seen.headers) bearer = bearer || (h.name == "Authorization" && h.value == "Bearer " + token_);
    EXPECT_TRUE(bearer) << seen.path;
  }
  const auto start = last_body("/acct/v1/login/start");
  EXPECT_EQ(start.find("handle")->text, "alice");
  EXPECT_TRUE(start.find("device_proof"));
  const auto reauth = last_body("/acct/v1/login/finish");
  // The two login requests prove the old password again under the running session. They are marked
  // as a re-authentication and carry neither a new device nor a resume, so they do not set up a
  // second device.
  EXPECT_TRUE(reauth.find("reauth")->boolean);
  EXPECT_FALSE(reauth.find("replace_device")->boolean);
  EXPECT_FALSE(reauth.find("new_device"));
  EXPECT_FALSE(reauth.find("resume"));
  EXPECT_EQ(reauth.find("device_name")->text, "test laptop");
  const auto finish = last_body("/acct/v1/password/finish");
  EXPECT_EQ(finish.find("suite")->text, opaque::OpaqueSuite::build().to_text());
  // The finish repeats the login_id of the start, which ties both to the same re-authentication.
  EXPECT_EQ(finish.find("login_id")->text, last_body("/acct/v1/password/start").find("login_id")->text);

  std::vector<std::string> purposes;
  for (const auto& rec : capture->with_message("outbound https")) {
    const auto p = rec.field("purpose");
    // The log also holds the background connections, so only the purposes of the account
    // operations are kept.
    if (p.starts_with("account login") || p == "account password") purposes.push_back(p);
  }
  // Only the first of the four requests is logged as a login. The second goes to a login path too,
  // but already counts as part of the password change.
  EXPECT_EQ(purposes,
            (std::vector<std::string>{"account login", "account password", "account password", "account password"}));
  const auto changed = capture->with_message("password changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].field("account"), current_session(*core_)->account_id);

  // Nothing local moved; the new password is the one the instance knows.
  EXPECT_TRUE(session_events(rx).empty());
  EXPECT_TRUE(session_entry());
  EXPECT_EQ(session_with_token(*core_)->token.view(), token_);
  EXPECT_EQ(instance().accounts().account("alice")->suite, opaque::OpaqueSuite::build().to_text());
  // The change has to be proven with new logins: the old password must fail and the new one must
  // work, or the instance might have kept the old registration.
  ASSERT_TRUE(run(logout(core_, false)));
  auto old_one = run(login(core_, "alice", base::SecretString(kPassword), false, std::nullopt));
  ASSERT_FALSE(old_one);
  EXPECT_EQ(old_one.error(), refused(net::ApiErrorCode::InvalidCredentials));
  auto new_one = run(login(core_, "alice", base::SecretString(kNewPassword), false, std::nullopt));
  ASSERT_TRUE(new_one) << to_string(new_one.error());
}

TEST_F(WritesTest, PasswordChangeFailuresThatLeaveTheSessionAlone) {
  log_in();
  auto rx = core_->bus.subscribe();
  // The right handle and instance, but a full session where only a re-authentication was asked
  // for. The token "new" must not take the place of the current one.
  const std::string session_body = R"({"kind":"session","session_token":"new","account_id":"x","handle":)"
                                   R"("alice@localhost","device_id":1,"instance_id":")" +
                                   instance_id() + "\"}";
  // What has been sent by the time a bad answer to password/start is noticed; the finish must not
  // follow.
  const std::vector<std::string> to_start = {"/acct/v1/login/start", "/acct/v1/login/finish",
                                             "/acct/v1/password/start"};
  struct Case {
    const char* name;
    std::string old_password, new_password;
    std::optional<Fault> fault;
    CoreError want;
    std::vector<std::string> sent;
  };
  // The new password's length is checked before anything is sent. A wrong old password shows after
  // login/start, because with OPAQUE the client finds out itself when it opens the answer, so no
  // login/finish follows. "ab+/" uses two characters that base64url does not have, "AAAA==" is
  // padded, and "AAAA" decodes to three bytes, too short for the message.
  const std::vector<Case> cases = {
      {"nine characters", std::string(kPassword), "nine char", std::nullopt,
       err(CoreErrorCode::PasswordTooShort, "passwords have at least 10 characters (D7)"), {}},
      {"a wrong old password", "not the password", std::string(kNewPassword), std::nullopt,
       refused(net::ApiErrorCode::InvalidCredentials), {"/acct/v1/login/start"}},
      {"an empty old password goes to the instance", "", std::string(kNewPassword), std::nullopt,
       refused(net::ApiErrorCode::InvalidCredentials), {"/acct/v1/login/start"}},
      {"a session answer to the re-authentication", std::string(kPassword), std::string(kNewPassword),
       answer("/acct/v1/login/finish", session_body), CoreError::internal("expected a reauth reply"),
       {"/acct/v1/login/start", "/acct/v1/login/finish"}},
      {"the re-authentication refused", std::string(kPassword), std::string(kNewPassword),
       Fault::error("/acct/v1/login/finish", 403, "forbidden", "no"), refused(net::ApiErrorCode::Forbidden, "no"),
       {"/acct/v1/login/start", "/acct/v1/login/finish"}},
      {"standard base64 in the registration response", std::string(kPassword), std::string(kNewPassword),
       answer("/acct/v1/password/start", R"({"msg":"ab+/"})"), CoreError::internal("bad base64 from the host"),
       to_start},
      {"a padded registration response", std::string(kPassword), std::string(kNewPassword),
       answer("/acct/v1/password/start", R"({"msg":"AAAA=="})"), CoreError::internal("bad base64 from the host"),
       to_start},
      {"a response of the wrong length", std::string(kPassword), std::string(kNewPassword),
       answer("/acct/v1/password/start", R"({"msg":"AAAA"})"), CoreError::internal("malformed OPAQUE message"),
       to_start},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    instance().traffic().reset();
    instance().traffic().clear_faults();
    if (c.fault) instance().traffic().add_fault(*c.fault);
    auto r = change(c.old_password, c.new_password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(paths(), c.sent);
    EXPECT_EQ(session_with_token(*core_)->token.view(), token_) << "the session is left alone";
  }
  // Checked once after the loop: no session event may have come from any of the rows.
  EXPECT_TRUE(session_events(rx).empty());
  EXPECT_TRUE(session_entry());
}

TEST_F(WritesTest, PasswordChangeEndsTheSessionTheInstanceNoLongerAccepts) {
  struct Case {
    const char* name;
    Fault fault;
    CoreError want;
    bool replaced;
  };
  std::vector<Case> cases;
  // A 401 without an error body, to each of the four requests.
  for (const char* path :
       {"/acct/v1/login/start", "/acct/v1/login/finish", "/acct/v1/password/start", "/acct/v1/password/finish"}) {
    // A bare 401 has no error code to read and is taken as session_invalid, whichever of the four
    // requests it answers.
    cases.push_back({path, Fault::bare_status(path, 401), refused(net::ApiErrorCode::SessionInvalid), false});
  }
  cases.push_back({"session_invalid", Fault::error("/acct/v1/password/start", 401, "session_invalid", "gone"),
                   refused(net::ApiErrorCode::SessionInvalid, "gone"), false});
  // The instance's refusal turns into a local error here, and the profile is marked replaced as
  // well. This row stands last, so no later round starts from a marked profile.
  cases.push_back({"device_replaced", Fault::error("/acct/v1/password/finish", 403, "device_replaced"),
                   err(CoreErrorCode::ProfileReplaced, "device replaced"), true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    instance().traffic().clear_faults();
    // The round before ended the session, so each one needs a new login. The old fault is cleared
    // first because it could sit on a path the login uses.
    log_in();
    // Subscribed after the login, so the single event counted below is the end of the session and
    // not its start.
    auto rx = core_->bus.subscribe();
    Fault once = c.fault;
    // The fault answers one request only, so the outcome rests on a single refusal.
    once.times = 1;
    instance().traffic().add_fault(once);
    auto r = change(kPassword, kNewPassword);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_FALSE(current_session(*core_));
    EXPECT_FALSE(session_entry());
    EXPECT_EQ(session_events(rx).size(), 1u);
    EXPECT_EQ(store()->is_replaced(), c.replaced);
  }
}

TEST_F(WritesTest, PasswordChangeNeedsASessionAndADeviceKey) {
  auto r = change(kPassword, kNewPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), err(CoreErrorCode::NotLoggedIn));

  log_in();
  instance().traffic().reset();
  (void)keystore_->remove(name("device-key"));
  r = change(kPassword, kNewPassword);
  ASSERT_FALSE(r);
  // The session is still there, but without its device key the profile cannot make the proof that
  // the re-authentication sends.
  EXPECT_EQ(r.error(), err(CoreErrorCode::ProfileDamaged));

  ASSERT_TRUE(run(profile::set_replaced(store(), true)));
  r = change(kPassword, kNewPassword);
  ASSERT_FALSE(r);
  // The key is still missing in this attempt, so the answer shows that the replaced mark is looked
  // at before the key.
  EXPECT_EQ(r.error(), err(CoreErrorCode::ProfileReplaced));
  EXPECT_TRUE(paths().empty());
}

// --- logout ---

TEST_F(WritesTest, LogoutEndsTheSessionWhateverTheInstanceAnswers) {
  struct Case {
    const char* name;
    bool all;
    std::optional<Fault> fault;  // on the logout path
    std::optional<CoreErrorCode> want;
    std::optional<net::ApiErrorCode> want_server;
  };
  std::vector<Case> cases;
  for (bool all : {false, true}) {
    const std::string path = all ? "/acct/v1/logout-all" : "/acct/v1/logout";
    // Gives the expected error only for the logout of all devices. For this device alone it gives
    // nothing, and the loop then expects success, which is the rule that logout_answer keeps.
    const auto when_all = [all]<class T>(T v) { return all ? std::optional<T>(v) : std::nullopt; };
    cases.push_back({"2xx", all, std::nullopt, std::nullopt, std::nullopt});
    cases.push_back({"session_invalid", all, Fault::error(path, 401, "session_invalid"), std::nullopt, std::nullopt});
    cases.push_back({"401 without body", all, Fault::bare_status(path, 401), std::nullopt, std::nullopt});
    cases.push_back({"device_replaced", all, Fault::error(path, 403, "device_replaced"),
                     when_all(CoreErrorCode::Server), when_all(net::ApiErrorCode::DeviceReplaced)});
    cases.push_back({"503", all, Fault::error(path, 503, "unavailable"), when_all(CoreErrorCode::Server),
                     when_all(net::ApiErrorCode::Unavailable)});
    cases.push_back({"unreachable", all, unreachable(path), when_all(CoreErrorCode::Network), std::nullopt});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.all ? " all" : " this device"));
    instance().traffic().clear_faults();
    // Logs in again for each of the twelve rows, since every round ends its session. Faults are
    // cleared before it, and the new one is added only after the log has been reset.
    log_in();
    auto rx = core_->bus.subscribe();
    base::log::ScopedCapture capture;
    instance().traffic().reset();
    if (c.fault) instance().traffic().add_fault(*c.fault);
    auto r = run(logout(core_, c.all));
    if (c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, *c.want);
      EXPECT_EQ(r.error().server, c.want_server);
    } else {
      EXPECT_TRUE(r) << to_string(r.error());
    }
    const auto path = c.all ? "/acct/v1/logout-all" : "/acct/v1/logout";
    // One request and no retry, even when the instance refuses or cannot be reached.
    EXPECT_EQ(paths(), std::vector<std::string>{path});
    // The unreachable rows pass this as well: the instance records the request although it drops
    // it unanswered.
    const auto seen = instance().traffic().last(path);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "POST");
    EXPECT_TRUE(seen->body.empty());
    bool bearer = false;
    for (const auto& h : seen->headers) {
      // The request has no body, so it must not announce a type for one either.
      EXPECT_NE(h.name, "Content-Type");
      bearer = bearer || (h.name == "Authorization" && h.value == "Bearer " + token_);
    }
    EXPECT_TRUE(bearer);

    EXPECT_FALSE(current_session(*core_));
    EXPECT_FALSE(session_entry());
    EXPECT_TRUE(store()->binding()) << "the binding stays";
    EXPECT_FALSE(store()->is_replaced()) << "a logout never marks the profile replaced";
    EXPECT_EQ(core_->pins.get("localhost"), pin()) << "the pin stays";
    const auto changed = session_events(rx);
    ASSERT_EQ(changed.size(), 1u);
    // The event carries no session, and its status says the profile is still bound. The pages can
    // therefore tell a logout from a profile that was never bound.
    EXPECT_FALSE(changed[0].session);
    EXPECT_TRUE(std::holds_alternative<view::profile_status::BoundLoggedOut>(changed[0].status));
    const auto logged = capture->with_message("logged out");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].field("all"), c.all ? "true" : "false");
    EXPECT_EQ(logged[0].field("account"), store()->binding()->account_id);
    // The account stream ends with the session, but the instance sees its close a little later, so
    // this is polled.
    EXPECT_TRUE(eventually([&] { return instance().accounts().stream_count("alice") == 0; }));
  }
}

TEST_F(WritesTest, LogoutWhileLoggedOutSendsNothing) {
  auto rx = core_->bus.subscribe();
  base::log::ScopedCapture capture;
  // On a profile that was never logged in both forms fail alike; asking for all devices is no
  // exception.
  for (bool all : {false, true}) {
    auto r = run(logout(core_, all));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), err(CoreErrorCode::NotLoggedIn));
  }
  log_in();
  ASSERT_TRUE(run(logout(core_, false)));
  instance().traffic().reset();
  auto second = run(logout(core_, false));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), err(CoreErrorCode::NotLoggedIn));
  EXPECT_TRUE(paths().empty());
  // Four logouts were tried and one had a session to end, so exactly one line is logged.
  EXPECT_EQ(capture->with_message("logged out").size(), 1u);
}

TEST_F(WritesTest, LogoutAsTheFirstOperationRestoresTheStoredSessionFirst) {
  log_in();
  // The new core opens the same folder, so the old one has to be gone completely first; letting go
  // of the pointer alone would not ensure that.
  drop_core();
  // Uses the same keystore object, which still holds the session entry of the login. That entry is
  // how the token gets to the new core.
  open_core();
  // Nothing has asked for the session since the core was opened, so the logout has to load it
  // itself. Without that step it would answer NotLoggedIn and leave the session open on the
  // instance.
  auto r = run(logout(core_, false));
  ASSERT_TRUE(r) << to_string(r.error());
  const auto seen = instance().traffic().last("/acct/v1/logout");
  ASSERT_TRUE(seen);
  bool bearer = false;
  for (const auto& h : seen->headers) bearer = bearer || (h.name == "Authorization" && h.value == "Bearer " + token_);
  EXPECT_TRUE(bearer) << "the restored session's token";
  EXPECT_FALSE(current_session(*core_));
  EXPECT_FALSE(session_entry());
  EXPECT_TRUE(store()->binding());
}

}  // namespace
}  // namespace core::account
