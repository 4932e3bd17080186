/*
 * Turns a suggested name into a leaf name and opens the save dialog with it. The name is sanitized
 * first, then trimmed, then cut, so a control character at either end becomes "_" and survives the
 * trim. picker() keeps only a reference to the dialogs, which must outlive the function it
 * returns.
 */
#include "app/savedialog.hpp"

#include "proto/text.hpp"

namespace app::savedialog {
namespace {

bool replaced(char32_t c) {
  switch (c) {
    case U'/': case U'\\': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|': return true;
    default: return c < 0x20 || (c >= 0x7F && c <= 0x9F);
  }
}

}  // namespace

std::string sanitize_save_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = proto::text::next_scalar(name, pos);
    proto::text::append_utf8(out, replaced(c) ? U'_' : c);
  }
  return out;
}

std::string clean_save_name(std::string_view name) {
  const std::string sanitized = sanitize_save_name(name);
  // A view into sanitized, which has to stay alive until the copy below is done.
  std::string_view s = proto::text::trim(sanitized);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  if (s.empty()) return "file";
  std::string out;
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    const char32_t c = proto::text::next_scalar(s, pos);
    // A character above U+FFFF takes two UTF-16 units, so it is counted whole before any of its
    // bytes are copied.
    const std::size_t width = c > 0xFFFF ? 2 : 1;
    if (units + width > kMaxNameUnits) break;
    units += width;
    out.append(s.substr(start, pos - start));
  }
  return out;
}

std::optional<std::filesystem::path> save_dialog(platform::Dialogs& dialogs, std::string_view suggested_name) {
  return dialogs.save_file(clean_save_name(suggested_name));
}

SaveDialog picker(platform::Dialogs& dialogs) {
  return [&dialogs](std::string_view name) { return save_dialog(dialogs, name); };
}

}  // namespace app::savedialog
