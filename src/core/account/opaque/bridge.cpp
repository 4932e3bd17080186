/*
 * Stands between the instance's text and the OPAQUE steps: it checks suites and base64url on the
 * way in and turns failures into CoreError. Text that cannot be used becomes an Internal error,
 * while a short password and failed credentials keep codes of their own.
 */
#include "core/account/opaque/bridge.hpp"

#include "base/base64.hpp"

namespace core::account {

namespace {

CoreError internal_error(std::string detail) { return CoreError::internal(std::move(detail)); }

}  // namespace

std::expected<OpaqueSuite, CoreError> accept_suite(std::string_view text, const OpaqueSuite& build) {
  const auto suite = OpaqueSuite::parse(text);
  if (!suite) return std::unexpected(internal_error("unknown OPAQUE suite"));
  // The members are memory, passes and lanes. All three must match, so 8192/2/1 is refused unless
  // the build uses it.
  if (*suite == OpaqueSuite{8192, 1, 1} || *suite == OpaqueSuite{65536, 3, 1} || *suite == build) return *suite;
  return std::unexpected(internal_error("OPAQUE suite not accepted by this build"));
}

std::string b64url_encode(std::span<const std::uint8_t> bytes) { return base::b64url_encode(bytes); }

std::expected<std::vector<std::uint8_t>, CoreError> b64url_decode(std::string_view text) {
  const auto size = base::b64url_decoded_size(text.size());
  std::vector<std::uint8_t> out(size.value_or(0));
  // An impossible length gives an empty buffer above and is refused here before any decoding.
  if (!size || !base::b64url_decode_into(text, out)) return std::unexpected(internal_error("bad base64 from the host"));
  return out;
}

std::expected<void, CoreError> check_password_rule(std::string_view password) {
  // Count UTF-8 lead bytes: one per scalar value.
  std::size_t chars = 0;
  // Continuation bytes look like 10xxxxxx and add nothing, so é (C3 A9) counts once.
  for (unsigned char c : password) chars += (c & 0xC0) != 0x80 ? 1 : 0;
  if (chars >= 10) return {};
  return std::unexpected(CoreError::make(CoreErrorCode::PasswordTooShort, "passwords have at least 10 characters (D7)"));
}

CoreError opaque_error(const OpaqueError& e) {
  if (e.kind == OpaqueError::Kind::InvalidCredentials) {
    // The same answer as the instance's own refusal of a login.
    return CoreError{CoreErrorCode::Server, net::ApiErrorCode::InvalidCredentials, std::nullopt};
  }
  return internal_error(opaque::to_string(e));
}

}  // namespace core::account
