#pragma once
// Small Unicode helpers shared by the name, link and home-instance checks.
// Texts arrive as UTF-8 bytes from outside; a byte that does not start a valid
// sequence is read as one U+FFFD so that every input still has a meaning.
#include <cstddef>
#include <string>
#include <string_view>

namespace proto::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the scalar value at `pos` and advances `pos` past it.
char32_t next_scalar(std::string_view s, std::size_t& pos);

// Whether every byte belongs to a well-formed UTF-8 sequence.
bool is_utf8(std::string_view s);

// Number of Unicode scalar values.
std::size_t scalar_count(std::string_view s);

// Unicode White_Space.
bool is_white_space(char32_t c);

// Strips Unicode White_Space from both ends.
std::string_view trim(std::string_view s);

// C0 and C1 controls: U+0000-U+001F and U+007F-U+009F.
bool is_control(char32_t c);

// Lower-cases by the full Unicode mappings (one scalar may become two).
std::string to_lower_full(std::string_view s);

// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

// The character written as a literal between single quotes, with a quote, a
// backslash, controls and invisible characters escaped: '_', '\'', '\u{301}'.
std::string quote_char(char32_t c);

// The text written between double quotes with the same escapes (a double
// quote instead of a single one is escaped): "color", "a\"b".
std::string quote_text(std::string_view s);

}  // namespace proto::text
