#pragma once
// The origins that count as the application's own: the navigation filter,
// the capture gate and the permission decisions ask the same question.
#include <memory>
#include <string_view>
#include <vector>

#include "proto/url.hpp"

namespace app::origins {

using AllowedOrigins = std::shared_ptr<const std::vector<proto::url::Origin>>;

// Built once at start: the one origin the pages are served from. (Pages from
// a development server are not a thing of this shell.)
AllowedOrigins allowed_origins();

// Whether the URL's origin is a tuple origin equal to one of the list's:
// same scheme, same port, and the same host (domains as text, addresses as
// their bytes). An opaque origin never is.
bool is_allowed_origin(const std::vector<proto::url::Origin>& allowed, std::string_view url);

}  // namespace app::origins
