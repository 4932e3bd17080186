/*
 * Reads parsed Beast fields without changing them: one function searches comma-separated values
 * for a token, the other copies the fields out as strings of their own.
 */
#include "core/relay/headers.hpp"

#include "proto/text.hpp"

#include <boost/beast/core/string.hpp>

namespace core::relay {

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool find_header(const boost::beast::http::fields& head, std::string_view name, std::string_view token) {
  for (const auto& f : head) {
    if (!boost::beast::iequals(f.name_string(), name)) continue;
    std::string_view rest = f.value();
    for (;;) {
      // On the last item comma is npos, so substr takes all that is left. The npos test has to
      // come before remove_prefix: npos + 1 wraps to 0, nothing would be removed and the loop
      // would never end.
      const auto comma = rest.find(',');
      if (boost::beast::iequals(trim_blanks(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> collect_headers(const boost::beast::http::fields& head) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : head) {
    const std::string_view v = f.value();
    std::string text;
    if (proto::text::is_utf8(v)) {
      text.assign(v);
    } else {
      // The loop has no step of its own: next_scalar has to advance pos.
      for (std::size_t pos = 0; pos < v.size();) proto::text::append_utf8(text, proto::text::next_scalar(v, pos));
    }
    out.emplace_back(std::string(f.name_string()), std::move(text));
  }
  return out;
}

}  // namespace core::relay
