/*
 * Reads UTF-8 one scalar at a time and builds counting, trimming, lower-casing and quoting on that
 * single decoder. next_scalar turns malformed bytes into U+FFFD and moves on, so the loops over it
 * reach the end of whatever text they get. is_utf8 walks the bytes itself, because after decoding
 * a bad byte cannot be told from a real U+FFFD.
 */
#include "proto/text.hpp"

#include <utf8proc.h>

#include <fmt/format.h>

namespace proto::text {

// `pos` must be below s.size(), since the byte there is read before anything is checked; the loops
// here test that first.
char32_t next_scalar(std::string_view s, std::size_t& pos) {
  // ASCII, most of any text, needs no decoder.
  if (const auto b = static_cast<unsigned char>(s[pos]); b < 0x80) {
    ++pos;
    return b;
  }
  utf8proc_int32_t c = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                            static_cast<utf8proc_ssize_t>(s.size() - pos), &c);
  // Only one byte is skipped on failure, so decoding resumes at the very next byte: the encoded
  // surrogate ED A0 80 gives three U+FFFD. `pos` moves on this path too, which keeps the callers'
  // loops finite.
  if (n <= 0 || c < 0) {
    ++pos;
    return kReplacement;
  }
  pos += static_cast<std::size_t>(n);
  return static_cast<char32_t>(c);
}

bool is_utf8(std::string_view s) {
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    if (*p < 0x80) {
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t c = -1;
    auto n = utf8proc_iterate(p, left, &c);
    if (n <= 0 || c < 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) next_scalar(s, pos);
  return n;
}

bool is_white_space(char32_t c) {
  // The White_Space property is a fixed list of 25 code points.
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the whole text once: `begin` is fixed at the first scalar that is not white space, and
// `end` moves past each later one. For "  a b  " they finish at 2 and 5, giving "a b". The result
// is a view into `s`.
std::string_view trim(std::string_view s) {
  std::size_t pos = 0, begin = 0, end = 0;
  bool seen = false;
  while (pos < s.size()) {
    std::size_t at = pos;
    if (is_white_space(next_scalar(s, pos))) continue;
    if (!seen) begin = at, seen = true;
    end = pos;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view{};
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

void append_utf8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string to_lower_full(std::string_view s) {
  std::string out;
  // A first estimate only: U+0130 takes two bytes and its lower case three, so the string may
  // still grow.
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t c = next_scalar(s, pos);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else if (c == 0x130) {
      // utf8proc only knows the simple mapping (to a bare 'i'); the full one
      // keeps the dot as a combining mark.
      out.append("i\xCC\x87");
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

namespace {

// Shown as-is, or written as \u{...}: format and other controls, unassigned
// and private-use code points, separators other than the space, and marks
// that would attach to the quote before them.
bool needs_unicode_escape(char32_t c) {
  // The space is itself in category ZS and would be escaped below.
  if (c == ' ') return false;
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  switch (p->category) {
    case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: case UTF8PROC_CATEGORY_ZS:
      return true;
    default:
      return p->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
  }
}

void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case 0: out += "\\0"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
  } else if (needs_unicode_escape(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  } else {
    append_utf8(out, c);
  }
}

}  // namespace

std::string quote_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out.push_back('\'');
  return out;
}

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < s.size();) append_escaped(out, next_scalar(s, pos), '"');
  out.push_back('"');
  return out;
}

}  // namespace proto::text
