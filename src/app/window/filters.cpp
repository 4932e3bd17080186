/*
 * Decides which URLs the web view may go to and which links may leave for the browser, and names
 * the scheme of a refused URL for the log.
 */
#include "app/window/filters.hpp"

#include "app/links.hpp"
#include "app/origins/origins.hpp"
#include "base/log.hpp"

namespace app::window {

namespace {
constexpr std::string_view kTarget = "Brindle::window";
}  // namespace

std::string scheme_of(std::string_view url) {
  // Text the parser refuses falls back to what stands before its first colon; ":x" and "x" both
  // give "none".
  if (auto parsed = proto::url::parse(url)) return std::string(parsed->scheme());
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "none";
  return std::string(url.substr(0, colon));
}

bool navigation_filter(const std::vector<proto::url::Origin>& allowed, std::string_view url) {
  // An exact match: "about:blank#x" goes on to the origin check.
  if (url == "about:blank") return true;
  if (origins::is_allowed_origin(allowed, url)) return true;
  base::log::warn(kTarget, "navigation blocked", {{"scheme", scheme_of(url)}});
  return false;
}

std::optional<std::string> check_external_link(std::string_view text) {
  auto url = links::parse_external_link(text);
  if (!url) return std::nullopt;
  return url->href();
}

}  // namespace app::window
