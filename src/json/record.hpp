#pragma once
// Record and enumeration declarations, and the decoders and encoders made
// from them. A record is declared once; reading it straight from text,
// reading it from a buffered tree (Content, or a sorted Value), writing it as
// text and building it as a sorted Value all come from that one declaration.
//
// Declaring a record (next to the struct, in the struct's namespace):
//
//   enum class ApiErrorCode { bad_request, not_found, /* ... */ unknown };
//   constexpr auto json_enum(json::tag<ApiErrorCode>) {
//     using enum ApiErrorCode;
//     return json::enumeration<ApiErrorCode>({{bad_request, "bad_request"}, {not_found, "not_found"},
//                                             /* ... */ {unknown, "unknown"}},
//                                            unknown);  // catch-all: any other text reads as `unknown`
//   }
//
//   struct ApiError {
//     ApiErrorCode error{};
//     std::optional<std::string> detail;
//     std::optional<std::string> device_name;
//     std::optional<std::int64_t> created_at;
//     std::optional<std::uint32_t> retry_after_s;
//
//     friend constexpr auto json_record(json::tag<ApiError>) {
//       return json::record("ApiError",  // failure texts say "struct ApiError"
//           json::field("error", &ApiError::error),                  // required
//           json::field("detail", &ApiError::detail, json::defaulted()),   // may be left off the array form
//           json::field("device_name", &ApiError::device_name, json::defaulted()),
//           json::field("created_at", &ApiError::created_at, json::defaulted(), json::omit_if_none),
//           json::field("retry_after_s", &ApiError::retry_after_s, json::defaulted(), json::omit_if_none));
//     }
//   };
//
//   auto e = json::from_json<ApiError>(body);   // std::expected<ApiError, json::Error>
//   std::string text = json::to_json(*e);      // compact, keys in declaration order
//   json::Value v = json::to_value(*e);        // keys in byte order
//
// json::object_record(...) declares a record that has no array form and
// json::variant_record(...) one named "struct variant <name>" in failures.
//
// Presence of a field: a plain member is required; a std::optional member is
// optional (absent and null both give none; in the array form its element
// must be there, null allowed); json::defaulted() / json::defaulted(v) makes
// a field take the default when absent, also off the end of the array form.
// std::optional<std::optional<T>> tells absent (outer none) from null (inner
// none). On output an absent optional is written as null, or left out with
// json::omit_if_none. json::decimal reads and writes a std::uint64_t member
// (or an optional/list of them) as a decimal string.
//
// Member kinds: bool, std::string, the integer types, double, std::optional,
// std::vector, std::map<std::string, T>, declared enumerations, declared
// records, json::Value and json::Content (any JSON, kept whole).
// Custom kinds specialise json::Codec<T> with the same static functions.
// Secrets (base::SecretString, base::SecretBytes): json/secret.hpp. Tagged
// unions (std::variant of records): json/tagged.hpp.
//
// Member order: straight from text, members are visited in text order and a
// repeated one is refused. A Reader in sorted mode (Reader::set_sorted)
// visits them in byte order of their keys with the last repeat winning, as a
// decoding from a json::Value does, without building the Value; an array with
// elements left over then fails as from a tree ("invalid length N, expected
// M elements in sequence").
#include "json/record/entry.hpp"
