#pragma once
// The application context compiled into the program: its configuration, the
// pages' content security policy, the command permissions and the embedded
// pages. Built once at start-up and kept for the life of the process.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/assets.hpp"
#include "app/context/permissions.hpp"
#include "core/update/version.hpp"

namespace app::context {

// The program's version: the core's configuration, app_info and the package
// record all read this one.
inline constexpr std::string_view kAppVersion = "0.1.3";
inline constexpr std::string_view kProductName = "Brindle";

// Where the pages reach stored images (the vmedia scheme's origin).
inline constexpr std::string_view kVmediaOrigin = "https://vmedia.brindle.invalid";

// The configured policy: eight directives; the relay's origins are added at
// start-up (csp_with_relay) and the script hashes when the page is served.
inline constexpr std::string_view kBaseCsp =
    "default-src 'self'; "
    "script-src 'self' 'wasm-unsafe-eval'; "
    "img-src 'self' https://vmedia.brindle.invalid blob: data:; "
    "media-src 'self' blob: mediastream:; "
    "connect-src 'self'; "
    "object-src 'none'; "
    "frame-src 'none'; "
    "base-uri 'none'";

// The policy with the relay's two loopback origins at the end of connect-src.
std::string csp_with_relay(std::uint16_t port);

struct BuiltinConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::string csp;
  std::string dev_url;        // the development page server (unused by the shell)
  std::string frontend_dist;  // the page build folder, relative to the shell's sources
  std::vector<std::string> windows;       // opened at start: none, the setup makes "main"
  std::vector<std::string> capabilities;  // "main"
};

struct PackageRecord {
  std::string name;
  core::update::manifest::Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Context {
  BuiltinConfig config;
  AssetTable assets;
  PackageRecord package;
  PermissionCatalog permissions;
  CommandTable commands;
};

// Why the compiled-in values did not make a context (they always do).
struct ContextError {
  std::string detail;
};
std::string to_string(const ContextError& e);

// Assembles the context around the asset table; the command names are the
// command dispatcher's list.
std::expected<Context, ContextError> build_context(AssetData assets, std::span<const std::string_view> commands);

}  // namespace app::context
