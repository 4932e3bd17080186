#pragma once
// Two enumerations shared by the record tests and the fuzz target: one with a
// catch-all for names it does not know, one without.
#include "json/record.hpp"

namespace json::test_enums {

enum class Kind { text, voice, category, unknown };
constexpr auto json_enum(json::tag<Kind>) {
  using enum Kind;
  return json::enumeration<Kind>({{text, "text"}, {voice, "voice"}, {category, "category"}, {unknown, "unknown"}},
                                 unknown);
}
enum class Lang { system, fr, en };
constexpr auto json_enum(json::tag<Lang>) {
  using enum Lang;
  return json::enumeration<Lang>({{system, "system"}, {fr, "fr"}, {en, "en"}});
}

}  // namespace json::test_enums
