/*
 * Checks the login steps in turn: planning from the profile and an optional link, the start
 * request, and the reading of what a finish answers. The first two tests call plain functions with
 * tables of inputs; the Login tests run coroutines against a test instance that records its
 * traffic and can be given faulty answers. Within a Login test the profile store is shared state:
 * a binding or hosts row written earlier decides what later calls return, so the order of
 * statements matters.
 */
#include "core/account/login.hpp"

#include "core/account/test_support.hpp"
#include "core/profile/meta.hpp"

#include <gtest/gtest.h>

namespace core::account::brindle_case_core_account_login_test {
namespace {

using testing::AccountTest;
using testing::err;
using testing::kPassword;

// The handle has to be the asked user, an @ and the asked host. Trailing dots and letter case in
// the asked host are forgiven, as "chat.example.." and "Chat.Example" show, while the user name
// compares exactly, so "Alice" is not "alice". A handle without a host part and an empty asked
// host are both refused.
TEST(CheckSessionHandle, UserAndHostMustBeTheOnesAsked) {
  const auto other = err(CoreErrorCode::InstanceChanged, "the host answered for another handle or instance");
  struct Case {
    std::string handle, user, host;
    bool ok;
  } cases[] = {
      {"alice@chat.example", "alice", "chat.example", true},
      {"alice@chat.example", "alice", "chat.example.", true},  // a fully qualified origin
      {"alice@chat.example", "alice", "chat.example..", true},
      {"alice@chat.example", "alice", "Chat.Example", true},
      {"bob@chat.example", "alice", "chat.example", false},
      {"Alice@chat.example", "alice", "chat.example", false},
      {"alice@other.example", "alice", "chat.example", false},
      {"alice", "alice", "chat.example", false},
      {"alice@chat.example", "alice", "", false},
  };
  for (const auto& c : cases) {
    auto r = check_session_handle(c.handle, c.user, c.host);
    EXPECT_EQ(r.has_value(), c.ok) << c.handle << " " << c.host;
    if (!r) {
      // A wrong user, a wrong host and a missing host part all give the same error.
      EXPECT_EQ(r.error(), other);
    }
  }
}

// Sorts finish answers into outcomes and errors. The wire form does not decide the side:
// DeviceExists arrives as an API error yet becomes an outcome, while Reauthenticated arrives as a
// good reply yet becomes an error.
TEST(FinishOutcome, EachAnswerInItsPlace) {
  using R = std::expected<wire::LoginFinishResp, host::PostError>;
  // Builds the DeviceExists refusal; both details are optional, so that the defaults can be tested
  // too.
  auto exists = [](std::optional<std::string> name, std::optional<std::int64_t> at) {
    net::ApiError e;
    e.error = net::ApiErrorCode::DeviceExists;
    e.device_name = std::move(name);
    e.created_at = at;
    return R(std::unexpect, host::PostError(e));
  };
  {
    auto r = finish_outcome(exists("laptop", 1700000000));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<view::login_result::DeviceExists>(*r), (view::login_result::DeviceExists{"laptop", 1700000000}));
    // A missing name becomes the empty string and a missing time becomes 0, so the outcome has no
    // optional members to test.
    r = finish_outcome(exists(std::nullopt, std::nullopt));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<view::login_result::DeviceExists>(*r), (view::login_result::DeviceExists{"", 0}));
  }
  struct Case {
    std::string name;
    R answer;
    CoreError want;
  };
  net::ApiError refused;
  refused.error = net::ApiErrorCode::InvalidCredentials;
  refused.detail = "no";
  std::vector<Case> cases;
  // A failure that is already a CoreError passes through unchanged.
  cases.push_back({"network", R(std::unexpect, host::PostError(err(CoreErrorCode::Network, "down"))),
                   err(CoreErrorCode::Network, "down")});
  // An API refusal becomes a Server error that keeps its detail and carries the API code in the
  // server field.
  cases.push_back({"refusal", R(std::unexpect, host::PostError(refused)),
                   err(CoreErrorCode::Server, "no", net::ApiErrorCode::InvalidCredentials)});
  cases.push_back({"reauth", R(wire::LoginFinishResp(wire::login_finish::Reauthenticated{"l1"})),
                   CoreError::internal("unexpected reauth reply")});
  // A reply of an unknown kind counts as a Server error, not as an internal one like the reauth
  // reply.
  cases.push_back({"unknown kind", R(wire::LoginFinishResp(wire::login_finish::Unknown{})),
                   err(CoreErrorCode::Server, std::nullopt, net::ApiErrorCode::Unknown)});
  for (auto& c : cases) {
    // The answer is moved out of the case, so only name and want may be read after this.
    auto r = finish_outcome(std::move(c.answer));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  wire::SessionResp s;
  s.session_token = base::SecretString("tok");
  s.handle = "alice@x";
  auto r = finish_outcome(R(wire::LoginFinishResp(std::move(s))));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<wire::SessionResp>(*r).session_token.view(), "tok");
}

