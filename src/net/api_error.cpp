/*
 * Translates error codes to and from wire text through one compile-time table, scanned for text
 * and indexed for codes.
 */
#include "net/api_error.hpp"

namespace net {

namespace {
constexpr auto kDecl = json_enum(json::tag<ApiErrorCode>{});
}

ApiErrorCode api_error_code_from(std::string_view text) noexcept {
  for (const auto& [code, wire] : kDecl.names)
    if (wire == text) return code;
  return ApiErrorCode::Unknown;
}

std::string_view as_str(ApiErrorCode code) noexcept {
  auto i = static_cast<std::size_t>(code);
  // Indexing works only while rows keep enum order.
  return i < kDecl.names.size() ? kDecl.names[i].second : std::string_view("unknown");
}

}  // namespace net
