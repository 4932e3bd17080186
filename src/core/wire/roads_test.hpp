#pragma once
// Runs one table of inputs through both decoding roads of a record: straight
// from the text, and from the text buffered whole first (as a gateway payload
// is). Both roads must give the same record, or fail with the given texts.
#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace core::wire::testing {

template <class T>
std::expected<T, std::string> direct(std::string_view text) {
  auto r = json::from_json<T>(text);
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

template <class T>
std::expected<T, std::string> buffered(std::string_view text) {
  auto c = json::parse_content(text);
  if (!c) return std::unexpected(c.error().message());
  auto r = json::from_content<T>(std::move(*c));
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

// A case succeeds on both roads (want alone), fails on both (direct, and
// buffered when its text differs from direct's without the position), or
// fails straight from the text while the buffered tree gives want (both set).
template <class T>
struct Case {
  std::string_view input;
  std::optional<T> want{};
  std::string_view direct{};       // the failure straight from the text, with its position
  const char* buffered = nullptr;  // the failure from the buffered tree; null: direct's without the position
};

inline std::string without_position(std::string_view message) {
  auto at = message.rfind(" at line ");
  return std::string(message.substr(0, at));
}

template <class T>
void run_roads(std::span<const Case<T>> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto d = direct<T>(c.input);
    auto b = buffered<T>(c.input);
    if (c.want) {
      if (c.direct.empty()) {
        ASSERT_TRUE(d.has_value()) << d.error();
        EXPECT_TRUE(*d == *c.want) << json::to_json(*d);
      } else {
        ASSERT_FALSE(d.has_value()) << json::to_json(*d);
        EXPECT_EQ(d.error(), c.direct);
      }
      ASSERT_TRUE(b.has_value()) << b.error();
      EXPECT_TRUE(*b == *c.want) << json::to_json(*b);
      continue;
    }
    ASSERT_FALSE(d.has_value()) << json::to_json(*d);
    ASSERT_FALSE(b.has_value()) << json::to_json(*b);
    EXPECT_EQ(d.error(), c.direct);
    EXPECT_EQ(b.error(), c.buffered ? std::string(c.buffered) : without_position(c.direct));
  }
}

template <class T, std::size_t N>
void run_roads(const Case<T> (&cases)[N]) {
  run_roads<T>(std::span<const Case<T>>(cases, N));
}

// A copy of `v` changed by `f`, for tables of near variants.
template <class T, class F>
T with(T v, F f) {
  f(v);
  return v;
}

}  // namespace core::wire::testing
