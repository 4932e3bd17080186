// The test instance against our own network client and OPAQUE client code,
// and against raw TLS bytes where the client would never send them.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "core/account/opaque/opaque.hpp"
#include "core/account/opaque/suite.hpp"
#include "instance/client.hpp"
#include "instance/fixture.hpp"
#include "instance/json.hpp"
#include "instance/process.hpp"
#include "net/client.hpp"
#include "net/config.hpp"
#include "net/pins.hpp"
#include "net/ws.hpp"

namespace {

using namespace instance;
namespace op = core::account::opaque;
namespace fs = std::filesystem;
using boost::beast::http::verb;

// The registration code that AccountTest puts into the instance's configuration. register_account
// sends it unless a test passes another one, so a test that only needs an account doesn't have to
// name it.
constexpr std::string_view kCode = "ABCDEFGHJK";
// The suite the tests register with: one Argon2id pass (t1) and one lane (p1), which keeps the
// many password runs here short. The exact text matters, because it is sent at register finish,
// read back from the account and compared character by character.
constexpr std::string_view kCheapSuite = "opaque-v1;ristretto255;tripledh-ristretto255-sha512;argon2id-v19-m8192-t1-p1";

// Unix time in whole seconds from the system clock. A steady clock would not do, since the value
// travels as the `ts` of a proof and is judged for freshness by the instance.
std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Base64url text of raw bytes, the form in which keys, signatures and OPAQUE messages go into the
// JSON bodies here.
std::string b64(std::span<const std::uint8_t> b) { return b64url_encode({reinterpret_cast<const char*>(b.data()), b.size()}); }

// Hands the characters on as a byte pointer and a length, without decoding them. Keep the string
// alive for as long as the result is in use.
op::Bytes bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A device key and the proofs it signs, written the way the client writes them.
struct DeviceKey {
  // The sizes are those of libsodium's Ed25519 keys: 32 bytes public, and 64 bytes secret because
  // libsodium keeps the public key behind the seed.
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  // Makes a fresh random pair for each object, so two DeviceKey objects in one test stand for two
  // different devices.
  DeviceKey() { crypto_sign_keypair(pk.data(), sk.data()); }

  // A detached signature over exactly the given bytes. Its length is fixed at 64, which is why the
  // length output is passed as null. The callers put a label in front of the message, so a
  // signature made for one purpose doesn't verify for another.
  std::string sign(std::string_view message) const {
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk.data());
    return b64(sig);
  }
  // Introduces a key to the instance. The payload is the id of the running attempt, `reg_session`
  // at registration and `login_id` at login, so the proof is tied to that one attempt. Label and
  // payload are joined with no separator.
  std::string new_device(std::string_view payload) const {
    return R"({"device_key":")" + b64(pk) + R"(","sig":")" + sign("vellum-newdev-v1" + std::string(payload)) + "\"}";
  }
  // Claims an already registered device for a login attempt. The device id is fixed at 1, so this
  // fits the first device of an account and no other.
  std::string resume(std::string_view payload) const {
    return R"({"device_id":1,"sig":")" + sign("vellum-resume-v1" + std::string(payload)) + "\"}";
  }
  // A timed proof. The signed text is label, payload and the decimal time in a row: for
  // "vellum-devdel-v1", "dave" and 1700000000 it is "vellum-devdel-v1dave1700000000". The same
  // number goes into `ts`, since the verifier has to rebuild the text from it. The default time is
  // taken anew at each call.
  std::string proof(std::string_view label, std::string_view payload, std::int64_t ts = now_s()) const {
    return R"({"ts":)" + std::to_string(ts) + R"(,"sig":")" +
           sign(std::string(label) + std::string(payload) + std::to_string(ts)) + "\"}";
  }
};

// The parts of a successful register or login answer that the tests go on to use. The token is
// what is sent as the bearer in later requests.
struct Session {
  std::string token;
  std::string account_id;
  std::string handle;
  std::uint32_t device_id = 0;
};

// Expects a successful answer with all four members present, and dereferences them unchecked. An
// error body has none of them, so assert the status first where a refusal is possible.
Session session_of(const json::Value& v) {
  return {v.find("session_token")->text, v.find("account_id")->text, v.find("handle")->text,
          *v.find("device_id")->as_u32()};
}

// The password stretching function named by kCheapSuite. Registration has to stretch with the same
// function it announces as its suite, because a later login picks its function from the suite the
// instance sends back.
op::Ksf cheap_ksf() { return *op::OpaqueSuite::parse(kCheapSuite)->ksf(); }

// Base of the account tests: an instance with one registration code, an HTTP client for it, and
// the client's half of registration and login written out step by step. The steps are separate
// helpers so that a test can stop between them and alter what is sent.
class AccountTest : public InstanceFixture {
 protected:
  // A subclass that overrides this has to call it as well, as StreamOptionsTest does, or kCode is
  // missing from its configuration.
  void configure(InstanceConfig& c) override { c.reg_codes = {{std::string(kCode), 5}}; }
  void SetUp() override {
    // The base set-up comes first, because the client is built from the instance that it starts.
    InstanceFixture::SetUp();
    client_.emplace(instance());
  }
  Client& client() { return *client_; }

