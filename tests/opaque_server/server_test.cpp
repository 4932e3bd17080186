/*
 * Checks the server half in two ways: byte for byte against stored vectors with scripted random
 * values, and live against the client code with fresh ones. The OpaqueExchange fixture registers
 * an account before each test; begin() then runs KE1 and KE2 and end() lets the client finish, so
 * a test can alter a message in between. Login states are moved into the finishing calls, so each
 * serves one attempt. Failures are compared by kind, which separates bytes that do not parse from
 * values that do not verify.
 */
#include "opaque_server/server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/account/opaque/opaque.hpp"
#include "opaque_server/support.hpp"
#include "opaque_server/vectors.hpp"

namespace op = core::account::opaque;
using op::OpaqueError;
using Kind = op::OpaqueError::Kind;
using namespace opaque_server;

namespace {

std::vector<OpaqueVector> all_vectors() {
  return load_opaque_vectors(BRINDLE_TEST_DATA_DIR "/opaque/opaque-3dh-ristretto255-sha512.json");
}

template <class C>
std::string hex(const C& c) {
  return to_hex(std::vector<std::uint8_t>(c.begin(), c.end()));
}

op::OpaqueIdentifiers ids_of(const OpaqueVector& v) {
  op::OpaqueIdentifiers ids;
  auto text = [](const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); };
  // An identity the vector lacks stays unset, which is not the same as an empty name.
  if (v.has_input("client_identity")) ids.client = text(v.input("client_identity"));
  if (v.has_input("server_identity")) ids.server = text(v.input("server_identity"));
  return ids;
}

}  // namespace

TEST(OpaqueServerVectors, RegistrationResponseKe2AndKe3) {
  // Counted so that an empty or misread vector list fails at the end instead of passing with no
  // checks run.
  int real = 0;
  for (const auto& v : all_vectors()) {
    if (v.fake) continue;
    ++real;
    auto keys = ServerKeys::from(v.input("server_private_key"), v.input("oprf_seed"));
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(hex(keys->public_key), hex(v.input("server_public_key")));
    const auto& cid = v.input("credential_identifier");

    auto response = registration_response(*keys, v.output("registration_request"), cid);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(hex(*response), hex(v.output("registration_response")));

    auto record = Record::decode(v.output("registration_upload"));
    ASSERT_TRUE(record.has_value());
    // Listed in the order in which generate_ke2() draws them; exhausted() below then shows that it
    // used all three.
    ScriptedRandom random({v.input("masking_nonce"), v.input("server_nonce"), v.input("server_keyshare_seed")});
    auto ke2 = generate_ke2(*keys, *record, cid, v.output("KE1"), ids_of(v), v.context, random);
    ASSERT_TRUE(ke2.has_value()) << op::to_string(ke2.error());
    EXPECT_EQ(hex(ke2->ke2), hex(v.output("KE2")));
    EXPECT_TRUE(random.exhausted());

    auto session = finish(std::move(ke2->state), v.output("KE3"));
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(hex(session->span()), hex(v.output("session_key")));
  }
  EXPECT_EQ(real, 2);
}

TEST(OpaqueServerVectors, FakeRecordKe2) {
  int fakes = 0;
  for (const auto& v : all_vectors()) {
    if (!v.fake) continue;
    ++fakes;
    auto keys = ServerKeys::from(v.input("server_private_key"), v.input("oprf_seed"));
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(hex(keys->public_key), hex(v.input("server_public_key")));
    // An unknown account has no upload to decode, so the record is built from the vector's client
    // key and masking key, with a zero envelope.
    auto record = Record::fake_from(v.input("client_public_key"), v.input("masking_key"));
    ASSERT_TRUE(record.has_value());
    ScriptedRandom random({v.input("masking_nonce"), v.input("server_nonce"), v.input("server_keyshare_seed")});
    auto ke2 = generate_ke2(*keys, *record, v.input("credential_identifier"), v.input("KE1"), ids_of(v), v.context,
                            random);
    ASSERT_TRUE(ke2.has_value());
    EXPECT_EQ(hex(ke2->ke2), hex(v.output("KE2")));
  }
  EXPECT_EQ(fakes, 1);
}

