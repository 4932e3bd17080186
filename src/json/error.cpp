/*
 * Builds the Error values of failed decodes and turns them into text. The factories store just the
 * values a message names; description() puts them into words on demand, and message() adds the
 * position once one has been set. The describe functions phrase a value that was met, for use as
 * the found part of a type or value error. Unknown variant names and described strings are cut by
 * excerpt_of, with cut_note telling the full length, so those messages stay short for huge input.
 */
#include "json/error.hpp"

#include <cstdio>

#include "json/writer.hpp"

namespace json {

namespace {

// Failure texts quote what was found; a long value (a megabyte string, say)
// is cut to its first bytes, at a character boundary, and its length told.
constexpr std::size_t kExcerpt = 128;

// The result is a view into s, so it must not outlive the text.
std::string_view excerpt_of(std::string_view s) {
  if (s.size() <= kExcerpt) return s;
  // s[cut] is the first byte dropped; while it is a continuation byte, the cut would split a
  // character, so it moves back. For a three-byte character at offsets 127 to 129, s[128] is a
  // continuation and s[127] the lead byte, so 127 bytes are kept.
  std::size_t cut = kExcerpt;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// Empty when nothing was cut. With 128 bytes shown of 1000 it gives "... (1000 bytes)".
std::string cut_note(std::size_t shown, std::size_t whole) {
  return shown < whole ? "... (" + std::to_string(whole) + " bytes)" : std::string();
}

}  // namespace

// Like the other factories, this leaves the position unset; the reader fills it in where the
// failure is raised or located.
Error Error::missing_field(std::string_view key) { return Error{.code = Code::missing_field, .key = std::string(key)}; }
Error Error::duplicate_field(std::string_view key) {
  return Error{.code = Code::duplicate_field, .key = std::string(key)};
}
Error Error::invalid_length(std::size_t count, std::string expected) {
  return Error{.code = Code::invalid_length, .expected = std::move(expected), .count = count};
}
Error Error::invalid_type(std::string found, std::string expected) {
  return Error{.code = Code::invalid_type, .found = std::move(found), .expected = std::move(expected)};
}
Error Error::invalid_value(std::string found, std::string expected) {
  return Error{.code = Code::invalid_value, .found = std::move(found), .expected = std::move(expected)};
}
Error Error::unknown_variant(std::string_view text, std::string expected) {
  // `count` keeps the length of a text that was cut.
  std::string_view part = excerpt_of(text);
  // A count of 0 means the text is whole. A 300-byte ASCII name is stored as its first 128 bytes
  // with a count of 300.
  return Error{.code = Code::unknown_variant,
               .key = std::string(part),
               .expected = std::move(expected),
               .count = part.size() < text.size() ? text.size() : 0};
}
Error Error::custom(std::string text) { return Error{.code = Code::custom, .key = std::move(text)}; }

// The switch has no default label, so a compiler can warn when a new Code is added without its
// text.
std::string Error::description() const {
  switch (code) {
    case Code::eof_while_parsing_list: return "EOF while parsing a list";
    case Code::eof_while_parsing_object: return "EOF while parsing an object";
    case Code::eof_while_parsing_string: return "EOF while parsing a string";
    case Code::eof_while_parsing_value: return "EOF while parsing a value";
    case Code::expected_colon: return "expected `:`";
    case Code::expected_list_comma_or_end: return "expected `,` or `]`";
    case Code::expected_object_comma_or_end: return "expected `,` or `}`";
    case Code::expected_ident: return "expected ident";
    case Code::expected_value: return "expected value";
    case Code::invalid_escape: return "invalid escape";
    case Code::invalid_number: return "invalid number";
    case Code::number_out_of_range: return "number out of range";
    case Code::invalid_unicode_code_point: return "invalid unicode code point";
    case Code::control_character_in_string: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::key_must_be_a_string: return "key must be a string";
    case Code::lone_leading_surrogate: return "lone leading surrogate in hex escape";
    case Code::lone_trailing_surrogate: return "lone trailing surrogate in hex escape";
    case Code::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
    case Code::trailing_comma: return "trailing comma";
    case Code::trailing_characters: return "trailing characters";
    case Code::recursion_limit_exceeded: return "recursion limit exceeded";
    case Code::missing_field: return "missing field `" + key + "`";
    case Code::duplicate_field: return "duplicate field `" + key + "`";
    case Code::invalid_length: return "invalid length " + std::to_string(count) + ", expected " + expected;
    case Code::invalid_type: return "invalid type: " + found + ", expected " + expected;
    case Code::invalid_value: return "invalid value: " + found + ", expected " + expected;
    case Code::unknown_variant:
      // With count at 0 the key's own size is passed as the whole length, which makes the note
      // empty.
      return "unknown variant `" + key + "`" + cut_note(key.size(), count ? count : key.size()) + ", expected " + expected;
    case Code::expected_decimal_u64: return "expected a decimal u64 string";
    case Code::number_too_large: return "number too large to fit in target type";
    case Code::custom: return key;
  }
  // Reached only when code holds a number that is no enumerator.
  return key;
}

std::string Error::message() const {
  std::string out = description();
  if (positioned) {
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
  }
  return out;
}

std::string to_string(const Error& e) { return e.message(); }

namespace describe {
std::string null() { return "null"; }
std::string boolean(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string integer(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
// Separate from the unsigned overload so that negative values keep their sign and values above the
// signed maximum print in full.
std::string integer(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string floating(double v) {
  char buf[32];
  // The returned length bounds the text; no terminator is relied on.
  std::size_t n = format_double(v, buf);
  return "floating point `" + std::string(buf, n) + "`";
}
// The cut comes before the escaping, so the limit counts raw bytes and the quoted text can be
// longer than 128.
std::string string(std::string_view whole) {
  // Quoted with the escapes a reader of logs expects; other bytes as they are.
  const std::string_view s = excerpt_of(whole);
  std::string out = "string \"";
  // Unsigned on purpose: as a signed char, a UTF-8 byte such as 0xC3 would be negative, pass the
  // test for c < 0x20 and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  // Both sizes are raw byte counts, and the note stands outside the closing quote so it cannot be
  // taken for part of the value.
  out += cut_note(s.size(), whole.size());
  return out;
}
std::string sequence() { return "sequence"; }
std::string map() { return "map"; }
}  // namespace describe

}  // namespace json