  // The registration as the client runs it, with the cheap suite.
  Answer register_account(std::string_view user, std::string_view password, const DeviceKey& key,
                          std::string_view code = kCode) {
    // The first OPAQUE message blinds the password, so the request carries nothing the instance
    // could read it from. The matching state stays here and is needed to finish.
    auto start = op::registration_start(bytes(password));
    auto a = client().send(verb::post, "/acct/v1/register/start",
                           R"({"handle":")" + std::string(user) + R"(","reg_code":")" + std::string(code) +
                               R"(","msg":")" + b64(start->request) + "\"}");
    // A refusal at the start is handed back as it is, so callers see the same kind of answer
    // whether the start or the finish refused them.
    if (a.status != 200) return a;
    const auto v = a.json();
    const std::string reg_session = v.find("reg_session")->text;
    const auto response = b64url_decode(v.find("msg")->text);
    // The identities bound into the OPAQUE envelope: the bare handle, without "@localhost", and
    // the instance id from the answer. login_start builds the same pair; with a different one the
    // envelope would not open, even with the right password.
    const op::OpaqueIdentifiers ids{std::string(user), v.find("instance_id")->text};
    auto finish = op::registration_finish(std::move(start->state), bytes(password), bytes(*response), ids, cheap_ksf());
    EXPECT_TRUE(finish.has_value());
    // Handle and code are sent a second time, and the device key signs `reg_session`, which ties
    // the new device to this registration. The members are written in a fixed order, as the
    // instance refuses bodies whose members are out of order.
    return client().send(verb::post, "/acct/v1/register/finish",
                         R"({"reg_session":")" + reg_session + R"(","handle":")" + std::string(user) +
                             R"(","reg_code":")" + std::string(code) + R"(","upload":")" + b64(finish->upload) +
                             R"(","device_name":"laptop","new_device":)" + key.new_device(reg_session) +
                             R"(,"suite":")" + std::string(kCheapSuite) + "\"}");
  }

  // What a login start leaves behind. With a status other than 200 just the answer is filled in.
  // When the client's own OPAQUE step fails, `opaque_error` is set and `ke3` stays zero, so check
  // the error before building a finish body from it.
  struct Started {
    Answer answer;
    std::string login_id;
    std::array<std::uint8_t, 64> ke3{};
    std::optional<op::OpaqueError> opaque_error;
  };

  // The login start and the client's OPAQUE finish.
  Started login_start(std::string_view user, std::string_view password, const DeviceKey* stored,
                      std::optional<std::string> bearer = std::nullopt) {
    // A bearer token makes this the start of a re-authentication under that session, which the
    // password change uses. Without one it is a plain login.
    auto start = op::login_start(bytes(password));
    std::string body = R"({"handle":")" + std::string(user) + R"(","ke1":")" + b64(start->ke1) + "\"";
    // The device proof is optional and covers the handle. Passing a null key plays a client that
    // has no stored device for this account.
    if (stored) body += R"(,"device_proof":)" + stored->proof("vellum-login-v1", user);
    body += "}";
    Started out{client().send(verb::post, "/acct/v1/login/start", body, bearer), {}, {}, {}};
    if (out.answer.status != 200) return out;
    const auto v = out.answer.json();
    out.login_id = v.find("login_id")->text;
    // The suite comes from the answer and not from kCheapSuite, so the password is stretched the
    // way the account's record says. This also works for an unknown handle, where the instance
    // names a suite as well.
    const auto suite = op::OpaqueSuite::parse(v.find("suite")->text);
    const auto ke2 = b64url_decode(v.find("ke2")->text);
    const op::OpaqueIdentifiers ids{std::string(user), v.find("instance_id")->text};
    auto finish = op::login_finish(std::move(start->state), bytes(password), bytes(*ke2), ids, *suite->ksf());
    // A wrong password shows up here, on the client, while the HTTP status is still 200. It is
    // recorded and not thrown, so that tests can look at the kind of error.
    if (!finish) {
      out.opaque_error = finish.error();
    } else {
      out.ke3 = finish->ke3;
    }
    return out;
  }

  // Builds the login finish in the member order the instance expects. A resuming client sends both
  // proofs, `resume` for the known device and `new_device` for its key, each signed over this
  // attempt's `login_id`. `reauth` is fixed to false; PasswordChange writes its own body for the
  // other case.
  std::string finish_body(const Started& s, const DeviceKey& key, bool resume, bool replace = false,
                          std::string_view device_name = "laptop") {
    std::string body = R"({"login_id":")" + s.login_id + R"(","ke3":")" + b64(s.ke3) + R"(","device_name":")" +
                       std::string(device_name) + "\"";
    if (resume) body += R"(,"resume":)" + key.resume(s.login_id);
    body += R"(,"new_device":)" + key.new_device(s.login_id);
    body += std::string(R"(,"replace_device":)") + (replace ? "true" : "false") + R"(,"reauth":false})";
    return body;
  }

  // Both halves of a login. `stored` decides two things together: whether the start carries a
  // device proof, and whether the finish asks to resume device 1. A refused start is returned as
  // the answer.
  Answer login(std::string_view user, std::string_view password, const DeviceKey& key, bool stored = true,
               bool replace = false, std::string_view device_name = "laptop") {
    auto s = login_start(user, password, stored ? &key : nullptr);
    if (s.answer.status != 200) return s.answer;
    // Without a KE3 there is nothing valid to send, so this ends the test with an exception. Tests
    // that expect the failure call login_start themselves.
    if (s.opaque_error) throw std::runtime_error("OPAQUE: " + op::to_string(*s.opaque_error));
    return client().send(verb::post, "/acct/v1/login/finish", finish_body(s, key, stored, replace, device_name));
  }

  // Optional because a Client needs a running instance, which does not exist yet when the fixture
  // is constructed.
  std::optional<Client> client_;
};

// The ordinary life of an account, and the difference between the two logouts: `logout` ends the
// session that calls it, while `logout-all` ends every session of the account, the caller's
// included.
TEST_F(AccountTest, RegisterLoginMeLogout) {
  const DeviceKey key;
  auto reg = register_account("alice", "correct horse battery", key);
  ASSERT_EQ(reg.status, 200u) << reg.body;
  const Session first = session_of(reg.json());
  EXPECT_EQ(first.handle, "alice@localhost");
  EXPECT_EQ(first.device_id, 1u);
  EXPECT_EQ(reg.json().find("instance_id")->text, instance_id());
  EXPECT_EQ(instance().accounts().account("alice")->suite, kCheapSuite);

  auto logged = login("alice", "correct horse battery", key);
  ASSERT_EQ(logged.status, 200u) << logged.body;
  const auto v = logged.json();
  // The position is checked as well as the value, because the members of these bodies have a fixed
  // order and `kind` has to lead.
  ASSERT_EQ(v.members.front().first, "kind");
  EXPECT_EQ(v.find("kind")->text, "session");
  const Session s = session_of(v);
  EXPECT_EQ(s.account_id, first.account_id);
  EXPECT_EQ(s.device_id, 1u);  // the same key resumed its device
  EXPECT_NE(s.token, first.token);
  // Two entries after a registration and a login. The `new_device` proofs sent in both are not
  // expected in the log; what counts is the proof at login start and the resume at login finish.
  ASSERT_EQ(instance().accounts().proof_log().size(), 2u);
  EXPECT_TRUE(instance().accounts().proof_log()[0].verified);  // login start
  EXPECT_TRUE(instance().accounts().proof_log()[1].verified);  // resume

  auto me = client().send(verb::get, "/acct/v1/me", std::nullopt, s.token);
  ASSERT_EQ(me.status, 200u) << me.body;
  // Compared as a whole, so a change in member order, spacing or a default value shows up here. A
  // fresh profile has empty texts, a null avatar and version 1.
  EXPECT_EQ(me.body, R"({"account_id":")" + s.account_id + R"(","handle":"alice@localhost","device_id":1,"instance_id":")" +
                         instance_id() +
                         R"(","instance_name":"localhost","profile":{"handle":"alice@localhost","display_name":"",)"
                         R"("description_md":"","avatar_sha256":null,"pv":1}})");

  auto out = client().send(verb::post, "/acct/v1/logout", std::nullopt, s.token);
  EXPECT_EQ(out.status, 204u);
  auto after = client().send(verb::get, "/acct/v1/me", std::nullopt, s.token);
  EXPECT_EQ(after.status, 401u);
  EXPECT_EQ(after.error(), "session_invalid");
  // The registration's session is another one and still holds.
  EXPECT_EQ(client().send(verb::get, "/acct/v1/me", std::nullopt, first.token).status, 200u);
  EXPECT_EQ(client().send(verb::post, "/acct/v1/logout-all", std::nullopt, first.token).status, 204u);
  EXPECT_EQ(instance().accounts().account("alice")->sessions, 0u);
}

