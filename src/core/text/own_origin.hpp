#pragma once
// The account instance's origin, as the text operations that must tell the
// own instance from other hosts ask for it.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"

namespace core::text {

// The account session's origin (restored from the profile when needed);
// none when there is no usable session. Never an error: no origin only
// means that no host is the own instance.
boost::asio::awaitable<std::optional<std::string>> own_origin(CorePtr core);

}  // namespace core::text
