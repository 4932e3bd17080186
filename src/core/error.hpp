#pragma once
// The one failure type that core operations hand back to the pages.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "json/record.hpp"
#include "keystore/keystore.hpp"
#include "net/api_error.hpp"

namespace net {
class NetError;
}

namespace core {

// Declaration order is part of the contract: the index is the position.
enum class CoreErrorCode : std::uint8_t {
  Server,
  Network,
  Timeout,
  TlsUntrusted,
  PinMismatch,
  InstanceChanged,
  LinkInvalid,
  NeedsFullLink,
  NeedsSignup,
  PasswordTooShort,
  NotLoggedIn,
  ProfileBoundOther,
  ProfileDamaged,
  ProfileOlderCopy,
  ProfileReplaced,
  ProfileLocked,
  HostUnknown,
  NotInVoice,
  MicUnavailable,
  BadRequest,
  NotImplemented,
  Internal,
  Cancelled,
};

inline constexpr std::size_t kCoreErrorCodeCount = 23;

// The wire texts, in declaration order.
inline constexpr std::pair<CoreErrorCode, std::string_view> kCoreErrorCodeTexts[kCoreErrorCodeCount] = {
    {CoreErrorCode::Server, "server"},
    {CoreErrorCode::Network, "network"},
    {CoreErrorCode::Timeout, "timeout"},
    {CoreErrorCode::TlsUntrusted, "tls_untrusted"},
    {CoreErrorCode::PinMismatch, "pin_mismatch"},
    {CoreErrorCode::InstanceChanged, "instance_changed"},
    {CoreErrorCode::LinkInvalid, "link_invalid"},
    {CoreErrorCode::NeedsFullLink, "needs_full_link"},
    {CoreErrorCode::NeedsSignup, "needs_signup"},
    {CoreErrorCode::PasswordTooShort, "password_too_short"},
    {CoreErrorCode::NotLoggedIn, "not_logged_in"},
    {CoreErrorCode::ProfileBoundOther, "profile_bound_other"},
    {CoreErrorCode::ProfileDamaged, "profile_damaged"},
    {CoreErrorCode::ProfileOlderCopy, "profile_older_copy"},
    {CoreErrorCode::ProfileReplaced, "profile_replaced"},
    {CoreErrorCode::ProfileLocked, "profile_locked"},
    {CoreErrorCode::HostUnknown, "host_unknown"},
    {CoreErrorCode::NotInVoice, "not_in_voice"},
    {CoreErrorCode::MicUnavailable, "mic_unavailable"},
    {CoreErrorCode::BadRequest, "bad_request"},
    {CoreErrorCode::NotImplemented, "not_implemented"},
    {CoreErrorCode::Internal, "internal"},
    {CoreErrorCode::Cancelled, "cancelled"},
};

constexpr auto json_enum(json::tag<CoreErrorCode>) { return json::enumeration(kCoreErrorCodeTexts); }

// The wire form: "server", "tls_untrusted", ...
std::string_view code_text(CoreErrorCode code) noexcept;
// The enumerator name used in logs and in the text form: "Server", "TlsUntrusted", ...
std::string_view code_name(CoreErrorCode code) noexcept;

struct CoreError {
  CoreErrorCode code = CoreErrorCode::Internal;
  std::optional<net::ApiErrorCode> server;  // set when an instance refused
  std::optional<std::string> detail;

  friend bool operator==(const CoreError&, const CoreError&) = default;

  static CoreError make(CoreErrorCode code, std::optional<std::string> detail = std::nullopt);
  static CoreError internal(std::string detail);
  static CoreError bad_request(std::string detail);
  // "<what>: not implemented yet"
  static CoreError not_implemented(std::string_view what);

  // An instance's answer with a status outside 200..299: code `server`, the
  // instance's code from its error body (or from the status when the body is
  // no error body, or names a code this build does not know) and its detail.
  static CoreError from_api_response(std::uint16_t status, std::string_view body);
  static CoreError from_api_response(std::uint16_t status, std::span<const std::uint8_t> body);
  // A failure of the network client: never a server code; its text as detail.
  static CoreError from_net(const net::NetError& e);

  // All three members are always written; an absent one as null.
  friend constexpr auto json_record(json::tag<CoreError>) {
    return json::record("CoreError", json::field("code", &CoreError::code),
                        json::field("server", &CoreError::server),
                        json::field("detail", &CoreError::detail));
  }
};

// "Server (not_found): detail", "Internal", ...
std::string to_string(const CoreError& e);

// Failures of the layers below become `internal` with their display text.
CoreError core_error_from_keystore(const keystore::KeystoreError& e);
// JSON reading or writing: the message ends in " at line L column C" when positioned.
CoreError core_error_from_json(const json::Error& e);

// File-system failures become `internal` with the system's message and code.
CoreError core_error_from_io(const std::error_code& ec);
CoreError core_error_from_io(const std::filesystem::filesystem_error& e);

}  // namespace core