TEST_F(AccountTest, RegistrationRefusals) {
  const DeviceKey key;
  // Each case has one thing wrong, either the code or the handle, so the expected error can come
  // from that alone.
  struct Case {
    std::string user;
    std::string code;
    unsigned status;
    std::string error;
  } cases[] = {
      {"bob", "ABCDEFGHJM", 403, "invalid_reg_code"},
      {"bob", "abcdefghjk", 403, "invalid_reg_code"},  // the client sends the code normalised
      {"Bob", std::string(kCode), 400, "handle_invalid"},
      {"b", std::string(kCode), 400, "handle_invalid"},
  };
  for (const auto& c : cases) {
    auto a = register_account(c.user, "a long enough password", key, c.code);
    EXPECT_EQ(a.status, c.status) << c.user << " " << c.code;
    EXPECT_EQ(a.error(), c.error) << c.user << " " << c.code;
  }
  // The refused attempts have not claimed the handle: "bob" can still be registered. The same
  // request made once more then fails, because the handle is taken by now.
  ASSERT_EQ(register_account("bob", "a long enough password", key).status, 200u);
  auto again = register_account("bob", "a long enough password", key);
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.error(), "handle_taken");
}

TEST_F(AccountTest, WrongPasswordRefused) {
  const DeviceKey key;
  // Puts the account straight into the instance, with its device as number 1, so the test needs
  // neither a registration code nor the register requests.
  instance().accounts().seed_account("carol", "the right password", key.pk, "laptop");

  // The client finds out itself: the envelope does not open.
  auto wrong = login_start("carol", "the wrong password", &key);
  ASSERT_EQ(wrong.answer.status, 200u);
  ASSERT_TRUE(wrong.opaque_error.has_value());
  EXPECT_EQ(wrong.opaque_error->kind, op::OpaqueError::Kind::InvalidCredentials);
  // An unknown account answers alike (a fake record), and fails the same way.
  auto unknown = login_start("nobody", "the right password", nullptr);
  ASSERT_EQ(unknown.answer.status, 200u);
  ASSERT_TRUE(unknown.opaque_error.has_value());
  EXPECT_EQ(unknown.opaque_error->kind, op::OpaqueError::Kind::InvalidCredentials);
  // The fake record names the same suite that the accounts registered here have, so the suite does
  // not set an unknown handle apart.
  EXPECT_EQ(unknown.answer.json().find("suite")->text, kCheapSuite);

  // A KE3 that was not made with the password is refused by the instance.
  auto forged = login_start("carol", "the right password", &key);
  ASSERT_FALSE(forged.opaque_error.has_value());
  // Flips the lowest bit of the first byte, for example 0x5a to 0x5b. One changed bit is enough to
  // make the KE3 invalid while its length and encoding stay right.
  forged.ke3[0] ^= 1;
  auto refused = client().send(verb::post, "/acct/v1/login/finish", finish_body(forged, key, true));
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.error(), "invalid_credentials");
  // The attempt is used up.
  forged.ke3[0] ^= 1;
  // The KE3 is correct again, since the second flip undid the first. The refusal therefore comes
  // from the attempt having been spent by the forged finish.
  auto replay = client().send(verb::post, "/acct/v1/login/finish", finish_body(forged, key, true));
  EXPECT_EQ(replay.error(), "invalid_credentials");

  // The failed attempts before this do not lock the account: a new login with the right password
  // goes through.
  EXPECT_EQ(login("carol", "the right password", key).status, 200u);
}

TEST_F(AccountTest, WrongDeviceProofRefused) {
  const DeviceKey key, other;
  auto reg = register_account("dave", "dave's long password", key);
  ASSERT_EQ(reg.status, 200u);
  const Session s = session_of(reg.json());

  // Login finish: a new_device whose signature is another key's.
  {
    auto started = login_start("dave", "dave's long password", &key);
    // Built without a resume proof, so the `new_device` signature is the one device proof in the
    // body and the one that decides the outcome.
    std::string body = finish_body(started, key, false);
    // Signing the same message again gives the same text, because Ed25519 signatures are
    // deterministic. That is why this string can be searched for in the finished body and swapped
    // for the forged one.
    const std::string good = key.new_device(started.login_id);
    const std::string forged = R"({"device_key":")" + b64(key.pk) + R"(","sig":")" +
                               other.sign("vellum-newdev-v1" + started.login_id) + "\"}";
    body.replace(body.find(good), good.size(), forged);
    auto a = client().send(verb::post, "/acct/v1/login/finish", body);
    EXPECT_EQ(a.status, 401u);
    EXPECT_EQ(a.error(), "device_proof_invalid");
  }

  // Device deletion: the proof must be the device's own, under its label, fresh.
  struct Case {
    // Each proof differs from the accepted one in a single respect: the key, the label, the
    // payload or the age. The stale one is correctly signed but an hour old, so what it tests is
    // the time check and not the signature.
    const char* what;
    std::string proof;
  } cases[] = {
      {"another key", other.proof("vellum-devdel-v1", "dave")},
      {"the login label", key.proof("vellum-login-v1", "dave")},
      {"another user part", key.proof("vellum-devdel-v1", "dav")},
      {"a stale ts", key.proof("vellum-devdel-v1", "dave", now_s() - 3600)},
  };
  for (const auto& c : cases) {
    auto a = client().send(verb::delete_, "/acct/v1/devices/1", R"({"device_proof":)" + c.proof + "}", s.token);
    EXPECT_EQ(a.status, 401u) << c.what;
    EXPECT_EQ(a.error(), "device_proof_invalid") << c.what;
  }
  // None of the refused requests may have removed the device, even though they carried a valid
  // session token.
  EXPECT_EQ(instance().accounts().account("dave")->devices.size(), 1u);

  // A login start's proof from an unknown key stops nothing; it is recorded.
  auto started = login_start("dave", "dave's long password", &other);
  EXPECT_EQ(started.answer.status, 200u);
  ASSERT_FALSE(instance().accounts().proof_log().empty());
  EXPECT_FALSE(instance().accounts().proof_log().back().verified);

  // The accepted counterpart of the cases above, with the right key, label, handle and a current
  // time. It also ends the sessions of the deleted device, which the last check sees through the
  // token from registration.
  auto gone = client().send(verb::delete_, "/acct/v1/devices/1",
                            R"({"device_proof":)" + key.proof("vellum-devdel-v1", "dave") + "}", s.token);
  EXPECT_EQ(gone.status, 204u) << gone.body;
  EXPECT_TRUE(instance().accounts().account("dave")->devices.empty());
  EXPECT_EQ(client().send(verb::get, "/acct/v1/me", std::nullopt, s.token).error(), "session_invalid");
}

TEST_F(AccountTest, DeviceExistsThenReplaced) {
  const DeviceKey old_key, new_key;
  instance().accounts().seed_account("erin", "erin's long password", old_key.pk, "laptop");
  // A session opened directly on device 1, so that there is a token that the replacement can
  // invalidate. The creation time read next is needed to predict the exact refusal body.
  const auto old_token = *instance().accounts().open_session("erin", 1);
  const auto created = instance().accounts().account("erin")->devices.front().created_at;

  // A client with a new key and no stored device, but with the name of an existing one. The
  // instance refuses rather than overwrite, and reports the name and creation time of the device
  // in the way.
  auto refused = login("erin", "erin's long password", new_key, false);
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body, R"({"error":"device_exists","detail":"a device of that name is registered",)"
                          R"("device_name":"laptop","created_at":)" +
                              std::to_string(created) + "}");

  // The same login with `replace_device` set. The entry keeps its id 1 and takes the new key, and
  // the old device's session ends with its own error, `device_replaced`, which sets it apart from
  // an ordinary ended session.
  auto replaced = login("erin", "erin's long password", new_key, false, true);
  ASSERT_EQ(replaced.status, 200u) << replaced.body;
  EXPECT_EQ(session_of(replaced.json()).device_id, 1u);
  EXPECT_EQ(instance().accounts().account("erin")->devices.front().key, new_key.pk);
  auto old = client().send(verb::get, "/acct/v1/me", std::nullopt, old_token);
  EXPECT_EQ(old.status, 401u);
  EXPECT_EQ(old.error(), "device_replaced");

  // Another name is another device.
  auto second = login("erin", "erin's long password", old_key, false, false, "desktop");
  ASSERT_EQ(second.status, 200u) << second.body;
  EXPECT_EQ(session_of(second.json()).device_id, 2u);
}

