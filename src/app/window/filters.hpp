#pragma once
// What the main web view may show and open: its own pages only; links the
// pages open in a new window go to the external-link confirm instead.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/url.hpp"

namespace app::window {

// Whether the web view may go to the URL: exactly "about:blank", or an
// allowed origin. A refusal logs WARN "navigation blocked" with the scheme.
bool navigation_filter(const std::vector<proto::url::Origin>& allowed, std::string_view url);

// A link fit for the default browser: trimmed, at most 2048 bytes before and
// after parsing, absolute http or https with a host and no user or password.
// Answers the parsed link's text.
std::optional<std::string> check_external_link(std::string_view text);

// The scheme of a URL text for the log ("none" when it has none).
std::string scheme_of(std::string_view url);

}  // namespace app::window
