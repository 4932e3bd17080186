/*
 * Replays published test vectors through the client's registration and login steps and compares
 * each message and key as hex. Scripted random sources feed in the vector's own blinds, nonces and
 * seeds, which makes the output repeatable. Each start returns a state that is moved into its
 * finish, so the steps must run in that order with the same password. The later tests cover
 * refusals: a different login context, a state with nothing in it, and the text of the errors.
 */
#include "core/account/opaque/opaque.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opaque_server/support.hpp"
#include "opaque_server/vectors.hpp"

namespace op = core::account::opaque;
using opaque_server::from_hex;
using opaque_server::identity_ksf;
using opaque_server::OpaqueVector;
using opaque_server::ScriptedRandom;
using opaque_server::to_hex;

namespace {

// Keeps the file's order and drops the entries marked fake, which the client tests here do not
// replay.
std::vector<OpaqueVector> real_vectors() {
  std::vector<OpaqueVector> out;
  for (auto& v : opaque_server::load_opaque_vectors(BRINDLE_TEST_DATA_DIR "/opaque/opaque-3dh-ristretto255-sha512.json")) {
    // The loaded list is a temporary that only this loop uses, so its entries can be moved out.
    if (!v.fake) out.push_back(std::move(v));
  }
  return out;
}

// Copies into a vector first because arrays, spans and vectors all come through here.
template <class C>
std::string hex(const C& c) {
  return to_hex(std::vector<std::uint8_t>(c.begin(), c.end()));
}
// SecretBytes takes this overload instead of the template, and its span then goes through the
// template.
std::string hex(const base::SecretBytes& s) { return hex(s.span()); }

// An identity the vector does not name stays unset in the result, so the client falls back to its
// default for that side.
op::OpaqueIdentifiers ids_of(const OpaqueVector& v) {
  op::OpaqueIdentifiers ids;
  if (v.has_input("client_identity")) {
    const auto& c = v.input("client_identity");
    ids.client = std::string(c.begin(), c.end());
  }
  if (v.has_input("server_identity")) {
    const auto& s = v.input("server_identity");
    ids.server = std::string(s.begin(), s.end());
  }
  return ids;
}

}  // namespace

// Both real vectors, with and without explicit identities, byte for byte.
TEST(OpaqueClientVectors, RegistrationAndLoginMatch) {
  const auto vectors = real_vectors();
  // Stops here if the count is wrong; a loop over an empty list would pass without checking
  // anything.
  ASSERT_EQ(vectors.size(), 2u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.has_input("client_identity") ? "with identities" : "default identities");
    const auto& password = v.input("password");
    const auto ids = ids_of(v);

    // The blind is the one random value that a registration start draws.
    ScriptedRandom reg_random({v.input("blind_registration")});
    auto start = op::registration_start(password, reg_random);
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(hex(start->request), hex(v.output("registration_request")));

    // The finish gets its own script, so a nonce drawn in the wrong step shows up as a mismatch.
    ScriptedRandom fin_random({v.input("envelope_nonce")});
    auto fin = op::registration_finish(std::move(start->state), password, v.output("registration_response"), ids,
                                       identity_ksf(), fin_random);
    ASSERT_TRUE(fin.has_value()) << op::to_string(fin.error());
    EXPECT_EQ(hex(fin->upload), hex(v.output("registration_upload")));
    EXPECT_EQ(hex(fin->export_key), hex(v.output("export_key")));
    EXPECT_EQ(hex(fin->server_public_key), hex(v.input("server_public_key")));
    // Both scripts must be used up; a step that skipped a draw would leave a value behind.
    EXPECT_TRUE(reg_random.exhausted() && fin_random.exhausted());

    // The script's order matters: blind, then nonce, then key share seed, as login_start draws
    // them.
    ScriptedRandom login_random({v.input("blind_login"), v.input("client_nonce"), v.input("client_keyshare_seed")});
    auto ke1 = op::login_start(password, login_random);
    ASSERT_TRUE(ke1.has_value());
    EXPECT_EQ(hex(ke1->ke1), hex(v.output("KE1")));
    EXPECT_TRUE(login_random.exhausted());

    // The vector's context is passed explicitly, because the default argument is this system's
    // own.
    auto done = op::login_finish(std::move(ke1->state), password, v.output("KE2"), ids, identity_ksf(), v.context);
    ASSERT_TRUE(done.has_value()) << op::to_string(done.error());
    EXPECT_EQ(hex(done->ke3), hex(v.output("KE3")));
    EXPECT_EQ(hex(done->session_key), hex(v.output("session_key")));
    // This is the same expected value as after registration: a login recovers the export key that
    // registration produced.
    EXPECT_EQ(hex(done->export_key), hex(v.output("export_key")));
    EXPECT_EQ(hex(done->server_public_key), hex(v.input("server_public_key")));
  }
}

// The vectors' context is not ours: the same KE2 under this system's context
// must not verify.
TEST(OpaqueClientVectors, OtherContextFailsServerMac) {
  const auto v = real_vectors().front();
  ScriptedRandom r({v.input("blind_login"), v.input("client_nonce"), v.input("client_keyshare_seed")});
  auto ke1 = op::login_start(v.input("password"), r);
  ASSERT_TRUE(ke1.has_value());
  // Leaving out the last argument selects kLoginContext, the only input that differs from the
  // passing test above.
  auto done = op::login_finish(std::move(ke1->state), v.input("password"), v.output("KE2"), ids_of(v), identity_ksf());
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, op::OpaqueError::Kind::InvalidCredentials);
}

// Default-constructed states stand in for used ones, since both are empty. The finish steps must
// answer Internal and not go on with missing secrets.
TEST(OpaqueClient, ConsumedStateIsRefused) {
  // The messages have the right sizes, so their length cannot be the reason for the refusal.
  const std::vector<std::uint8_t> ke2(op::kKe2Size, 1), response(op::kRegistrationResponseSize, 1);
  auto login = op::login_finish(op::LoginState{}, {}, ke2, {}, identity_ksf());
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error().kind, op::OpaqueError::Kind::Internal);
  auto reg = op::registration_finish(op::RegistrationState{}, {}, response, {}, identity_ksf());
  ASSERT_FALSE(reg.has_value());
  EXPECT_EQ(reg.error().kind, op::OpaqueError::Kind::Internal);

  const std::string pw = "correct horse";
  auto start = op::login_start(op::as_bytes(pw));
  ASSERT_TRUE(start.has_value());
  // Moving into a named local lets the test look at the state both before and after the finish
  // takes it.
  op::LoginState state = std::move(start->state);
  EXPECT_FALSE(state.empty());
  (void)op::login_finish(std::move(state), op::as_bytes(pw), ke2, {}, identity_ksf());
  EXPECT_TRUE(state.empty());  // NOLINT(bugprone-use-after-move): moved-from state holds nothing
}

// Pins the exact wording; only bad_parameters adds its own detail after the fixed text.
TEST(OpaqueClient, ErrorTexts) {
  struct Case {
    op::OpaqueError e;
    const char* text;
  } cases[] = {
      {op::OpaqueError::invalid_credentials(), "invalid credentials"},
      {op::OpaqueError::malformed(), "malformed OPAQUE message"},
      {op::OpaqueError::bad_parameters("time cost is too small"), "bad OPAQUE parameters: time cost is too small"},
      {op::OpaqueError::reflected_value(), "OPAQUE reflected-value attack detected"},
      {op::OpaqueError::internal(), "OPAQUE internal error"},
  };
  for (const auto& c : cases) EXPECT_EQ(op::to_string(c.e), c.text);
}