// Changing a password takes four requests after the sign-in: a login start and finish as a
// re-authentication, then a password start and finish. The second session, `other`, is there to
// show which sessions survive.
TEST_F(AccountTest, PasswordChange) {
  const DeviceKey key;
  auto reg = register_account("fern", "the old password", key);
  ASSERT_EQ(reg.status, 200u);
  const Session s = session_of(reg.json());
  const auto other = *instance().accounts().open_session("fern", 1);

  auto started = login_start("fern", "the old password", &key, s.token);
  ASSERT_EQ(started.answer.status, 200u);
  // A re-authentication body has neither `resume` nor `new_device`, since it makes no session and
  // registers no device.
  const std::string reauth = R"({"login_id":")" + started.login_id + R"(","ke3":")" + b64(started.ke3) +
                             R"(","device_name":"laptop","replace_device":false,"reauth":true})";
  // A re-authentication runs under the session that started it.
  auto without = client().send(verb::post, "/acct/v1/login/finish", reauth);
  EXPECT_EQ(without.error(), "reauth_required");
  // Starts over with a fresh attempt, so the result below does not depend on what the refused
  // finish did to the first one.
  started = login_start("fern", "the old password", &key, s.token);
  auto a = client().send(verb::post, "/acct/v1/login/finish",
                         R"({"login_id":")" + started.login_id + R"(","ke3":")" + b64(started.ke3) +
                             R"(","device_name":"laptop","replace_device":false,"reauth":true})",
                         s.token);
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.json().find("kind")->text, "reauthenticated");
  // The answer carries a new id, and from here on that id stands for the proven password. Both
  // password requests have to name it, not the id of the login start.
  const std::string change = a.json().find("login_id")->text;
  EXPECT_NE(change, started.login_id);

  auto reg_start = op::registration_start(bytes("the new password"));
  auto ps = client().send(verb::post, "/acct/v1/password/start",
                          R"({"login_id":")" + change + R"(","msg":")" + b64(reg_start->request) + "\"}", s.token);
  ASSERT_EQ(ps.status, 200u) << ps.body;
  const auto response = b64url_decode(ps.json().find("msg")->text);
  // The identities have to be the same pair as at registration, the bare handle and the instance
  // id, or the next login could not open the new envelope.
  auto fin = op::registration_finish(std::move(reg_start->state), bytes("the new password"), bytes(*response),
                                     {std::string("fern"), instance_id()}, cheap_ksf());
  ASSERT_TRUE(fin.has_value());
  // The finish also needs a current device proof. It uses the login label over the handle, the
  // same form as at login start.
  auto pf = client().send(verb::post, "/acct/v1/password/finish",
                          R"({"login_id":")" + change + R"(","upload":")" + b64(fin->upload) +
                              R"(","device_proof":)" + key.proof("vellum-login-v1", "fern") + R"(,"suite":")" +
                              std::string(kCheapSuite) + "\"}",
                          s.token);
  EXPECT_EQ(pf.status, 204u) << pf.body;

  // The session that made the change goes on, while the account's other session is ended. After
  // that the old password fails on the client and the new one signs in.
  EXPECT_EQ(client().send(verb::get, "/acct/v1/me", std::nullopt, s.token).status, 200u);
  EXPECT_EQ(client().send(verb::get, "/acct/v1/me", std::nullopt, other).error(), "session_invalid");
  auto old = login_start("fern", "the old password", &key);
  ASSERT_TRUE(old.opaque_error.has_value());
  EXPECT_EQ(old.opaque_error->kind, op::OpaqueError::Kind::InvalidCredentials);
  EXPECT_EQ(login("fern", "the new password", key).status, 200u);
}

TEST_F(AccountTest, ProfileAvatarAndIdentityToken) {
  const DeviceKey key;
  const Session s = session_of(register_account("gail", "gail's long password", key).json());

  // The quotes inside the name check that escapes survive the way in and out. The profile version
  // `pv` starts at 1 and goes up with each change: 2 here, 3 after the avatar upload.
  auto put = client().send(verb::put, "/acct/v1/profile", R"({"display_name":"Gail \"G\"","description_md":"hi"})",
                           s.token);
  ASSERT_EQ(put.status, 200u) << put.body;
  EXPECT_EQ(put.body, R"({"handle":"gail@localhost","display_name":"Gail \"G\"","description_md":"hi",)"
                      R"("avatar_sha256":null,"pv":2})");

  // The eight-byte PNG signature followed by plain text. It is no real image, yet the upload is
  // expected to succeed, so the instance can't be decoding the picture.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the image";
  auto up = client().send(verb::put, "/acct/v1/profile/avatar", png, s.token, "image/png");
  ASSERT_EQ(up.status, 200u) << up.body;
  const std::string sha = up.json().find("avatar_sha256")->text;
  // A SHA-256 digest is 32 bytes, which makes 64 hexadecimal digits.
  EXPECT_EQ(sha.size(), 64u);
  EXPECT_EQ(*up.json().find("pv")->as_u32(), 3u);
  // Two different refusals for the same bytes: GIF is a type the instance does not take at all,
  // while JPEG is taken but does not match the PNG signature in the body. Neither may disturb the
  // stored avatar, which is read back next.
  EXPECT_EQ(client().send(verb::put, "/acct/v1/profile/avatar", png, s.token, "image/gif").error(), "unsupported_media");
  EXPECT_EQ(client().send(verb::put, "/acct/v1/profile/avatar", png, s.token, "image/jpeg").error(), "avatar_invalid");
  auto got = client().send(verb::get, "/acct/v1/profile", std::nullopt, s.token);
  EXPECT_EQ(got.json().find("avatar_sha256")->text, sha);
  auto removed = client().send(verb::delete_, "/acct/v1/profile/avatar", std::nullopt, s.token);
  EXPECT_TRUE(removed.json().find("avatar_sha256")->is(json::Value::Type::Null));

  auto tok = client().send(verb::post, "/acct/v1/identity/token", R"({"aud":"https://guild.test","nonce":"n-1"})",
                           s.token);
  ASSERT_EQ(tok.status, 200u) << tok.body;
  const auto claims = instance().accounts().verify_identity_token(tok.json().find("token")->text);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->aud, "https://guild.test");
  EXPECT_EQ(claims->nonce, "n-1");
  EXPECT_EQ(claims->handle, "gail@localhost");
  EXPECT_EQ(claims->account_id, s.account_id);
  std::string tampered = tok.json().find("token")->text;
  // Picks a letter that is sure to differ from the one there, 'B' for 'A' and 'A' for anything
  // else. Both belong to the base64url alphabet, so the token stays decodable in form and has to
  // fail on its content.
  tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(instance().accounts().verify_identity_token(tampered).has_value());
}

