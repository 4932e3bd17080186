#pragma once
// Reading the protocol's answers and events: a member by its key path, as
// text or integer, empty or none when it is missing or of another kind.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "json/tree.hpp"

namespace app::shell::cdp {

inline json::Value obj() { return json::Value::object(); }

inline const json::Value* path(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* at = &v;
  for (auto k : keys) {
    if (!at->is_object()) return nullptr;
    at = at->find(k);
    if (!at) return nullptr;
  }
  return at;
}

inline std::string string_at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* at = path(v, keys);
  return at && at->is_string() ? at->as_string() : std::string();
}

inline std::optional<std::int64_t> int_at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* at = path(v, keys);
  if (!at) return std::nullopt;
  if (at->kind() == json::Kind::u64) return static_cast<std::int64_t>(at->as_u64());
  if (at->kind() == json::Kind::i64) return at->as_i64();
  return std::nullopt;
}

}  // namespace app::shell::cdp
