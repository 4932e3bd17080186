/*
 * Builds the value the shell starts from: constants are copied into owned strings, the command
 * names become a permission catalogue, and the catalogue is resolved into the table that decides
 * calls. The stored policy is the base one; a separate function over the same constant adds the
 * relay's origins once a port is given.
 */
#include "app/context/context.hpp"

#include <fmt/format.h>

namespace app::context {

std::string csp_with_relay(std::uint16_t port) {
  std::string out;
  std::string_view p = kBaseCsp;
  std::size_t start = 0;
  // After the last directive end is p.size(), so start becomes p.size() + 2 and the loop stops.
  while (start <= p.size()) {
    std::size_t end = p.find("; ", start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view d = p.substr(start, end - start);
    if (!out.empty()) out += "; ";
    out += d;
    if (d.starts_with("connect-src ")) out += fmt::format(" ws://127.0.0.1:{} http://127.0.0.1:{}", port, port);
    start = end + 2;
  }
  return out;
}

std::string to_string(const ContextError& e) { return "generated context failed: " + e.detail; }

std::expected<Context, ContextError> build_context(AssetData assets, std::span<const std::string_view> commands) {
  auto version = core::update::manifest::parse_version(kAppVersion);
  if (!version) return std::unexpected(ContextError{"version " + std::string(kAppVersion) + " does not parse"});
  BuiltinConfig config{
      .product_name = std::string(kProductName),
      .main_binary_name = std::string(kProductName),
      .version = std::string(kAppVersion),
      .identifier = "app.brindle.desktop",
      .csp = std::string(kBaseCsp),
      .dev_url = "http://127.0.0.1:5173/",
      .frontend_dist = "../ui/dist",
      .windows = {},
      .capabilities = {"main"},
  };
  PackageRecord package{
      .name = std::string(kProductName),
      .version = *version,
      .authors = "",
      .description = "Brindle: the desktop shell of the chat client, a web view on its core (vellum).",
      .package_name = "vellum",
  };
  auto catalog = permission_catalog(commands);
  // Resolved before the catalogue is moved into the context below, or it would read a moved-from
  // map.
  auto table = command_table(catalog);
  return Context{std::move(config), AssetTable(assets), std::move(package), std::move(catalog), std::move(table)};
}

}  // namespace app::context