// A registration and logins against it, with fresh randomness and this
// system's context and identities.
class OpaqueExchange : public ::testing::Test {
 protected:
  // Sends the client's upload through Record::decode(), as a server would. A failed ASSERT here
  // makes GoogleTest skip the test body, so tests can rely on a filled record and export key.
  void SetUp() override {
    auto start = op::registration_start(op::as_bytes(password));
    ASSERT_TRUE(start.has_value());
    auto response = registration_response(keys, start->request, op::as_bytes(cid));
    ASSERT_TRUE(response.has_value());
    auto fin = op::registration_finish(std::move(start->state), op::as_bytes(password), *response, ids, ksf);
    ASSERT_TRUE(fin.has_value());
    export_key = std::move(fin->export_key);
    auto r = Record::decode(fin->upload);
    ASSERT_TRUE(r.has_value());
    record = std::move(*r);
  }

  // Both sides of one login, paused after KE2. The two LoginState types differ: the client's comes
  // from login_start(), the server's from generate_ke2(). KE1 is kept so that a test can reflect
  // it.
  struct Attempt {
    op::LoginState client;
    std::array<std::uint8_t, op::kKe1Size> ke1{};
    std::array<std::uint8_t, op::kKe2Size> ke2{};
    LoginState server;
  };

  // EXPECT is used because ASSERT cannot stand in a function that returns a value.
  Attempt begin(const std::string& pw, const Record& rec) {
    Attempt a;
    auto ke1 = op::login_start(op::as_bytes(pw));
    EXPECT_TRUE(ke1.has_value());
    a.ke1 = ke1->ke1;
    a.client = std::move(ke1->state);
    auto ke2 = generate_ke2(keys, rec, op::as_bytes(cid), a.ke1, ids);
    EXPECT_TRUE(ke2.has_value());
    a.ke2 = ke2->ke2;
    a.server = std::move(ke2->state);
    return a;
  }

  // KE2 and the identities are passed apart from the attempt, so a test can hand over altered
  // ones. The client state is moved out, so an attempt can be ended once.
  std::expected<op::LoginFinish, OpaqueError> end(Attempt& a, const std::string& pw, op::Bytes ke2,
                                                  const op::OpaqueIdentifiers& with) {
    return op::login_finish(std::move(a.client), op::as_bytes(pw), ke2, with, ksf);
  }

  const std::string password = "correct horse battery staple";
  const std::string cid = "account-17";
  const op::OpaqueIdentifiers ids{std::string("alice"), std::string("01HXYZINSTANCE")};
  op::Ksf ksf = identity_ksf();
  ServerKeys keys = ServerKeys::generate();
  Record record;
  base::SecretBytes export_key;
};

TEST_F(OpaqueExchange, LoginAgreesOnKeys) {
  Attempt a = begin(password, record);
  auto done = end(a, password, a.ke2, ids);
  ASSERT_TRUE(done.has_value()) << op::to_string(done.error());
  // The export key must come out as it did at registration, while the session key is new and must
  // match on both sides.
  EXPECT_TRUE(done->export_key.equals(export_key.span()));
  EXPECT_EQ(done->server_public_key, keys.public_key);
  auto session = finish(std::move(a.server), done->ke3);
  ASSERT_TRUE(session.has_value());
  EXPECT_TRUE(session->equals(done->session_key.span()));
}

TEST_F(OpaqueExchange, WrongPasswordOrIdentityIsInvalidCredentials) {
  {
    // The same wrong password goes into both client steps, as from a user who mistyped; the client
    // itself detects it, so no KE3 is made.
    Attempt a = begin("correct horse battery stapler", record);
    auto done = end(a, "correct horse battery stapler", a.ke2, ids);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, Kind::InvalidCredentials);
  }
  {
    Attempt a = begin(password, record);
    const op::OpaqueIdentifiers other{std::string("alice"), std::string("another-instance")};
    auto done = end(a, password, a.ke2, other);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, Kind::InvalidCredentials);
  }
  {
    // Unknown account: the server answers from a fake record.
    const Record fake = Record::fake();
    // The password is the registered one, but the fake's random masking key is not the client's,
    // so unmasking gives noise. The error kind equals that of a wrong password.
    Attempt a = begin(password, fake);
    auto done = end(a, password, a.ke2, ids);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, Kind::InvalidCredentials);
  }
}