TEST_F(AccountTest, BodiesHeldToTheirCanonicalForm) {
  const DeviceKey key;
  const Session s = session_of(register_account("hana", "hana's long password", key).json());
  struct Case {
    const char* body;
    const char* detail_has;
  } cases[] = {
      {R"({"description_md":"d","display_name":"n"})", "out of order"},
      {R"({"display_name":"n", "description_md":"d"})", "compact form"},
      {R"({"display_name":"n","description_md":"d","x":1})", "unexpected member `x`"},
      {R"({"display_name":"n"})", "lacks the member `description_md`"},
      {R"({"display_name":"n","display_name":"n","description_md":"d"})", "twice"},
      {R"({"display_name":5,"description_md":"d"})", "is not a string"},
      {R"({"display_name":"\u006e","description_md":"d"})", "compact form"},
      {R"({"display_name":"n","description_md":"d"} x)", "malformed JSON"},
      {R"([])", "not an object"},
  };
  for (const auto& c : cases) {
    auto a = client().send(verb::put, "/acct/v1/profile", std::string(c.body), s.token);
    EXPECT_EQ(a.status, 400u) << c.body;
    EXPECT_EQ(a.error(), "bad_request") << c.body;
    EXPECT_NE(a.json().find("detail")->text.find(c.detail_has), std::string::npos) << a.body;
  }
  // A boolean of the login finish is a JSON boolean, not a string.
  auto started = login_start("hana", "hana's long password", &key);
  std::string body = finish_body(started, key, true);
  // 22 is the length of `"replace_device":false`: 16 for the quoted name, 1 for the colon, 5 for
  // the value. Renaming the member means changing the number too.
  body.replace(body.find("\"replace_device\":false"), 22, "\"replace_device\":\"false\"");
  EXPECT_EQ(client().send(verb::post, "/acct/v1/login/finish", body).error(), "bad_request");
  // No body where none belongs.
  EXPECT_EQ(client().send(verb::post, "/acct/v1/logout", std::string("{}"), s.token).error(), "bad_request");
}

TEST_F(AccountTest, FaultsAndCounts) {
  const DeviceKey key;
  const Session s = session_of(register_account("ivy", "ivy's long password", key).json());
  auto& traffic = instance().traffic();
  // Clears what the registration left behind, so the counts at the end cover this test's own
  // requests.
  traffic.reset();

  Fault once = Fault::error("/acct/v1/me", 503, "unavailable", "maintenance");
  // Limits the fault to one request, so the second call to the same path gets the real answer.
  once.times = 1;
  traffic.add_fault(once);
  Fault bare = Fault::bare_status("/acct/v1/profile", 401);
  bare.times = 1;
  traffic.add_fault(bare);
  // A fault that sets just a delay: the request is still answered normally, only later.
  Fault slow;
  slow.path = "/healthz";
  slow.delay = std::chrono::milliseconds(50);
  traffic.add_fault(slow);

  auto a = client().send(verb::get, "/acct/v1/me", std::nullopt, s.token);
  EXPECT_EQ(a.status, 503u);
  EXPECT_EQ(a.body, R"({"error":"unavailable","detail":"maintenance"})");
  EXPECT_EQ(client().send(verb::get, "/acct/v1/me", std::nullopt, s.token).status, 200u);  // used up
  auto b = client().send(verb::get, "/acct/v1/profile", std::nullopt, s.token);
  EXPECT_EQ(b.status, 401u);
  // A bare status has neither a body nor a content type, unlike the error fault above, which
  // answers with the usual JSON.
  EXPECT_TRUE(b.body.empty());
  EXPECT_FALSE(b.content_type.has_value());
  auto h = client().send(verb::get, "/healthz", std::nullopt);
  EXPECT_EQ(h.status, 200u);
  EXPECT_EQ(h.body, R"({"ok":true,"service":"vizariz","version":"0.0.0-test","proto":1,"name":"localhost",)"
                    R"("roles":["account"],"test_hooks":true})");

  // Requests answered by a fault are counted like the others: one 503 and one 200 make two. The
  // overload with a method counts that method alone, hence none for POST.
  EXPECT_EQ(traffic.count("/acct/v1/me"), 2u);
  EXPECT_EQ(traffic.count("GET", "/acct/v1/me"), 2u);
  EXPECT_EQ(traffic.count("POST", "/acct/v1/me"), 0u);
  EXPECT_EQ(traffic.count("/acct/v1/profile"), 1u);
  const auto seen = traffic.last("/acct/v1/me");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->method, "GET");
}

TEST_F(AccountTest, StalledAcceptAndDroppedAnswer) {
  // A second client with limits of 300 milliseconds, so the stalled connection fails soon and the
  // ordinary client keeps its own limits.
  net::client::ClientLimits quick;
  quick.connect = std::chrono::milliseconds(300);
  quick.total = std::chrono::milliseconds(300);
  Client impatient(instance(), quick);
  instance().traffic().stall_accepts(1);
  auto stalled = impatient.try_send(verb::get, "/healthz", std::nullopt);
  EXPECT_FALSE(stalled.has_value());
  Fault drop;
  drop.path = "/healthz";
  drop.drop = true;
  drop.times = 1;
  instance().traffic().add_fault(drop);
  // Only the stall is waited out: a short limit here could run out on a
  // loaded machine before the request reached the instance.
  EXPECT_FALSE(client().try_send(verb::get, "/healthz", std::nullopt).has_value());
  // One, not two: the stalled connection never got as far as a request, while the dropped one was
  // received and counted before its answer was withheld.
  EXPECT_EQ(instance().traffic().count("/healthz"), 1u) << "the dropped request came in";
  auto fine = client().try_send(verb::get, "/healthz", std::nullopt);
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->status, 200u);
}

// --- the account stream -------------------------------------------------------

class StreamTest : public AccountTest {
 protected:
  using Ws = net::client::WsStream;

  // Opens the stream without authenticating, so a test can choose what to send first. It throws on
  // failure because the ASSERT macros can't be used in a function that returns a value.
  Ws connect() {
    auto ws = client().run(net::client::connect_wss(client().net(), client().stream_url(), "account stream", 1 << 20));
    if (!ws) throw std::runtime_error(net::to_string(ws.error()));
    return std::move(*ws);
  }
  // Blocks until a message or an error arrives. A closed or broken connection comes back as an
  // error, and any close code is then found in the stream's close_reason.
  std::expected<net::client::WsMessage, net::NetError> read(Ws& ws) { return client().run(ws.read()); }
  // Returns void, as ASSERT_TRUE requires. A failed assertion leaves this helper and not the test
  // that called it.
  void send(Ws& ws, std::string text) {
    auto sent = client().run(ws.send(std::move(text)));
    ASSERT_TRUE(sent.has_value());
  }
  std::string auth(const std::string& token) {
    return R"({"op":"auth","token":")" + token + R"(","client":{"version":"0.1.0","proto":1}})";
  }
  // Waits, by reading, until the instance has the stream registered.
  void authed(Ws& ws, const std::string& token) {
    // Until `ready` has been read, a frame pushed by the test could come before the instance knows
    // of the stream and reach nobody.
    send(ws, auth(token));
    auto ready = read(ws);
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->data, R"({"op":"ready"})");
  }
};

