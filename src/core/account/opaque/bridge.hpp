#pragma once
// What the account operations use around the OPAQUE steps: which suite an
// instance may announce, base64url for the messages inside JSON bodies, the
// password rule, and the mapping of OPAQUE failures to CoreError.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/opaque/error.hpp"
#include "core/account/opaque/suite.hpp"
#include "core/error.hpp"

namespace core::account {

using opaque::OpaqueError;
using opaque::OpaqueSuite;

// The instance's suite text, accepted when it names 8192/1/1, 65536/3/1 or
// the build's own suite.
std::expected<OpaqueSuite, CoreError> accept_suite(std::string_view text, const OpaqueSuite& build);

// base64url without padding.
std::string b64url_encode(std::span<const std::uint8_t> bytes);
// Strict: the URL alphabet, no padding, zero unused bits.
std::expected<std::vector<std::uint8_t>, CoreError> b64url_decode(std::string_view text);

// At least 10 characters (Unicode scalar values) in a new password.
std::expected<void, CoreError> check_password_rule(std::string_view password);

CoreError opaque_error(const OpaqueError& e);

}  // namespace core::account
