#include "core/text/names.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "proto/text.hpp"

namespace core::text {

namespace {

// Characters that are letters or marks by category yet show nothing: a
// name made of them would look empty.
constexpr std::array<char32_t, 9> kInvisible = {0x034F, 0x115F, 0x1160, 0x17B4, 0x17B5,
                                                0x180E, 0x2800, 0x3164, 0xFFA0};

// A saved name is cut here so that it stays a usable file name.
constexpr std::size_t kMaxNameChars = 100;

constexpr std::string_view kFallbackName = "file";

bool dropped(char32_t c) {
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF ||
         std::ranges::find(kInvisible, c) != kInvisible.end();
}

}  // namespace

std::string filter_name_chars(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = proto::text::next_scalar(name, pos);
    if (c == U'/' || c == U'\\') {
      out += '_';
    } else if (!dropped(c)) {
      proto::text::append_utf8(out, c);
    }
  }
  return out;
}

std::string sanitize_attachment_name(std::string_view name) {
  const std::string filtered = filter_name_chars(name);
  std::string_view s = proto::text::trim(filtered);
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kMaxNameChars && pos < s.size(); ++n) proto::text::next_scalar(s, pos);
  s = proto::text::trim(s.substr(0, pos));
  if (s.empty() || s == "." || s == "..") return std::string(kFallbackName);
  return std::string(s);
}

}  // namespace core::text
