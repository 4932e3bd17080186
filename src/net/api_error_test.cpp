/*
 * Pins the JSON contract of ApiError and its codes. A table of bodies is decoded by two routes,
 * from text and through a parsed tree, and both must give the same value or both refuse. Further
 * tests carry every code to text and back, and fix the exact encoded form of a whole error.
 */
#include "net/api_error.hpp"

#include <gtest/gtest.h>

namespace net::brindle_case_net_api_error_test {
namespace {

// Trailing members default to none, so a table row names members only up to the last one it
// expects.
ApiError api(ApiErrorCode code, std::optional<std::string> detail = {}, std::optional<std::string> device = {},
             std::optional<std::int64_t> at = {}, std::optional<std::uint32_t> retry = {}) {
  return ApiError{code, std::move(detail), std::move(device), at, retry};
}

// Both decoding roads: straight from text and through a buffered tree.
std::expected<ApiError, std::string> decode(std::string_view body, bool buffered) {
  if (!buffered) {
    auto r = json::from_json<ApiError>(body);
    // Errors of either route become text, so one result type and one failure message serve both.
    if (!r) return std::unexpected(json::to_string(r.error()));
    return *r;
  }
  auto content = json::parse_content(body);
  if (!content) return std::unexpected(json::to_string(content.error()));
  auto r = json::from_content<ApiError>(std::move(*content));
  if (!r) return std::unexpected(json::to_string(r.error()));
  return *r;
}

TEST(ApiError, Decoding) {
  using C = ApiErrorCode;
  struct Case {
    const char* body;
    std::optional<ApiError> want;  // none: the body does not decode
  };
  // The numeric rows sit on the type limits: retry_after_s takes 4294967295 but refuses 4294967296
  // and -1, and created_at takes -9223372036854775808 but refuses 9223372036854775808. A null is
  // none for an optional member, yet a refusal for error. The array form has five places, so a
  // sixth element fails even when null.
  const Case cases[] = {
      {R"({"error":"not_found"})", api(C::NotFound)},
      {R"({"error":"brand_new_code","detail":"later"})", api(C::Unknown, "later")},
      {R"({"error":"NOT_FOUND"})", api(C::Unknown)},
      {R"({"error":"unknown"})", api(C::Unknown)},
      {R"({"detail":"x","error":"rate_limited","retry_after_s":4294967295,"created_at":-9223372036854775808,"device_name":"laptop"})",
       api(C::RateLimited, "x", "laptop", INT64_MIN, 4294967295u)},
      {R"({"error":"banned","detail":null,"device_name":null,"created_at":null,"retry_after_s":null})", api(C::Banned)},
      {R"({"error":"conflict","extra":[1,{"a":2}],"more":{"b":[]}})", api(C::Conflict)},
      {R"({"detail":"no code"})", std::nullopt},
      {R"({"error":null})", std::nullopt},
      {R"({"error":42})", std::nullopt},
      {R"({"error":true})", std::nullopt},
      {R"({"error":["not_found"]})", std::nullopt},
      {R"({"error":"not_found","retry_after_s":-1})", std::nullopt},
      {R"({"error":"not_found","retry_after_s":4294967296})", std::nullopt},
      {R"({"error":"not_found","created_at":9223372036854775808})", std::nullopt},
      {R"({"error":"not_found","detail":7})", std::nullopt},
      {R"({"error":"not_found","error":"forbidden"})", std::nullopt},
      {R"({"error":"not_found"} x)", std::nullopt},
      // The array form: the error alone, or any run of the members after it.
      {R"(["conflict"])", api(C::Conflict)},
      {R"(["device_exists",null,"laptop"])", api(C::DeviceExists, std::nullopt, "laptop")},
      {R"(["rate_limited","x","d",-1,30])", api(C::RateLimited, "x", "d", -1, 30u)},
      {R"([])", std::nullopt},
      {R"(["rate_limited","x","d",-1,30,null])", std::nullopt},
      {R"({"error":{"banned":null}})", api(C::Banned)},
      {R"({"error":{"teapot":null}})", api(C::Unknown)},
      {R"({"error":{}})", std::nullopt},
      {R"({"error":{"banned":null,"conflict":null}})", std::nullopt},
      {R"({"error":{"banned":1}})", std::nullopt},
  };
  for (const auto& c : cases) {
    for (bool buffered : {false, true}) {
      auto got = decode(c.body, buffered);
      if (c.want) {
        // Stops the test here on a refusal, because the next line dereferences the result. The
        // message, with got.error(), is evaluated only when the check fails.
        ASSERT_TRUE(got) << c.body << ": " << got.error();
        EXPECT_EQ(*got, *c.want) << c.body;
      } else {
        EXPECT_FALSE(got) << c.body << (buffered ? " (buffered)" : "");
      }
    }
  }
}

TEST(ApiErrorCode, EveryCodeRoundTrips) {
  // Codes run without gaps from 0 to 46, so the cast reaches each one, Unknown included.
  for (std::size_t i = 0; i < kApiErrorCodeCount; ++i) {
    auto code = static_cast<ApiErrorCode>(i);
    auto text = as_str(code);
    EXPECT_EQ(api_error_code_from(text), code) << text;
    EXPECT_EQ(json::to_json(code), "\"" + std::string(text) + "\"");
    EXPECT_EQ(json::from_json<ApiErrorCode>(json::to_json(code)), code) << text;
    EXPECT_EQ(json::to_value(code), json::Value(std::string(text)));
  }
  // The loop takes its expected text from as_str itself, so a renamed text would still pass there;
  // these literals fix three of them.
  EXPECT_EQ(as_str(ApiErrorCode::BadRequest), "bad_request");
  EXPECT_EQ(as_str(ApiErrorCode::PinsFull), "pins_full");
  EXPECT_EQ(as_str(ApiErrorCode::Unknown), "unknown");
  EXPECT_EQ(api_error_code_from("not_found "), ApiErrorCode::Unknown) << "no trimming";
  EXPECT_EQ(api_error_code_from(""), ApiErrorCode::Unknown);
}

TEST(ApiError, Encoding) {
  ApiError e = api(ApiErrorCode::Unknown, "d");
  // Empty optionals are written as null, not left out, and members follow the order given in
  // json_record.
  EXPECT_EQ(json::to_json(e), R"({"error":"unknown","detail":"d","device_name":null,"created_at":null,"retry_after_s":null})");
  EXPECT_EQ(json::from_json<ApiError>(json::to_json(e)), e);
}

}  // namespace
}  // namespace net
