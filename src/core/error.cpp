/*
 * Turns failures of the layers below into CoreError values and renders those as text. An
 * instance's answer gets the code Server with the instance's own code beside it, a network failure
 * gets a code by its kind, and keystore, JSON and file-system failures become Internal with their
 * message as detail. The lookups for wire text and name index tables by enumerator value, so the
 * tables and the enum have to change together.
 */
#include "core/error.hpp"

#include <utility>

#include <fmt/format.h>

#include "net/errors.hpp"


namespace core {
namespace {

// Enumerator names, in declaration order.
constexpr std::string_view kCodeNames[kCoreErrorCodeCount] = {
    "Server",          "Network",          "Timeout",         "TlsUntrusted",     "PinMismatch",
    "InstanceChanged", "LinkInvalid",      "NeedsFullLink",   "NeedsSignup",      "PasswordTooShort",
    "NotLoggedIn",     "ProfileBoundOther", "ProfileDamaged", "ProfileOlderCopy", "ProfileReplaced",
    "ProfileLocked",   "HostUnknown",      "NotInVoice",      "MicUnavailable",   "BadRequest",
    "NotImplemented",  "Internal",         "Cancelled",
};

// Ties the count to the last enumerator: Cancelled is 22, so the count must be 23. A code inserted
// before it stops the build until the count is raised.
static_assert(static_cast<std::size_t>(CoreErrorCode::Cancelled) + 1 == kCoreErrorCodeCount);

// Checks that row i of the wire texts belongs to the enumerator with value i. The names above are
// bare strings without a code, so their order is checked by the unit test instead.
constexpr bool texts_in_order() {
  for (std::size_t i = 0; i < kCoreErrorCodeCount; ++i)
    if (static_cast<std::size_t>(kCoreErrorCodeTexts[i].first) != i) return false;
  return true;
}
static_assert(texts_in_order());

// A value outside the enum, for example 23 from a cast, is read as Internal, which keeps both
// table lookups in bounds.
std::size_t index_of(CoreErrorCode code) noexcept {
  auto i = static_cast<std::size_t>(code);
  return i < kCoreErrorCodeCount ? i : static_cast<std::size_t>(CoreErrorCode::Internal);
}

}  // namespace

std::string_view code_text(CoreErrorCode code) noexcept { return kCoreErrorCodeTexts[index_of(code)].second; }
std::string_view code_name(CoreErrorCode code) noexcept { return kCodeNames[index_of(code)]; }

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

namespace {

// The instance's code told by the status alone. 401 stands for an ended
// session only when the body was no error body at all.
net::ApiErrorCode code_for_status(std::uint16_t status, bool body_readable) noexcept {
  using C = net::ApiErrorCode;
  // Readability matters only for 401 and the default: a 500 gives Internal without an error body,
  // but Unknown when the body names a code that is not known.
  switch (status) {
    case 401: return body_readable ? C::Unknown : C::SessionInvalid;
    case 403: return C::Forbidden;
    case 404: return C::NotFound;
    case 413: return C::PayloadTooLarge;
    case 429: return C::RateLimited;
    case 501: return C::NotImplemented;
    default: return body_readable ? C::Unknown : C::Internal;
  }
}

}  // namespace

CoreError CoreError::from_api_response(std::uint16_t status, std::string_view body) {
  auto parsed = json::from_json<net::ApiError>(body);
  if (!parsed) return CoreError{CoreErrorCode::Server, code_for_status(status, false), std::nullopt};
  // A known code in the body wins over the status: a 403 that says "banned" stays Banned, and only
  // an unknown code there falls back to Forbidden. The detail is kept either way.
  const auto server = parsed->error == net::ApiErrorCode::Unknown ? code_for_status(status, true) : parsed->error;
  return CoreError{CoreErrorCode::Server, server, std::move(parsed->detail)};
}

CoreError CoreError::from_api_response(std::uint16_t status, std::span<const std::uint8_t> body) {
  return from_api_response(status, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

CoreError CoreError::from_net(const net::NetError& e) {
  using K = net::NetError::Kind;
  // The switch has no default, so compilers that warn about unhandled enumerators can point out a
  // new kind; until it is handled it counts as Network.
  CoreErrorCode code = CoreErrorCode::Network;
  switch (e.kind()) {
    case K::InvalidUrl:
    case K::Scheme: code = CoreErrorCode::BadRequest; break;
    case K::Tls: {
      // The verifier marks its refusal of a pinned host's key; the text is not consulted.
      const auto* tls = e.tls_failure();
      // PinMismatch needs the failure record, the kind Other and the pin_refused mark together.
      // Any other TLS failure, even one without a record, is TlsUntrusted.
      code = tls && tls->kind == net::TlsFailure::Kind::Other && tls->pin_refused ? CoreErrorCode::PinMismatch
                                                                                   : CoreErrorCode::TlsUntrusted;
      break;
    }
    case K::Timeout: code = CoreErrorCode::Timeout; break;
    case K::Resolve:
    case K::TlsProvider:
    case K::Connect:
    case K::Status:
    case K::TooLarge:
    case K::Decode:
    case K::WebSocket:
    case K::Config:
    case K::Http: code = CoreErrorCode::Network; break;
  }
  return CoreError{code, std::nullopt, net::to_string(e)};
}

std::string to_string(const CoreError& e) {
  std::string out(code_name(e.code));
  if (e.server) fmt::format_to(std::back_inserter(out), " ({})", net::as_str(*e.server));
  // Tests for presence, not content: an empty detail still adds the separator, as in "BadRequest:
  // ".
  if (e.detail) fmt::format_to(std::back_inserter(out), ": {}", *e.detail);
  return out;
}

namespace {

std::string io_text(const std::error_code& ec) {
  // On POSIX both categories carry errno values, hence the shared "os error" form. Numbers from
  // other categories mean something else, so their category is named.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return fmt::format("{} ({} error {})", ec.message(), ec.category().name(), ec.value());
}

}  // namespace

CoreError core_error_from_keystore(const keystore::KeystoreError& e) { return CoreError::internal(keystore::to_string(e)); }

CoreError core_error_from_json(const json::Error& e) { return CoreError::internal(e.message()); }

CoreError core_error_from_io(const std::error_code& ec) { return CoreError::internal(io_text(ec)); }

CoreError core_error_from_io(const std::filesystem::filesystem_error& e) {
  std::string text = io_text(e.code());
  // Operations on two files, such as a rename, can carry both paths, giving "... (os error 13):
  // /a, /b".
  if (!e.path1().empty()) fmt::format_to(std::back_inserter(text), ": {}", e.path1().string());
  if (!e.path2().empty()) fmt::format_to(std::back_inserter(text), ", {}", e.path2().string());
  return CoreError::internal(std::move(text));
}

}  // namespace core
