#include "app/window/filters.hpp"

#include "app/origins/origins.hpp"
#include "base/log.hpp"

namespace app::window {

namespace {
constexpr std::string_view kTarget = "Brindle::window";
// Longer links are no plain web links a page would hand over.
constexpr std::size_t kMaxLink = 2048;
}  // namespace

std::string scheme_of(std::string_view url) {
  if (auto parsed = proto::url::parse(url)) return std::string(parsed->scheme());
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "none";
  return std::string(url.substr(0, colon));
}

bool navigation_filter(const std::vector<proto::url::Origin>& allowed, std::string_view url) {
  if (url == "about:blank") return true;
  if (origins::is_allowed_origin(allowed, url)) return true;
  base::log::warn(kTarget, "navigation blocked", {{"scheme", scheme_of(url)}});
  return false;
}

std::optional<std::string> check_external_link(std::string_view text) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  if (text.size() > kMaxLink) return std::nullopt;
  auto url = proto::url::parse(text);
  if (!url) return std::nullopt;
  if (url->scheme() != "http" && url->scheme() != "https") return std::nullopt;
  if (!url->host_kind() || *url->host_kind() == proto::url::HostKind::empty) return std::nullopt;
  if (!url->username().empty() || !url->password().empty()) return std::nullopt;
  std::string href(url->href());
  if (href.size() > kMaxLink) return std::nullopt;
  return href;
}

}  // namespace app::window
