#pragma once
// Release notes of an update, and how they are cleaned when read back.
#include <cstddef>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace core::update {

inline constexpr std::size_t kNotesCharLimit = 4000;

struct UpdateNotes {
  std::string fr;
  std::string en;

  friend bool operator==(const UpdateNotes&, const UpdateNotes&) = default;

  // Both texts through clean_notes_text with kNotesCharLimit.
  UpdateNotes cleaned() const;

  friend constexpr auto json_record(json::tag<UpdateNotes>) {
    return json::record("UpdateNotes", json::field("fr", &UpdateNotes::fr), json::field("en", &UpdateNotes::en));
  }
};

// True for the control characters (general category Cc: U+0000..U+001F and
// U+007F..U+009F).
bool is_control_char(char32_t c) noexcept;

// Copies the text keeping line feeds and every non-control character, and
// stops after `limit` kept characters (scalar values, not bytes). Bytes that
// are not UTF-8 come out as U+FFFD.
std::string clean_notes_text(std::string_view text, std::size_t limit);

}  // namespace core::update
