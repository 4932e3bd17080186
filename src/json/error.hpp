#pragma once
// Decode failures: a kind plus the values the message names, and the fixed
// message text ("... at line L column C" when the failure has a position).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace json {

enum class Code : std::uint8_t {
  // Syntax faults of the reader.
  eof_while_parsing_list,
  eof_while_parsing_object,
  eof_while_parsing_string,
  eof_while_parsing_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_ident,
  expected_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character_in_string,
  key_must_be_a_string,
  lone_leading_surrogate,
  lone_trailing_surrogate,
  unexpected_end_of_hex_escape,
  trailing_comma,
  trailing_characters,
  recursion_limit_exceeded,
  // Faults of the mapping onto records.
  missing_field,      // key
  duplicate_field,    // key
  invalid_length,     // count, expected
  invalid_type,       // found, expected
  invalid_value,      // found, expected
  unknown_variant,    // key (the text found), expected (the accepted names)
  expected_decimal_u64,
  number_too_large,
  custom,  // key holds the whole description
};

struct Error {
  Code code = Code::custom;
  std::string key{};
  std::string found{};
  std::string expected{};
  std::size_t count = 0;
  bool positioned = false;
  std::size_t line = 0;
  std::size_t column = 0;

  static Error syntax(Code c) { return Error{.code = c}; }
  static Error missing_field(std::string_view key);
  static Error duplicate_field(std::string_view key);
  static Error invalid_length(std::size_t count, std::string expected);
  static Error invalid_type(std::string found, std::string expected);
  static Error invalid_value(std::string found, std::string expected);
  static Error unknown_variant(std::string_view text, std::string expected);
  static Error custom(std::string text);

  // The description alone, without the position.
  std::string description() const;
  // The full message: the description, then " at line L column C" when positioned.
  std::string message() const;

  bool operator==(const Error&) const = default;
};

std::string to_string(const Error& e);

// How failure texts show a value that was found.
namespace describe {
std::string null();
std::string boolean(bool b);
std::string integer(std::uint64_t v);
std::string integer(std::int64_t v);
std::string floating(double v);
std::string string(std::string_view s);
std::string sequence();
std::string map();
}  // namespace describe

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": how the accepted names are listed.
template <class Range>
std::string one_of(const Range& names) {
  std::string out;
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& s : names) ++n;
  if (n == 0) return "no variants";
  if (n > 2) out = "one of ";
  std::size_t i = 0;
  for (const auto& s : names) {
    if (i > 0) out += (n == 2 ? " or " : ", ");
    out += '`';
    out += std::string_view(s);
    out += '`';
    ++i;
  }
  return out;
}

}  // namespace json
