#pragma once
// Chromium asks before a page may reach the loopback address space, where
// the relay listens; nobody can answer it in this shell, so the app's origin
// is granted that ahead. Kept apart from relayhost.hpp: the window's code
// sees X11's macros, which the network headers do not survive.
#include <string_view>

#include "json/tree.hpp"

namespace app::relayhost {

inline constexpr std::string_view kLoopbackPermission = "loopback-network";
// The name chromium used before loopback and local network were split.
inline constexpr std::string_view kOlderLoopbackPermission = "local-network-access";

// The protocol's Browser.setPermission parameters granting `permission` to `origin`.
json::Value loopback_grant(std::string_view origin, std::string_view permission = kLoopbackPermission);

}  // namespace app::relayhost
