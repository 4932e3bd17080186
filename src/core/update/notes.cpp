/*
 * Filters release notes in one pass over their UTF-8 bytes. UpdateNotes::cleaned sends both
 * languages through clean_notes_text, which asks is_control_char about each decoded character and
 * builds a new string.
 */
#include "core/update/notes.hpp"

#include <utf8proc.h>

namespace core::update {

bool is_control_char(char32_t c) noexcept {
  if (c > 0x10FFFF) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_CC;
}

std::string clean_notes_text(std::string_view text, std::size_t limit) {
  std::string out;
  // A UTF-8 character takes at most 4 bytes, so limit * 4 covers a full result. A stray byte grows
  // to the three of U+FFFD, so the string may still have to reallocate.
  out.reserve(text.size() < limit * 4 ? text.size() : limit * 4);
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  std::size_t kept = 0;
  while (left > 0 && kept < limit) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    const bool malformed = n <= 0;
    if (malformed) {  // skip one byte and stand in U+FFFD
      c = 0xFFFD;
      n = 1;
    }
    const bool keep = c == '\n' || !is_control_char(static_cast<char32_t>(c));
    if (keep) {
      if (malformed) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
      }
      ++kept;
    }
    p += n;
    left -= n;
  }
  return out;
}

UpdateNotes UpdateNotes::cleaned() const {
  return UpdateNotes{clean_notes_text(fr, kNotesCharLimit), clean_notes_text(en, kNotesCharLimit)};
}

}  // namespace core::update
