/*
 * Fixes the codes, texts and conversions of CoreError. The tests run tables of inputs through
 * code_text, to_string, from_api_response and from_net and mostly compare whole values, so a stray
 * server code or a lost detail fails just like a wrong code. The keystore, JSON and file-system
 * conversions are checked with one or two errors each, some of them produced by a real failure.
 */
#include "core/error.hpp"

#include "json/record.hpp"
#include "net/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

namespace core::brindle_case_core_error_test {
namespace {

struct CodeCase {
  int index;
  CoreErrorCode code;
  const char* text;
  const char* name;
};

// Written out by hand instead of derived from kCoreErrorCodeTexts, so reordering or renaming
// anything in the production tables fails here.
const CodeCase kCodeCases[] = {
    {0, CoreErrorCode::Server, "server", "Server"},
    {1, CoreErrorCode::Network, "network", "Network"},
    {2, CoreErrorCode::Timeout, "timeout", "Timeout"},
    {3, CoreErrorCode::TlsUntrusted, "tls_untrusted", "TlsUntrusted"},
    {4, CoreErrorCode::PinMismatch, "pin_mismatch", "PinMismatch"},
    {5, CoreErrorCode::InstanceChanged, "instance_changed", "InstanceChanged"},
    {6, CoreErrorCode::LinkInvalid, "link_invalid", "LinkInvalid"},
    {7, CoreErrorCode::NeedsFullLink, "needs_full_link", "NeedsFullLink"},
    {8, CoreErrorCode::NeedsSignup, "needs_signup", "NeedsSignup"},
    {9, CoreErrorCode::PasswordTooShort, "password_too_short", "PasswordTooShort"},
    {10, CoreErrorCode::NotLoggedIn, "not_logged_in", "NotLoggedIn"},
    {11, CoreErrorCode::ProfileBoundOther, "profile_bound_other", "ProfileBoundOther"},
    {12, CoreErrorCode::ProfileDamaged, "profile_damaged", "ProfileDamaged"},
    {13, CoreErrorCode::ProfileOlderCopy, "profile_older_copy", "ProfileOlderCopy"},
    {14, CoreErrorCode::ProfileReplaced, "profile_replaced", "ProfileReplaced"},
    {15, CoreErrorCode::ProfileLocked, "profile_locked", "ProfileLocked"},
    {16, CoreErrorCode::HostUnknown, "host_unknown", "HostUnknown"},
    {17, CoreErrorCode::NotInVoice, "not_in_voice", "NotInVoice"},
    {18, CoreErrorCode::MicUnavailable, "mic_unavailable", "MicUnavailable"},
    {19, CoreErrorCode::BadRequest, "bad_request", "BadRequest"},
    {20, CoreErrorCode::NotImplemented, "not_implemented", "NotImplemented"},
    {21, CoreErrorCode::Internal, "internal", "Internal"},
    {22, CoreErrorCode::Cancelled, "cancelled", "Cancelled"},
};

TEST(CoreErrorCode, EveryCodeHasItsIndexTextAndName) {
  // A new code without a row in this table does not compile.
  static_assert(std::size(kCodeCases) == kCoreErrorCodeCount);
  std::set<std::string_view> texts;
  for (const auto& c : kCodeCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<int>(c.code), c.index);
    EXPECT_EQ(code_text(c.code), c.text);
    EXPECT_EQ(code_name(c.code), c.name);
    // The set drops repeated texts, so its final size of 23 shows that no two codes share a wire
    // text.
    texts.insert(code_text(c.code));
  }
  EXPECT_EQ(texts.size(), kCoreErrorCodeCount);
}

TEST(CoreError, TextForm) {
  struct Case {
    CoreError error;
    const char* text;
  };
  // Covers each combination of the optional parts. An absent detail leaves out the colon, while an
  // empty one gives "BadRequest: " with its trailing space. The instance's code appears in its
  // wire form, not_found, but the core's own code by its enumerator name.
  const Case cases[] = {
      {CoreError{CoreErrorCode::Internal, std::nullopt, std::nullopt}, "Internal"},
      {CoreError{CoreErrorCode::NotImplemented, std::nullopt, std::nullopt}, "NotImplemented"},
      {CoreError{CoreErrorCode::Server, net::ApiErrorCode::NotFound, "no such channel"},
       "Server (not_found): no such channel"},
      {CoreError{CoreErrorCode::Server, net::ApiErrorCode::RateLimited, std::nullopt}, "Server (rate_limited)"},
      {CoreError{CoreErrorCode::Timeout, std::nullopt, "timed out"}, "Timeout: timed out"},
      {CoreError{CoreErrorCode::BadRequest, std::nullopt, ""}, "BadRequest: "},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

TEST(CoreError, Constructors) {
  auto e = CoreError::not_implemented("attachment.export without a save dialog");
  EXPECT_EQ(e.code, CoreErrorCode::NotImplemented);
  EXPECT_FALSE(e.server);
  EXPECT_EQ(e.detail, "attachment.export without a save dialog: not implemented yet");

  // The extra parentheses around the braced value are needed because the preprocessor would
  // otherwise split the macro argument at its commas.
  EXPECT_EQ(CoreError::bad_request("nonce too long"),
            (CoreError{CoreErrorCode::BadRequest, std::nullopt, "nonce too long"}));
  EXPECT_EQ(CoreError::internal("x"), (CoreError{CoreErrorCode::Internal, std::nullopt, "x"}));
  // Without a second argument the detail is absent, which is not equal to an empty string.
  EXPECT_EQ(CoreError::make(CoreErrorCode::ProfileDamaged),
            (CoreError{CoreErrorCode::ProfileDamaged, std::nullopt, std::nullopt}));
}

TEST(CoreError, FromApiResponse) {
  using C = net::ApiErrorCode;
  // There is no column for the core's code, as it is Server for each row.
  struct Case {
    std::uint16_t status;
    std::string_view body;
    C server;
    std::optional<std::string> detail;
  };
  // The parser is strict about what counts as an error body: text after the object, a repeated
  // "error" field, a missing one or a bare string all make it unreadable, and then even a detail
  // that is present is dropped. Trailing white space and extra fields are accepted, and an array
  // supplies the fields by position, so ["conflict","taken"] reads as code and detail.
  const Case cases[] = {
      // Unreadable bodies go by the status alone, without detail.
      {401, "<html><body>Unauthorized</body></html>", C::SessionInvalid, std::nullopt},
      {403, "", C::Forbidden, std::nullopt},
      {404, "not json", C::NotFound, std::nullopt},
      {413, "", C::PayloadTooLarge, std::nullopt},
      {429, "", C::RateLimited, std::nullopt},
      {501, "", C::NotImplemented, std::nullopt},
      {503, "", C::Internal, std::nullopt},
      {500, R"({"detail":"no code"})", C::Internal, std::nullopt},
      {409, R"({"error":"conflict","detail":"d"} trailing)", C::Internal, std::nullopt},
      {400, R"({"error":"conflict","error":"forbidden"})", C::Internal, std::nullopt},
      {400, R"("conflict")", C::Internal, std::nullopt},
      // Readable bodies give their code and detail.
      {503, R"({"error":"unavailable"})", C::Unavailable, std::nullopt},
      {429, R"({"error":"rate_limited","retry_after_s":30,"detail":"slow down"})", C::RateLimited, "slow down"},
      {409, "{\"error\":\"conflict\",\"detail\":null,\"extra\":[1,{}]} \n", C::Conflict, std::nullopt},
      {400, R"({"error":"device_exists","device_name":"laptop","created_at":5})", C::DeviceExists, std::nullopt},
      {404, R"({"error":"invite_not_found","detail":"gone"})", C::InviteNotFound, "gone"},
      {409, R"(["conflict"])", C::Conflict, std::nullopt},
      {409, R"(["conflict","taken"])", C::Conflict, "taken"},
      // A code this build does not know: the status stands in, except for 401 and the rest.
      {401, R"({"error":"brand_new_code","detail":"d"})", C::Unknown, "d"},
      {403, R"({"error":"brand_new_code"})", C::Forbidden, std::nullopt},
      {404, R"({"error":"brand_new_code"})", C::NotFound, std::nullopt},
      {413, R"({"error":"brand_new_code"})", C::PayloadTooLarge, std::nullopt},
      {429, R"({"error":"brand_new_code"})", C::RateLimited, std::nullopt},
      {501, R"({"error":"brand_new_code"})", C::NotImplemented, std::nullopt},
      {500, R"({"error":"brand_new_code","detail":"x"})", C::Unknown, "x"},
      {418, R"({"error":"unknown"})", C::Unknown, std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the status and body in a failure message, since the loop runs the same check for each
    // row.
    SCOPED_TRACE(testing::Message() << c.status << " " << c.body);
    const auto e = CoreError::from_api_response(c.status, c.body);
    EXPECT_EQ(e, (CoreError{CoreErrorCode::Server, c.server, c.detail}));
  }
  // Goes through the byte overload. The array has no terminating zero, so the length must come
  // from the span. The status alone would give Forbidden; the body's code replaces it.
  const std::uint8_t bytes[] = {'{', '"', 'e', 'r', 'r', 'o', 'r', '"', ':', '"', 'b', 'a', 'n', 'n', 'e', 'd', '"', '}'};
  EXPECT_EQ(CoreError::from_api_response(403, std::span<const std::uint8_t>(bytes)).server, C::Banned);
  // Runs conversion and text form together, from an instance's raw answer to the line that ends up
  // in a log.
  EXPECT_EQ(to_string(CoreError::from_api_response(404, R"({"error":"not_found","detail":"no channel"})")),
            "Server (not_found): no channel");
}

TEST(CoreError, FromNet) {
  using net::NetError;
  using net::TlsFailure;
  // Built through classify from a TLS error that carries a PinMismatch, so the mark is set by the
  // network layer itself and not by the test.
  const auto pin_refusal = net::classify(net::TlsError{0, net::PinMismatch{"chat.example.org"}, "handshake failed"});
  // Stops here if the mark is missing, since the PinMismatch row below would then fail for a
  // reason outside from_net.
  ASSERT_TRUE(pin_refusal.pin_refused);
  struct Case {
    NetError error;
    CoreErrorCode code;
  };
  // Has at least one row for each kind that from_net handles. Only a malformed address or a wrong
  // scheme counts as a bad request; failures such as status 502 or an oversized answer are all
  // Network, told apart by their detail alone.
  const Case cases[] = {
      {NetError::invalid_url("ht!tp://x"), CoreErrorCode::BadRequest},
      {NetError::scheme("http", "https"), CoreErrorCode::BadRequest},
      {NetError::tls(TlsFailure::unknown_issuer()), CoreErrorCode::TlsUntrusted},
      {NetError::tls(TlsFailure::not_valid_for_name()), CoreErrorCode::TlsUntrusted},
      {NetError::tls(TlsFailure::bad_validity()), CoreErrorCode::TlsUntrusted},
      {NetError::tls(pin_refusal), CoreErrorCode::PinMismatch},
      {NetError::tls(TlsFailure::other("PIN refused")), CoreErrorCode::TlsUntrusted},
      // Only the verifier's own refusal counts, not a text that happens to say "pin".
      {NetError::tls(TlsFailure::other("pin mismatch for x: spoofed")), CoreErrorCode::TlsUntrusted},
      {NetError::timeout(), CoreErrorCode::Timeout},
      {NetError::resolve(net::ResolveError::invalid_name("bad..name")), CoreErrorCode::Network},
      {NetError::tls_provider("no provider"), CoreErrorCode::Network},
      {NetError::connect("refused"), CoreErrorCode::Network},
      {NetError::status(502), CoreErrorCode::Network},
      {NetError::too_large(65536), CoreErrorCode::Network},
      {NetError::decode("bad chunk"), CoreErrorCode::Network},
      {NetError::websocket("closed"), CoreErrorCode::Network},
      {NetError::config("bad"), CoreErrorCode::Network},
      {NetError::http("bad header"), CoreErrorCode::Network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(net::to_string(c.error));
    const auto e = CoreError::from_net(c.error);
    // The server code must stay empty for network failures, because no instance has refused
    // anything.
    EXPECT_EQ(e, (CoreError{c.code, std::nullopt, net::to_string(c.error)}));
  }
  EXPECT_EQ(CoreError::from_net(NetError::timeout()).detail, "timed out");
  EXPECT_EQ(CoreError::from_net(NetError::too_large(65536)).detail, "response larger than 65536 bytes");
  // Searching backwards from position 0 can only match at the very start, so this is a starts-with
  // check.
  EXPECT_EQ(CoreError::from_net(NetError::tls(pin_refusal)).detail->rfind("TLS: ", 0), 0u);
}

TEST(CoreError, FromKeystore) {
  const auto ks = keystore::KeystoreError::backend("vellum/p-1/session", "disk full");
  // The expected text comes from the keystore's own to_string, so this checks the wrapping and
  // leaves the wording to that layer.
  EXPECT_EQ(core_error_from_keystore(ks), CoreError::internal(keystore::to_string(ks)));
  EXPECT_FALSE(core_error_from_keystore(ks).detail->empty());
}

TEST(CoreError, FromJson) {
  auto bad = json::from_json<std::vector<int>>("[1,\n true]");
  ASSERT_FALSE(bad);
  auto e = core_error_from_json(bad.error());
  EXPECT_EQ(e.code, CoreErrorCode::Internal);
  EXPECT_FALSE(e.server);
  EXPECT_EQ(e.detail, bad.error().message());
  // The column is left open, so the test does not depend on where within the value the parser
  // reports the error.
  EXPECT_NE(e.detail->find(" at line 2 column"), std::string::npos) << *e.detail;
}

TEST(CoreError, FromIo) {
  auto e = core_error_from_io(std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(e.code, CoreErrorCode::Internal);
  EXPECT_FALSE(e.server);
  // The message is taken from the same error code, so the test does not depend on the system's
  // wording; only the suffix with ENOENT's number, 2, is spelled out.
  EXPECT_EQ(e.detail, std::error_code(ENOENT, std::system_category()).message() + " (os error 2)");

  // This code belongs to the generic category, not the system one, and must get the same "os
  // error" form. On Linux permission_denied is 13.
  std::filesystem::filesystem_error fe("open", "/nowhere/x", std::make_error_code(std::errc::permission_denied));
  auto f = core_error_from_io(fe);
  EXPECT_EQ(f.code, CoreErrorCode::Internal);
  ASSERT_TRUE(f.detail);
  // Looks for the number and the path separately, so the rest of the message may vary.
  EXPECT_NE(f.detail->find("(os error 13)"), std::string::npos) << *f.detail;
  EXPECT_NE(f.detail->find("/nowhere/x"), std::string::npos) << *f.detail;

  // Real failure from the file system.
  std::error_code ec;
  (void)std::filesystem::file_size("/nonexistent-dir-for-test/file", ec);
  // Makes sure the call above really failed; the overload with an error code reports through it
  // instead of throwing.
  ASSERT_TRUE(ec);
  EXPECT_NE(core_error_from_io(ec).detail->find("(os error 2)"), std::string::npos);
}

}  // namespace
}  // namespace core