TEST_F(StreamTest, DeliversEachServerFrameOnDemand) {
  const DeviceKey key;
  const Session s = session_of(register_account("jack", "jack's long password", key).json());
  auto ws = connect();
  authed(ws, s.token);
  EXPECT_EQ(instance().accounts().stream_count("jack"), 1u);

  send(ws, R"({"op":"heartbeat"})");
  EXPECT_EQ(read(ws)->data, R"({"op":"heartbeat_ack"})");

  // The frames the instance can send unasked or in reply, each pushed by hand. They carry no
  // effect on the instance itself: pushing a `revoked` frame leaves the stream open, so the loop
  // can go on to the next one.
  const std::string frames[] = {
      frames::profile_updated("jack@localhost"), frames::revoked("logout"),      frames::revoked("logout_all"),
      frames::revoked("password_changed"),       frames::revoked("device_replaced"),
      frames::revoked("account_disabled"),       frames::client_too_old(),       frames::ready(),
      frames::heartbeat_ack(),
  };
  for (const auto& f : frames) {
    // The result is the number of streams the frame went to, which is one here.
    EXPECT_EQ(instance().accounts().push_frame("jack", f), 1u);
    auto got = read(ws);
    ASSERT_TRUE(got.has_value()) << f;
    EXPECT_EQ(got->data, f);
  }
  // The loop compares the frames with themselves, so it would pass with a wrong spelling too. This
  // line holds one of them to its literal text.
  EXPECT_EQ(frames[1], R"({"op":"revoked","reason":"logout"})");

  // A profile change made through the API is announced too.
  client().send(verb::put, "/acct/v1/profile", R"({"display_name":"J","description_md":""})", s.token);
  EXPECT_EQ(read(ws)->data, R"({"op":"profile_updated","handle":"jack@localhost"})");

  // The instance keeps what it receives on streams, in order, so the first entry is the auth
  // message exactly as it was sent.
  EXPECT_EQ(instance().accounts().stream_messages().front(), auth(s.token));
}

TEST_F(StreamTest, ClosesWithTheCodeAsked) {
  const DeviceKey key;
  const Session s = session_of(register_account("kate", "kate's long password", key).json());
  // Two codes from the range WebSocket leaves to applications, 4000 to 4999, and the normal
  // closure 1000. Each round needs a new connection, as the previous one is closed by then.
  for (const std::uint16_t code : {4001, 4026, 1000}) {
    auto ws = connect();
    authed(ws, s.token);
    EXPECT_EQ(instance().accounts().close_streams("kate", code), 1u);
    // The close has to be read before its code can be looked at, so the order of these checks
    // matters.
    auto got = read(ws);
    ASSERT_FALSE(got.has_value());
    ASSERT_TRUE(ws.close_reason().has_value());
    EXPECT_EQ(ws.close_reason()->code, code);
  }
  // A token the instance does not know: 4001 right after auth.
  auto ws = connect();
  send(ws, auth("st_not_a_session"));
  EXPECT_FALSE(read(ws).has_value());
  EXPECT_EQ(ws.close_reason()->code, 4001);
  // A frame out of place: a policy close.
  auto ws2 = connect();
  authed(ws2, s.token);
  // The stream is already authenticated, so a second auth is out of place. 1008 is the WebSocket
  // code for a policy violation.
  send(ws2, R"({"op":"auth","token":"x"})");
  EXPECT_FALSE(read(ws2).has_value());
  EXPECT_EQ(ws2.close_reason()->code, 1008);
  // Dropped: the connection just breaks, no close frame.
  auto ws3 = connect();
  authed(ws3, s.token);
  instance().accounts().drop_streams("kate");
  EXPECT_FALSE(read(ws3).has_value());
  EXPECT_FALSE(ws3.close_reason().has_value());
}

TEST_F(StreamTest, StalledStreamWritesNothing) {
  const DeviceKey key;
  const Session s = session_of(register_account("nora", "nora's long password", key).json());
  auto ws = connect();
  authed(ws, s.token);
  // Stalling comes before the push and the heartbeat, so both fall into the time when nothing may
  // be written. Had either been answered, the read at the end would return that frame and not an
  // error.
  EXPECT_EQ(instance().accounts().stall_streams("nora"), 1u);
  instance().accounts().push_frame("nora", frames::profile_updated("nora@localhost"));
  send(ws, R"({"op":"heartbeat"})");
  instance().accounts().drop_streams("nora");
  // Neither the pushed frame nor an ack came before the connection broke.
  EXPECT_FALSE(read(ws).has_value());
}

class StreamOptionsTest : public StreamTest {
 protected:
  void configure(InstanceConfig& c) override {
    StreamTest::configure(c);
    // Makes the instance answer auth with a frame saying that the client is too old, whatever
    // version the client gives.
    c.account.stream_too_old = AccountOptions::TooOld::Frame;
  }
};

TEST_F(StreamOptionsTest, TooOldClientIsToldInsteadOfReady) {
  const DeviceKey key;
  const Session s = session_of(register_account("omar", "omar's long password", key).json());
  auto ws = connect();
  // Sent by hand and not through `authed`, which would fail the test on any first frame other than
  // `ready`.
  send(ws, auth(s.token));
  EXPECT_EQ(read(ws)->data, R"({"op":"client_too_old"})");
}

TEST_F(StreamTest, RevocationsReachTheStreams) {
  const DeviceKey key;
  const Session s = session_of(register_account("liam", "liam's long password", key).json());
  // The stream runs under this second session while the logout comes from the first. That shows
  // the revocation reaches streams of other sessions of the account and not just the caller's.
  const auto second = *instance().accounts().open_session("liam", 1);
  auto ws = connect();
  authed(ws, second);
  EXPECT_EQ(client().send(verb::post, "/acct/v1/logout-all", std::nullopt, s.token).status, 204u);
  EXPECT_EQ(read(ws)->data, R"({"op":"revoked","reason":"logout_all"})");
}

// A certificate from a test CA, trusted through the client's scoped roots
// with no pin at all.
class TestCaTest : public InstanceFixture {
 protected:
  void configure(InstanceConfig& c) override { c.cert_mode = CertMode::TestCa; }
};

TEST_F(TestCaTest, LeafVerifiesUnderItsCaWithoutAPin) {
  ASSERT_FALSE(instance().certs().ca_der.empty());
  // One request with or without the CA among the client's roots, everything else being equal. The
  // difference between the two results can then come from nothing but the root.
  auto run = [&](bool trust) {
    auto cfg = net::NetConfig::make(true);
    // The CA is trusted for the exact host "localhost" and not for other names. No pin is set, so
    // the certificate chain has to carry the trust.
    if (trust) cfg.scoped_roots.push_back({{instance().certs().ca_der}, {net::HostRule::exact("localhost")}});
    // Points the name "localhost" at the loopback address and the instance's port, while the
    // certificate is still checked against the name.
    cfg.test_map.emplace();
    (*cfg.test_map)["localhost"] = {boost::asio::ip::address_v4::loopback(), instance().port()};
    base::Runtime rt(1);  // outlives the client, whose pool timers run on it
    auto client = net::client::build_client(cfg);
    return boost::asio::co_spawn(rt.executor(), net::client::get(*client, origin() + "/healthz", "test"),
                                 boost::asio::use_future)
        .get();
  };
  auto trusted = run(true);
  ASSERT_TRUE(trusted.has_value()) << net::to_string(trusted.error());
  EXPECT_EQ(trusted->status, 200u);
  auto untrusted = run(false);
  EXPECT_FALSE(untrusted.has_value());
}

