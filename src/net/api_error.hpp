#pragma once
// The error body an instance answers with when it refuses a request, and the
// closed set of its codes. The gateway's error frame carries the same body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace net {

// Declaration order is part of the contract. Unknown stands for every text
// that is none of the others, so that a newer host never makes a body
// unreadable.
enum class ApiErrorCode : std::uint8_t {
  BadRequest,
  NotFound,
  Forbidden,
  Conflict,
  PayloadTooLarge,
  UriTooLong,
  HeadersTooLarge,
  UnsupportedMedia,
  RateLimited,
  NotImplemented,
  Internal,
  Unavailable,
  ClientTooOld,
  InvalidCredentials,
  InvalidRegCode,
  HandleInvalid,
  HandleTaken,
  RegSessionInvalid,
  DeviceExists,
  DeviceReplaced,
  DeviceProofInvalid,
  RegistrationIdReused,
  SessionInvalid,
  ReauthRequired,
  AccountDisabled,
  AvatarInvalid,
  TokenInvalid,
  NonceInvalid,
  IssuerUntrusted,
  InstanceNotAllowed,
  GuildSessionInvalid,
  GuildCreationDenied,
  GuildCodeRequired,
  GuildCodeInvalid,
  MissingPermission,
  NotMember,
  Banned,
  InviteNotFound,
  InviteExpired,
  InviteExhausted,
  InviteRevoked,
  MessageTooLong,
  VoiceRefused,
  VoiceChannelFull,
  NotInVoice,
  PinsFull,
  Unknown,
};

inline constexpr std::size_t kApiErrorCodeCount = 47;

constexpr auto json_enum(json::tag<ApiErrorCode>) {
  using enum ApiErrorCode;
  return json::enumeration<ApiErrorCode>(
      {
          {BadRequest, "bad_request"},
          {NotFound, "not_found"},
          {Forbidden, "forbidden"},
          {Conflict, "conflict"},
          {PayloadTooLarge, "payload_too_large"},
          {UriTooLong, "uri_too_long"},
          {HeadersTooLarge, "headers_too_large"},
          {UnsupportedMedia, "unsupported_media"},
          {RateLimited, "rate_limited"},
          {NotImplemented, "not_implemented"},
          {Internal, "internal"},
          {Unavailable, "unavailable"},
          {ClientTooOld, "client_too_old"},
          {InvalidCredentials, "invalid_credentials"},
          {InvalidRegCode, "invalid_reg_code"},
          {HandleInvalid, "handle_invalid"},
          {HandleTaken, "handle_taken"},
          {RegSessionInvalid, "reg_session_invalid"},
          {DeviceExists, "device_exists"},
          {DeviceReplaced, "device_replaced"},
          {DeviceProofInvalid, "device_proof_invalid"},
          {RegistrationIdReused, "registration_id_reused"},
          {SessionInvalid, "session_invalid"},
          {ReauthRequired, "reauth_required"},
          {AccountDisabled, "account_disabled"},
          {AvatarInvalid, "avatar_invalid"},
          {TokenInvalid, "token_invalid"},
          {NonceInvalid, "nonce_invalid"},
          {IssuerUntrusted, "issuer_untrusted"},
          {InstanceNotAllowed, "instance_not_allowed"},
          {GuildSessionInvalid, "guild_session_invalid"},
          {GuildCreationDenied, "guild_creation_denied"},
          {GuildCodeRequired, "guild_code_required"},
          {GuildCodeInvalid, "guild_code_invalid"},
          {MissingPermission, "missing_permission"},
          {NotMember, "not_member"},
          {Banned, "banned"},
          {InviteNotFound, "invite_not_found"},
          {InviteExpired, "invite_expired"},
          {InviteExhausted, "invite_exhausted"},
          {InviteRevoked, "invite_revoked"},
          {MessageTooLong, "message_too_long"},
          {VoiceRefused, "voice_refused"},
          {VoiceChannelFull, "voice_channel_full"},
          {NotInVoice, "not_in_voice"},
          {PinsFull, "pins_full"},
          {Unknown, "unknown"},
      },
      Unknown);
}

// The code whose wire text equals `text` byte for byte, or Unknown.
ApiErrorCode api_error_code_from(std::string_view text) noexcept;
// The wire text: "not_found", ..., "unknown".
std::string_view as_str(ApiErrorCode code) noexcept;

struct ApiError {
  ApiErrorCode error = ApiErrorCode::Unknown;
  std::optional<std::string> detail;
  std::optional<std::string> device_name;
  std::optional<std::int64_t> created_at;
  std::optional<std::uint32_t> retry_after_s;

  bool operator==(const ApiError&) const = default;

  friend constexpr auto json_record(json::tag<ApiError>) {
    // The four optional members may also be cut off the end of the array form.
    return json::record("ApiError", json::field("error", &ApiError::error),
                        json::field("detail", &ApiError::detail, json::defaulted()),
                        json::field("device_name", &ApiError::device_name, json::defaulted()),
                        json::field("created_at", &ApiError::created_at, json::defaulted()),
                        json::field("retry_after_s", &ApiError::retry_after_s, json::defaulted()));
  }
};

}  // namespace net