TEST_F(OpaqueExchange, Ke2Tampering) {
  // Offsets in KE2: evaluated 0, masking nonce 32, masked response 64,
  // server nonce 192, server key share 224, server MAC 256.
  const op::Element generator = opaque_server::generator();
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&, const Attempt&)> change;
    Kind kind;
  };
  auto put = [](std::vector<std::uint8_t>& m, std::size_t at, auto bytes) {
    std::copy(bytes.begin(), bytes.end(), m.begin() + static_cast<std::ptrdiff_t>(at));
  };
  // In ristretto255, 32 zero bytes encode the identity, which the protocol refuses, and 32 bytes
  // of 0xff exceed the field prime, so they are not a canonical encoding.
  const std::vector<std::uint8_t> zeros(32, 0), ones(32, 0xff);
  // Byte 255 is the last of the key share, and a canonical encoding has its top bit clear. Byte 70
  // is byte 6 of the masked response, inside the 32-byte server key; byte 150 is its byte 86, past
  // the key and so in the envelope. Byte 319 ends the 320-byte message. The generator is a valid
  // element but not the expected one, so it parses and fails later, on verification.
  const Case cases[] = {
      {"truncated", [](auto& m, auto&) { m.pop_back(); }, Kind::Malformed},
      {"extended", [](auto& m, auto&) { m.push_back(0); }, Kind::Malformed},
      {"empty", [](auto& m, auto&) { m.clear(); }, Kind::Malformed},
      {"identity evaluated element", [&](auto& m, auto&) { put(m, 0, zeros); }, Kind::Malformed},
      {"non-canonical evaluated element", [&](auto& m, auto&) { put(m, 0, ones); }, Kind::Malformed},
      {"identity key share", [&](auto& m, auto&) { put(m, 224, zeros); }, Kind::Malformed},
      {"non-canonical key share", [&](auto& m, auto&) { m[255] |= 0x80; }, Kind::Malformed},
      {"reflected element", [&](auto& m, const Attempt& a) { put(m, 0, std::span(a.ke1).first(32)); },
       Kind::ReflectedValue},
      {"other evaluated element", [&](auto& m, auto&) { put(m, 0, generator); }, Kind::InvalidCredentials},
      {"masking nonce", [](auto& m, auto&) { m[40] ^= 1; }, Kind::InvalidCredentials},
      {"masked server key", [](auto& m, auto&) { m[70] ^= 1; }, Kind::InvalidCredentials},
      {"masked envelope", [](auto& m, auto&) { m[150] ^= 1; }, Kind::InvalidCredentials},
      {"server nonce", [](auto& m, auto&) { m[200] ^= 1; }, Kind::InvalidCredentials},
      {"other key share", [&](auto& m, auto&) { put(m, 224, generator); }, Kind::InvalidCredentials},
      {"server MAC", [](auto& m, auto&) { m[319] ^= 1; }, Kind::InvalidCredentials},
  };
  // Each case needs its own attempt, since end() uses up the client state even when it fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attempt a = begin(password, record);
    std::vector<std::uint8_t> ke2(a.ke2.begin(), a.ke2.end());
    c.change(ke2, a);
    auto done = end(a, password, ke2, ids);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, c.kind);
    EXPECT_TRUE(a.client.empty());  // consumed even on failure
  }
}

TEST_F(OpaqueExchange, Ke3TamperingIsRefused) {
  Attempt a = begin(password, record);
  auto done = end(a, password, a.ke2, ids);
  ASSERT_TRUE(done.has_value());
  auto ke3 = done->ke3;
  ke3[5] ^= 0x40;
  auto session = finish(std::move(a.server), ke3);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().kind, Kind::InvalidCredentials);
  // a.server was moved away above, so a state is built by hand. Its 64-byte MAC passes the state
  // check, so the refusal comes from the 63-byte message.
  auto short_ke3 = finish(LoginState{base::SecretBytes(64), {}}, std::span(done->ke3).first(63));
  ASSERT_FALSE(short_ke3.has_value());
  EXPECT_EQ(short_ke3.error().kind, Kind::Malformed);
}