class Login : public AccountTest {
 protected:
  // The arguments come in another order than the Binding members, where instance_id is first. All
  // are strings, so a swap would still compile.
  void bind(std::string handle, std::string origin, std::string instance_id) {
    store()->set_binding(profile::Binding{std::move(instance_id), "acct-1", std::move(handle), std::move(origin)});
  }
  void host_row(std::string origin, std::optional<std::string> pin, std::string instance_id) {
    auto r = run(profile::upsert_account_host(store()->pool(), std::move(origin), std::move(pin),
                                              std::move(instance_id), 1));
    // A failed ASSERT returns from this helper only; the calling test goes on and fails at its own
    // checks.
    ASSERT_TRUE(r) << to_string(r.error());
  }
  host::HostTarget target() { return host::HostTarget{origin(), std::nullopt, core_->client}; }
  // Runs login_start for the test instance. The pin is entered for "localhost" before the request
  // goes out, and each call enters it again, so a test may call this repeatedly.
  std::expected<LoginStartOutput, CoreError> start(std::string user, std::string_view password = kPassword) {
    core_->pins.insert("localhost", pin());
    return run(login_start(store(), target(), origin(), std::move(user), base::SecretString(password), std::nullopt,
                           opaque::OpaqueSuite::build()));
  }
};

TEST_F(Login, PlanOfAFreshProfile) {
  auto ref = link();
  auto other = link();
  // Only the host differs; origin and pin stay those of the good link, so the refusal must come
  // from comparing hosts.
  other.host = "other.example";
  auto upper = link();
  // The host compares without regard to case, and the plan carries the handle's "localhost", not
  // the link's spelling.
  upper.host = "LocalHost";
  struct Case {
    std::string name, handle;
    std::optional<proto::links::HostRef> link;
    std::expected<LoginPlan, CoreError> want;
  } cases[] = {
      {"bare name", "alice", std::nullopt,
       std::unexpected(CoreError::bad_request("a fresh profile logs in with a full handle pseudo@instance"))},
      {"bad handle", "a@b@c", std::nullopt,
       std::unexpected(CoreError::bad_request("a fresh profile logs in with a full handle pseudo@instance"))},
      {"no link", "alice@chat.example", std::nullopt,
       LoginPlan{"alice", "https://chat.example", std::nullopt, "chat.example"}},
      {"link", "alice@localhost", ref, LoginPlan{"alice", origin(), pin(), "localhost"}},
      {"link host in other case", "alice@localhost", upper, LoginPlan{"alice", origin(), pin(), "localhost"}},
      {"link for another host", "alice@localhost", other,
       std::unexpected(CoreError::bad_request("the link is for another instance than the handle's"))},
  };
  for (const auto& c : cases) {
    auto got = run(plan_login(store(), c.handle, c.link));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Once bound, a bare name is enough, since host and origin come from the binding. The pin is
// looked for in the hosts row first and in the link second.
TEST_F(Login, PlanOfABoundProfile) {
  bind("alice@localhost", origin(), instance_id());
  auto ref = link();
  auto unpinned = link();
  unpinned.pin.reset();
  auto elsewhere = link();
  // The host name stays and the origin changes, so this link is told apart by its origin.
  elsewhere.origin = "https://localhost:1";
  const LoginPlan with_link_pin{"alice", origin(), pin(), "localhost"};
  const LoginPlan no_pin{"alice", origin(), std::nullopt, "localhost"};
  // No hosts row yet: the link's pin, if any.
  EXPECT_EQ(run(plan_login(store(), "alice", ref)), with_link_pin);
  EXPECT_EQ(run(plan_login(store(), "alice", unpinned)), no_pin);
  EXPECT_EQ(run(plan_login(store(), "alice", std::nullopt)), no_pin);
  auto moved = run(plan_login(store(), "alice", elsewhere));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), err(CoreErrorCode::ProfileBoundOther, "the link points to another instance than this profile's"));
  // The row's own pin comes first.
  host_row(origin(), "ROWPIN", instance_id());
  // The same link gave its own pin above; now the row's pin wins, with a link or without.
  EXPECT_EQ(run(plan_login(store(), "alice", ref)), (LoginPlan{"alice", origin(), "ROWPIN", "localhost"}));
  EXPECT_EQ(run(plan_login(store(), "alice", std::nullopt)), (LoginPlan{"alice", origin(), "ROWPIN", "localhost"}));
}

