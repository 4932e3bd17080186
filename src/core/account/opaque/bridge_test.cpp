/*
 * Pins down the exact limits of the bridge functions with tables: which suites pass, how strictly
 * base64url is read, how password characters are counted and which error each OPAQUE failure
 * becomes. Details are compared as whole strings, so a change of wording in the code fails here
 * too.
 */
#include "core/account/opaque/bridge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using core::CoreError;
using core::CoreErrorCode;
namespace account = core::account;
using account::OpaqueSuite;

namespace {

const std::string kBridgePrefix(core::account::opaque::kSuitePrefix);

}  // namespace

// Two refusals are kept apart. Text that does not parse, such as a leading zero, a sign, swapped
// costs or 4294967296, which is one more than 32 bits hold, is unknown; text that parses but names
// other costs is not accepted.
TEST(AcceptSuite, Table) {
  const OpaqueSuite build = OpaqueSuite::build();
  const struct {
    std::string text;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {kBridgePrefix + "-m8192-t1-p1", nullptr},
      {kBridgePrefix + "-m65536-t3-p1", nullptr},
      {kBridgePrefix + "-m8192-t2-p1", "OPAQUE suite not accepted by this build"},
      {kBridgePrefix + "-m65536-t3-p2", "OPAQUE suite not accepted by this build"},
      {kBridgePrefix + "-m1048576-t3-p1", "OPAQUE suite not accepted by this build"},
      {kBridgePrefix + "-m065536-t3-p1", "unknown OPAQUE suite"},
      {kBridgePrefix + "-m65536-t3-p+1", "unknown OPAQUE suite"},
      {kBridgePrefix + "-m65536-t-p1", "unknown OPAQUE suite"},
      {kBridgePrefix + "-m4294967296-t3-p1", "unknown OPAQUE suite"},
      {kBridgePrefix + "-m65536-p1-t3", "unknown OPAQUE suite"},
      {kBridgePrefix + "-m4-t1-p1", "unknown OPAQUE suite"},   // breaks the Argon2 rules
      {kBridgePrefix + "-m8-t1-p2", "unknown OPAQUE suite"},   // likewise
      {kBridgePrefix + "-m0-t1-p1", "unknown OPAQUE suite"},
      {"opaque-v1;ristretto255;tripledh-ristretto255-sha512;argon2id-v16-m65536-t3-p1", "unknown OPAQUE suite"},
      {"opaque-v1;ristretto255;tripledh-ristretto255-sha256;argon2id-v19-m65536-t3-p1", "unknown OPAQUE suite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = account::accept_suite(c.text, build);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(r.has_value());
      // The accepted suite has to write itself back as exactly the text that came in.
      EXPECT_EQ(r->to_text(), c.text);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), (CoreError{CoreErrorCode::Internal, std::nullopt, std::string(c.refusal)}));
    }
  }
}

// The same text passes or fails depending only on the build suite handed in, since 131072/4/1 is
// not one of the two fixed choices.
TEST(AcceptSuite, BuildSuiteIsAlwaysAccepted) {
  const OpaqueSuite own{131072, 4, 1};
  EXPECT_TRUE(account::accept_suite(own.to_text(), own).has_value());
  EXPECT_FALSE(account::accept_suite(own.to_text(), OpaqueSuite::build()).has_value());
}

TEST(B64url, RoundTripAndLengths) {
  std::vector<std::uint8_t> bytes;
  // One byte is added at the end of each round, so round n encodes exactly n bytes, from none up
  // to 320.
  for (std::size_t n = 0; n <= 320; ++n) {
    const std::string text = account::b64url_encode(bytes);
    // This is n * 4 / 3 rounded up, the length without padding: 2 bytes give (8 + 2) / 3 = 3
    // characters.
    EXPECT_EQ(text.size(), (n * 4 + 2) / 3);
    const auto back = account::b64url_decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, bytes);
    // The cast wraps at 256, which varies the bytes: 250 for n = 0, then 287 - 256 = 31 for n = 1.
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 250));
  }
  // The sizes the OPAQUE messages travel with.
  for (auto [n, chars] : {std::pair{32, 43}, {64, 86}, {96, 128}, {192, 256}, {320, 427}}) {
    EXPECT_EQ(account::b64url_encode(std::vector<std::uint8_t>(static_cast<std::size_t>(n), 0xfb)).size(),
              static_cast<std::size_t>(chars));
  }
  // The bits split into 62, 63 and 60, so both characters that differ from the standard alphabet
  // appear.
  EXPECT_EQ(account::b64url_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "-_8");
}

// Every kind of bad text gives the same error. In "-_9" the last character is 61, or 111101, and
// its two lowest bits belong to no byte; they must be zero, as they are in "-_8".
TEST(B64url, StrictDecoding) {
  const CoreError bad{CoreErrorCode::Internal, std::nullopt, "bad base64 from the host"};
  const char* cases[] = {
      "+_8",   // standard alphabet
      "-/8",   // standard alphabet
      "-_8=",  // padding
      "AA==",  // padding
      "-_9",   // unused bits set
      "AB",    // unused bits set
      "A",     // a lone character holds no byte
      "AAAAA",
      "AA AA",  // white space
      "AA\nAA",
      "AA.A",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const auto r = account::b64url_decode(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), bad);
  }
  // Empty text is valid and stands for no bytes.
  EXPECT_TRUE(account::b64url_decode("").has_value());
  EXPECT_EQ(account::b64url_decode("AA").value(), std::vector<std::uint8_t>{0});
}

// The rule counts characters, not bytes: five é take 10 bytes and fail, ten of them pass, and nine
// four-byte symbols fail despite their 36 bytes.
TEST(PasswordRule, CountsCharacters) {
  const struct {
    std::string password;
    bool ok;
  } cases[] = {
      {"123456789", false},
      {"1234567890", true},
      {"é\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false},  // 10 bytes, 5 characters
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true},
      {"\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91"
       "\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91",
       false},  // nine keys: 36 bytes
      {"          ", true},  // spaces count; nothing is trimmed
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    const auto r = account::check_password_rule(c.password);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), (CoreError{CoreErrorCode::PasswordTooShort, std::nullopt,
                                      "passwords have at least 10 characters (D7)"}));
    }
  }
}

TEST(OpaqueErrorMapping, Table) {
  using E = account::OpaqueError;
  // The only kind that becomes a Server error; the others are Internal and carry their text as the
  // detail.
  EXPECT_EQ(account::opaque_error(E::invalid_credentials()),
            (CoreError{CoreErrorCode::Server, net::ApiErrorCode::InvalidCredentials, std::nullopt}));
  const struct {
    E e;
    const char* detail;
  } cases[] = {
      {E::malformed(), "malformed OPAQUE message"},
      {E::bad_parameters("memory cost is too small"), "bad OPAQUE parameters: memory cost is too small"},
      {E::reflected_value(), "OPAQUE reflected-value attack detected"},
      {E::internal(), "OPAQUE internal error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(account::opaque_error(c.e), (CoreError{CoreErrorCode::Internal, std::nullopt, std::string(c.detail)}));
  }
}