// --- raw bytes the client would never send ------------------------------------

std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The certificate is not checked, since this helper is about HTTP bytes and the instance uses a
  // test certificate that the system doesn't know.
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
  s.lowest_layer().connect({asio::ip::address_v4::loopback(), port});
  s.handshake(asio::ssl::stream_base::client);
  boost::system::error_code ec;
  // Errors go into `ec` and don't throw, because the instance may refuse and close before it has
  // taken the whole request. The answer is still read afterwards.
  asio::write(s, asio::buffer(bytes), ec);
  std::string out;
  char buf[4096];
  for (;;) {
    // Reads until the connection ends, which is reported as an error too. The instance therefore
    // has to close it: most requests ask for that with `Connection: close`, and for the others the
    // test relies on the refusal to do so.
    const auto n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

TEST_F(AccountTest, MalformedRequestsGetAnErrorAnswer) {
  // The Host header has to name the port as well, as the instance listens on a port of its own.
  const std::string host = "Host: localhost:" + std::to_string(instance().port()) + "\r\n";
  // The cases go from broken HTTP framing to refusals by single handlers. The 413 case declares
  // 2000000 bytes and sends none, so the answer has to come from the header alone, and the 431
  // case uses one header of 20000 characters.
  struct Case {
    std::string request;
    std::string status_line;
    std::string body_has;
  } cases[] = {
      {"GET /healthz HTTP/1.1\r\n" + host + "User-Agent: curl\r\nAccept: */*\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400", "User-Agent"},
      {"GET /healthz HTTP/1.1\r\nHost: elsewhere\r\nAccept: */*\r\nConnection: close\r\n\r\n", "HTTP/1.1 400",
       "Host"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400", "bad_request"},
      {"POST /acct/v1/login/start HTTP/1.1\r\n" + host + "Accept: */*\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413", "payload_too_large"},
      {"GET /healthz HTTP/1.1\r\n" + host + "X-Big: " + std::string(20000, 'a') + "\r\n\r\n", "HTTP/1.1 431",
       "headers_too_large"},
      {"POST /acct/v1/login/start HTTP/1.1\r\n" + host +
           "Accept: */*\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
       "HTTP/1.1 415", "unsupported_media"},
      {"POST /acct/v1/login/start HTTP/1.1\r\n" + host +
           "Accept: */*\r\nContent-Type: application/json\r\nContent-Length: 5\r\nConnection: close\r\n\r\n[[[[[",
       "HTTP/1.1 400", "malformed JSON"},
      {"GET /acct/v1/me HTTP/1.1\r\n" + host + "Accept: */*\r\nAuthorization: Basic eA==\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 401", "session_invalid"},
      {"DELETE /acct/v1/me HTTP/1.1\r\n" + host + "Accept: */*\r\nConnection: close\r\n\r\n", "HTTP/1.1 405", ""},
      {"GET /nowhere HTTP/1.1\r\n" + host + "Accept: */*\r\nConnection: close\r\n\r\n", "HTTP/1.1 404",
       "not_found"},
  };
  for (const auto& c : cases) {
    const auto answer = raw_exchange(instance().port(), c.request);
    // The request is cut to 60 characters in the report, so the oversized header doesn't flood the
    // output.
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.request.substr(0, 60) << "\n" << answer;
    EXPECT_NE(answer.find(c.body_has), std::string::npos) << answer;
  }
  // Still serving.
  EXPECT_EQ(client().send(verb::get, "/healthz", std::nullopt).status, 200u);
}

// Random requests straight into the handlers: nothing crashes, every
// answer is a status with an error body or a success.
TEST_F(AccountTest, RandomRequestsNeverBreakTheHandlers) {
  const DeviceKey key;
  const Session s = session_of(register_account("mia", "mia's long password", key).json());
  // A second router over the same account state. Its handlers are called directly, without TLS or
  // a socket, which makes thousands of requests cheap.
  Router router;
  instance().accounts().install(router);
  const std::string host = "Host: localhost:" + std::to_string(instance().port()) + "\r\n";
  const std::string auth = "Authorization: Bearer " + s.token + "\r\n";
  auto post = [&](std::string path, std::string body) {
    return "POST " + path + " HTTP/1.1\r\n" + host + "Accept: */*\r\n" + auth +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Well-formed starting points for the edits, so that many damaged requests still get past the
  // HTTP parser and into a handler. They carry a valid token, or the handlers that need a session
  // would stop at that check.
  const std::string seeds[] = {
      post("/acct/v1/register/start", R"({"handle":"nia","reg_code":"ABCDEFGHJK","msg":"AAAA"})"),
      post("/acct/v1/login/start", R"({"handle":"mia","ke1":"AAAA","device_proof":{"ts":1,"sig":"AA"}})"),
      post("/acct/v1/login/finish",
           R"({"login_id":"x","ke3":"AA","device_name":"d","resume":{"device_id":1,"sig":"x"},"replace_device":true,"reauth":false})"),
      post("/acct/v1/password/finish", R"({"login_id":"x","upload":"AA","device_proof":{"ts":-1,"sig":""},"suite":"x"})"),
      post("/acct/v1/identity/token", R"({"aud":"https://a","nonce":"n"})"),
      "PUT /acct/v1/profile HTTP/1.1\r\n" + host + "Accept: */*\r\n" + auth +
          "Content-Type: application/json\r\nContent-Length: 37\r\n\r\n{\"display_name\":\"\",\"description_md\":\"\"}",
      "DELETE /acct/v1/devices/1 HTTP/1.1\r\n" + host + "Accept: */*\r\n" + auth +
          "Content-Type: application/json\r\nContent-Length: 35\r\n\r\n{\"device_proof\":{\"ts\":0,\"sig\":\"\"}}",
  };
  // A fixed seed, and an engine whose sequence the C++ standard defines, so a failure can be
  // repeated. The port and the token inside the seeds may still differ between runs.
  std::mt19937 rng(23);
  const std::string alphabet = "{}[]\":,0123456789-.eEtrufalsn\\u \r\n/AZaz_";
  int answered = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string r = seeds[rng() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // One to four edits each. The check for an empty string is needed because an erase can remove
    // the last characters, and the position below is taken modulo the size.
    for (int e = 0; e < edits && !r.empty(); ++e) {
      const std::size_t at = rng() % r.size();
      switch (rng() % 4) {
        case 0: r[at] = alphabet[rng() % alphabet.size()]; break;
        // Removes one to eight characters. Near the end it removes fewer, as std::string::erase
        // stops at the end of the string.
        case 1: r.erase(at, 1 + rng() % 8); break;
        case 2: r.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        // Any byte value at all, including NUL and bytes above 127, which the alphabet does not
        // have.
        default: r[at] = static_cast<char>(rng()); break;
      }
    }
    auto parsed = parse_request(r, ServerLimits{});
    // Requests that the parser refuses, and paths without a handler, are skipped. Just those that
    // reach a handler are judged and counted.
    if (auto* req = std::get_if<Request>(&parsed)) {
      const auto* h = router.find_http(req->path);
      if (!h) continue;
      const Response res = (*h)(*req);
      ASSERT_GE(res.status, 200u);
      ASSERT_LT(res.status, 600u);
      if (res.status >= 400 && !res.body.empty()) {
        // An error body has to stay valid JSON even when it quotes pieces of the damaged input.
        ASSERT_TRUE(json::parse(res.body).has_value()) << res.body;
      }
      ++answered;
    }
  }
  // Guards against an empty success: if the edits or the parser kept nearly everything out, the
  // checks in the loop would hold without having tested anything.
  EXPECT_GT(answered, 100);
}

// --- the standalone binary ------------------------------------------------------

std::unique_ptr<instance::Process> spawn(const std::string& config_path, bool control = false) {
  // The path of the binary comes from a macro set outside this code. `control` is for tests that
  // send commands to the process through its input.
  return std::make_unique<instance::Process>(BRINDLE_TEST_INSTANCE_BIN, config_path, control);
}

TEST(StandaloneInstance, StartsFromAConfigFileAndPrintsOriginAndPin) {
  // The process id in the name keeps test runs at the same time from sharing a directory.
  const fs::path dir = fs::temp_directory_path() / ("brindle-instance-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path config = dir / "instance.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the process is started and reads it.
  std::ofstream(config) << R"({"port":0,"name":"localhost","certificate":"test-ca","cert_dir":")" << (dir / "certs").string()
                        << R"(","roles":["account","community"],"reg_codes":["ABCDEFGHJK"],)"
                        << R"("accounts":[{"handle":"olga","password":"olga's long password"}]})";
  auto proc = spawn(config.string());
  const std::string line = proc->line();
  ASSERT_FALSE(line.empty());
  const auto ready = parse_json(line);
  const std::string origin = ready.find("origin")->text;
  const std::string pin = ready.find("pin")->text;
  EXPECT_TRUE(origin.starts_with("https://localhost:")) << line;
  // A 32-byte value in base64url without padding takes 43 characters, since 256 bits at 6 per
  // character round up to 43.
  EXPECT_EQ(pin.size(), 43u);
  EXPECT_EQ(origin, "https://localhost:" + std::to_string(*ready.find("port")->as_u32()));
  EXPECT_TRUE(fs::exists(ready.find("ca")->text));

  // Our client, pinned to what it printed, reaches it.
  auto pins = net::PinTable::create();
  // Trust rests on the printed pin here: unlike in TestCaTest, the CA is not added to the client's
  // roots.
  pins.insert("localhost", pin);
  auto cfg = net::NetConfig::make(true).with_pins(pins);
  cfg.test_map.emplace();
  (*cfg.test_map)["localhost"] = {boost::asio::ip::address_v4::loopback(),
                                  static_cast<std::uint16_t>(*ready.find("port")->as_u32())};
  base::Runtime rt(1);  // outlives the client, whose pool timers run on it
  auto client = net::client::build_client(cfg);
  ASSERT_TRUE(client.has_value());
  auto res = boost::asio::co_spawn(rt.executor(), net::client::get(*client, origin + "/healthz", "test"),
                                   boost::asio::use_future)
                 .get();
  ASSERT_TRUE(res.has_value()) << net::to_string(res.error());
  EXPECT_EQ(res->status, 200u);
  const std::string body(res->body.begin(), res->body.end());
  EXPECT_NE(body.find(R"("roles":["account","community"])"), std::string::npos) << body;
  fs::remove_all(dir);
}

TEST(StandaloneInstance, RefusesABadConfig) {
  const fs::path dir = fs::temp_directory_path() / ("brindle-instance-bad-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path config = dir / "instance.json";
  // Valid JSON with a certificate kind that doesn't exist, so the refusal has to come from
  // checking the values.
  std::ofstream(config) << R"({"port":0,"certificate":"homemade"})";
  auto proc = spawn(config.string());
  const int st = proc->wait();
  // The raw wait status has to be an ordinary exit before the code can be read from it. A crash by
  // signal fails here, and a refused configuration is told by exit code 2.
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 2);
  fs::remove_all(dir);
}

TEST(StandaloneInstance, AnswersCommandsOnItsInputAndStopsAtItsEnd) {
  const fs::path dir = fs::temp_directory_path() / ("brindle-instance-control-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path config = dir / "instance.json";
  std::ofstream(config) << R"({"port":0,"name":"localhost","guild":{"extra_names":["h1.localhost"]},)"
                        << R"("accounts":[{"handle":"olga","password":"olga's long password",)"
                        << R"("device_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}]})";
  // Started with the control input. The ready line is read first, so the commands go to an
  // instance that is up.
  auto proc = spawn(config.string(), true);
  ASSERT_FALSE(proc->line().empty());

  EXPECT_TRUE(proc->text({"open_session", "olga", "1"}).size() > 10);
  // The ids returned by these commands feed the later ones: the channel needs the guild, and the
  // message needs guild, channel and author.
  const std::string olga = proc->text({"user_id", "h1.localhost", "olga"});
  const std::string guild = proc->text({"create_guild", "h1.localhost", "ours"});
  const std::string channel = proc->text({"create_channel", "h1.localhost", guild, "news"});
  EXPECT_EQ(proc->text({"post_message", "h1.localhost", guild, channel, olga, "hi"}).size(), 26u);
  const auto guilds = proc->command({"guilds_json", "h1.localhost", olga});
  ASSERT_TRUE(guilds.is(json::Value::Type::Array));
  ASSERT_EQ(guilds.items.size(), 1u);
  EXPECT_EQ(guilds.items[0].find("guild")->find("name")->text, "ours");
  // Two channels although the test created one, so a new guild comes with a channel of its own.
  EXPECT_EQ(guilds.items[0].find("channels")->items.size(), 2u);
  EXPECT_EQ(proc->command({"ready_count", "h1.localhost"}).as_u32(), std::optional<std::uint32_t>(0));

  // Refusals name what is wrong and leave the instance answering.
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"no_such"}, "unknown command: no_such"},
      {{"create_guild", "h1.localhost"}, "create_guild: 2 arguments expected"},
      {{"create_guild", "elsewhere.test", "x"}, "not a served host: elsewhere.test"},
      {{"open_session", "olga", "one"}, "device_id: not a number"},
      {{"create_channel", "h1.localhost", "NOGUILD", "x"}, "no such guild: NOGUILD"},
  };
  for (const auto& c : cases) {
    // A refused command is thrown as a runtime_error whose text is the command's name, a colon and
    // the instance's message. The argument count error thus reads "create_guild: create_guild: 2
    // arguments expected". Not throwing at all is reported as a failure too.
    try {
      proc->command(c.words);
      ADD_FAILURE() << c.words.front() << " was not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.words.front() + ": " + c.error);
    }
  }
  // The same question gets the same id as before, which shows that the refusals left the process
  // running and its data in place.
  EXPECT_EQ(proc->text({"user_id", "h1.localhost", "olga"}), olga);

  // The end of its input is what tells the process to stop, so it has to be closed before waiting.
  // It should then exit by itself with 0.
  proc->close_input();
  const int st = proc->wait();
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  fs::remove_all(dir);
}

}  // namespace