TEST(OpaqueRegistration, ResponseChecks) {
  const std::string password = "correct horse battery staple";
  const auto keys = ServerKeys::generate();
  const std::vector<std::uint8_t> zeros(32, 0), ones(32, 0xff);
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&, op::Bytes request)> change;
    Kind kind;
  };
  auto put = [](std::vector<std::uint8_t>& m, std::size_t at, auto bytes) {
    std::copy(bytes.begin(), bytes.end(), m.begin() + static_cast<std::ptrdiff_t>(at));
  };
  // The response is 64 bytes: evaluated element at 0, server key at 32. The request is the
  // client's blinded element, so writing it at 0 hands the client its own value back.
  const Case cases[] = {
      {"truncated", [](auto& m, auto) { m.resize(63); }, Kind::Malformed},
      {"extended", [](auto& m, auto) { m.push_back(1); }, Kind::Malformed},
      {"identity evaluated element", [&](auto& m, auto) { put(m, 0, zeros); }, Kind::Malformed},
      {"identity server key", [&](auto& m, auto) { put(m, 32, zeros); }, Kind::Malformed},
      {"non-canonical server key", [&](auto& m, auto) { put(m, 32, ones); }, Kind::Malformed},
      {"reflected element", [&](auto& m, op::Bytes request) { put(m, 0, request); }, Kind::ReflectedValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = op::registration_start(op::as_bytes(password));
    ASSERT_TRUE(start.has_value());
    auto response = registration_response(keys, start->request, op::as_bytes("id"));
    ASSERT_TRUE(response.has_value());
    std::vector<std::uint8_t> bytes(response->begin(), response->end());
    c.change(bytes, start->request);
    auto fin = op::registration_finish(std::move(start->state), op::as_bytes(password), bytes, {}, identity_ksf());
    ASSERT_FALSE(fin.has_value());
    EXPECT_EQ(fin.error().kind, c.kind);
  }
}

TEST(OpaqueServer, RefusesBadClientMessages) {
  const auto keys = ServerKeys::generate();
  // 32 zero bytes have the right length but encode the identity; 31 bytes fail on length.
  EXPECT_EQ(registration_response(keys, std::vector<std::uint8_t>(32, 0), {}).error().kind, Kind::Malformed);
  EXPECT_EQ(registration_response(keys, std::vector<std::uint8_t>(31, 1), {}).error().kind, Kind::Malformed);
  std::vector<std::uint8_t> upload(op::kRegistrationUploadSize, 0);
  EXPECT_EQ(Record::decode(upload).error().kind, Kind::Malformed);  // identity client key
  // KE1 is 96 bytes, so 95 is one short. The size is checked before the record is used, so a fake
  // one will do.
  EXPECT_EQ(generate_ke2(keys, Record::fake(), {}, std::vector<std::uint8_t>(95, 1), {}).error().kind,
            Kind::Malformed);
}

// The real key-stretching function, with the smaller accepted suite: the
// login must stretch exactly as the registration did.
TEST(OpaqueArgon2, LoginNeedsTheSameStretch) {
  const std::string password = "correct horse battery staple";
  const auto keys = ServerKeys::generate();
  const op::OpaqueIdentifiers ids{std::string("bob"), std::string("inst")};
  // The suites differ in one number, 1 against 2, so a failure with the second comes from that
  // alone.
  auto small = op::OpaqueSuite{8192, 1, 1}.ksf();
  auto other = op::OpaqueSuite{8192, 2, 1}.ksf();
  ASSERT_TRUE(small.has_value() && other.has_value());

  auto start = op::registration_start(op::as_bytes(password));
  ASSERT_TRUE(start.has_value());
  auto response = registration_response(keys, start->request, op::as_bytes("c"));
  ASSERT_TRUE(response.has_value());
  auto fin = op::registration_finish(std::move(start->state), op::as_bytes(password), *response, ids, *small);
  ASSERT_TRUE(fin.has_value());
  auto record = Record::decode(fin->upload);
  ASSERT_TRUE(record.has_value());

  // Both turns use the same record and password, and generate_ke2() takes no stretching function,
  // so the client alone can notice the difference. The pointer comparison picks the expected
  // result: success for the function used to register, invalid credentials for the other.
  for (const auto* ksf : {&*small, &*other}) {
    auto ke1 = op::login_start(op::as_bytes(password));
    ASSERT_TRUE(ke1.has_value());
    auto ke2 = generate_ke2(keys, *record, op::as_bytes("c"), ke1->ke1, ids);
    ASSERT_TRUE(ke2.has_value());
    auto done = op::login_finish(std::move(ke1->state), op::as_bytes(password), ke2->ke2, ids, *ksf);
    if (ksf == &*small) {
      ASSERT_TRUE(done.has_value());
      EXPECT_TRUE(finish(std::move(ke2->state), done->ke3).has_value());
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().kind, Kind::InvalidCredentials);
    }
  }
}
