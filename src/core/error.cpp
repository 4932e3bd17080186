#include "core/error.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace core {
namespace {

struct CodeNames {
  std::string_view text;
  std::string_view name;
};

constexpr std::array<CodeNames, kCoreErrorCodeCount> kCodes{{
    {"server", "Server"},
    {"network", "Network"},
    {"timeout", "Timeout"},
    {"tls_untrusted", "TlsUntrusted"},
    {"pin_mismatch", "PinMismatch"},
    {"instance_changed", "InstanceChanged"},
    {"link_invalid", "LinkInvalid"},
    {"needs_full_link", "NeedsFullLink"},
    {"needs_signup", "NeedsSignup"},
    {"password_too_short", "PasswordTooShort"},
    {"not_logged_in", "NotLoggedIn"},
    {"profile_bound_other", "ProfileBoundOther"},
    {"profile_damaged", "ProfileDamaged"},
    {"profile_older_copy", "ProfileOlderCopy"},
    {"profile_replaced", "ProfileReplaced"},
    {"profile_locked", "ProfileLocked"},
    {"host_unknown", "HostUnknown"},
    {"not_in_voice", "NotInVoice"},
    {"mic_unavailable", "MicUnavailable"},
    {"bad_request", "BadRequest"},
    {"not_implemented", "NotImplemented"},
    {"internal", "Internal"},
    {"cancelled", "Cancelled"},
}};

static_assert(static_cast<std::size_t>(CoreErrorCode::Cancelled) + 1 == kCoreErrorCodeCount);

const CodeNames& entry(CoreErrorCode code) noexcept {
  auto i = static_cast<std::size_t>(code);
  return kCodes[i < kCodes.size() ? i : static_cast<std::size_t>(CoreErrorCode::Internal)];
}

}  // namespace

std::string_view code_text(CoreErrorCode code) noexcept { return entry(code).text; }
std::string_view code_name(CoreErrorCode code) noexcept { return entry(code).name; }

CoreError CoreError::make(CoreErrorCode code, std::optional<std::string> detail) {
  return CoreError{code, std::nullopt, std::move(detail)};
}

CoreError CoreError::internal(std::string detail) {
  return make(CoreErrorCode::Internal, std::move(detail));
}

CoreError CoreError::bad_request(std::string detail) {
  return make(CoreErrorCode::BadRequest, std::move(detail));
}

CoreError CoreError::not_implemented(std::string_view what) {
  return make(CoreErrorCode::NotImplemented, fmt::format("{}: not implemented yet", what));
}

std::string to_string(const CoreError& e) {
  std::string out(code_name(e.code));
  if (e.server) fmt::format_to(std::back_inserter(out), " ({})", *e.server);
  if (e.detail) fmt::format_to(std::back_inserter(out), ": {}", *e.detail);
  return out;
}

namespace {

std::string io_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return fmt::format("{} ({} error {})", ec.message(), ec.category().name(), ec.value());
}

}  // namespace

CoreError core_error_from_io(const std::error_code& ec) { return CoreError::internal(io_text(ec)); }

CoreError core_error_from_io(const std::filesystem::filesystem_error& e) {
  std::string text = io_text(e.code());
  if (!e.path1().empty()) fmt::format_to(std::back_inserter(text), ": {}", e.path1().string());
  if (!e.path2().empty()) fmt::format_to(std::back_inserter(text), ", {}", e.path2().string());
  return CoreError::internal(std::move(text));
}

}  // namespace core