TEST_F(Login, StartSendsTheUserNameAndAnswersKe3) {
  auto out = start("alice");
  ASSERT_TRUE(out) << to_string(out.error());
  EXPECT_FALSE(out->login_id.empty());
  EXPECT_EQ(out->instance_id, instance_id());
  auto seen = instance().traffic().last("/acct/v1/login/start");
  ASSERT_TRUE(seen);
  // npos means that the start body holds no device_proof member at all.
  EXPECT_EQ(seen->body.find("\"device_proof\""), std::string::npos) << seen->body;
  // Calling rfind with position 0 tests for a prefix. The handle sent is the bare "alice", without
  // the host.
  EXPECT_EQ(seen->body.rfind("{\"handle\":\"alice\",\"ke1\":\"", 0), 0u) << seen->body;
}

TEST_F(Login, StartRefusesAWrongPassword) {
  auto out = start("alice", "not the password");
  ASSERT_FALSE(out);
  // This is the value opaque_error gives for InvalidCredentials: a Server error without a detail.
  EXPECT_EQ(out.error(), err(CoreErrorCode::Server, std::nullopt, net::ApiErrorCode::InvalidCredentials));
}

// What the profile knows of the origin must match before the stretch runs
// and before anything goes to the finish.
TEST_F(Login, StartCatchesAnotherInstanceId) {
  const auto changed = err(CoreErrorCode::InstanceChanged, "the instance answered with another instance_id");
  // The origin matches and only the instance id differs, which is what makes the binding count
  // against the answer.
  bind("alice@localhost", origin(), "inst_someone_else");
  auto out = start("alice");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), changed);

  // The binding is cleared so that only the hosts row can reveal the change in the second half.
  store()->set_binding(std::nullopt);
  host_row(origin(), std::nullopt, "inst_someone_else");
  out = start("alice");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), changed);
  // The count covers both attempts: neither got as far as the finish.
  EXPECT_EQ(instance().traffic().count("/acct/v1/login/finish"), 0u);

  // A binding of another origin says nothing about this one.
  EXPECT_TRUE(run(check_instance_id(store(), "https://elsewhere.example", "x")));
}

TEST_F(Login, StartRefusesWhatTheInstanceAnswersBadly) {
  // A plain start must succeed first, so that the failures below come from the bodies put in its
  // place.
  auto real = start("alice");
  ASSERT_TRUE(real) << to_string(real.error());
  // 320 bytes is the length of a KE2, so this text passes the length check though its content is
  // made up.
  const auto good = instance::b64url_encode(std::string(320, '\x01'));
  const std::string id = instance_id();
  auto body = [&](std::string suite, std::string ke2, std::string instance) {
    return "{\"login_id\":\"l\",\"ke2\":\"" + ke2 + "\",\"suite\":\"" + suite + "\",\"instance_id\":\"" + instance + "\"}";
  };
  // The costs 8192/1/1 are accepted whatever the build's own suite is, so the ke2 cases are not
  // refused for their suite.
  const std::string cheap = "opaque-v1;ristretto255;tripledh-ristretto255-sha512;argon2id-v19-m8192-t1-p1";
  struct Case {
    std::string name, body;
    CoreError want;
  } cases[] = {
      {"unknown suite", body("opaque-v2", good, id), CoreError::internal("unknown OPAQUE suite")},
      {"suite not accepted",
       body("opaque-v1;ristretto255;tripledh-ristretto255-sha512;argon2id-v19-m16384-t2-p1", good, id),
       CoreError::internal("OPAQUE suite not accepted by this build")},
      {"ke2 with padding", body(cheap, good + "=", id), CoreError::internal("bad base64 from the host")},
      {"ke2 not canonical", body(cheap, good.substr(0, good.size() - 1) + "B", id),
       CoreError::internal("bad base64 from the host")},
      {"ke2 of the wrong length", body(cheap, instance::b64url_encode("short"), id),
       CoreError::internal("the host's OPAQUE message is malformed")},
      {"missing member", "{\"login_id\":\"l\",\"ke2\":\"\",\"suite\":\"\"}", CoreError::internal("")},
  };
  for (const auto& c : cases) {
    // One fault is added per login, with times set to 1, to keep each body with its own case.
    instance::Fault f;
    f.path = "/acct/v1/login/start";
    f.status = 200;
    f.body = c.body;
    f.times = 1;
    instance().traffic().add_fault(f);
    auto out = start("alice");
    ASSERT_FALSE(out) << c.name;
    if (c.name == "missing member") {
      EXPECT_EQ(out.error().code, CoreErrorCode::Internal);
      // Only the "decode: " prefix is checked, because the rest of the text is the decoder's own
      // wording.
      EXPECT_EQ(out.error().detail.value_or("").rfind("decode: ", 0), 0u) << to_string(out.error());
    } else {
      EXPECT_EQ(out.error().code, c.want.code) << c.name;
      EXPECT_EQ(out.error().server, std::nullopt) << c.name;
      // For the wrong length the code and the empty server field are compared, but not the detail.
      if (c.name != "ke2 of the wrong length") {
        EXPECT_EQ(out.error(), c.want) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace core::account
