/*
 * Turns a list of command names into call decisions in three steps: names to allow and deny
 * permissions, permissions to rows of grants, and a row plus a caller to yes or no. Deny
 * permissions are recorded but produce no row, so a refusal is simply the absence of a fitting
 * grant.
 */
#include "app/context/permissions.hpp"

#include <fnmatch.h>

#include <algorithm>

namespace app::context {

namespace {

std::string dashed(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

bool matches(const std::vector<std::string>& patterns, std::string_view label) {
  // fnmatch needs terminated strings, which a string_view does not promise. It returns 0 for a
  // match; with no patterns the answer is false.
  const std::string text(label);
  for (const auto& p : patterns)
    if (::fnmatch(p.c_str(), text.c_str(), 0) == 0) return true;
  return false;
}

// The one capability: its windows and its grants.
constexpr std::string_view kCapabilityWindow = "main";

}  // namespace

std::string allow_permission(std::string_view command) { return "allow-" + dashed(command); }
std::string deny_permission(std::string_view command) { return "deny-" + dashed(command); }

PermissionCatalog permission_catalog(std::span<const std::string_view> commands) {
  Catalogue app;
  for (auto c : commands) {
    Permission allow{allow_permission(c), {std::string(c)}, {}};
    Permission deny{deny_permission(c), {}, {std::string(c)}};
    // emplace keeps the first entry under a key, so a command listed twice adds nothing.
    app.permissions.emplace(allow.identifier, std::move(allow));
    app.permissions.emplace(deny.identifier, std::move(deny));
  }
  PermissionCatalog catalog;
  catalog.emplace(std::string(kAppCatalogue), std::move(app));
  return catalog;
}

CommandTable command_table(const PermissionCatalog& catalog) {
  std::map<std::string, std::vector<Grant>, std::less<>> rows;
  auto app = catalog.find(kAppCatalogue);
  if (app == catalog.end()) return CommandTable{};
  for (const auto& [id, perm] : app->second.permissions) {
    // The capability grants the "allow-" permissions only.
    if (!id.starts_with("allow-")) continue;
    for (const auto& cmd : perm.commands_allowed)
      rows[cmd].push_back(Grant{OriginKind::local, {}, {std::string(kCapabilityWindow)}, {}});
  }
  return CommandTable(std::move(rows));
}

// The lookup is exact and case-sensitive. A row's grants are alternatives: the first local one
// whose window or web view pattern matches is enough.
bool CommandTable::allows(std::string_view command, const Caller& caller) const {
  auto row = rows_.find(command);
  if (row == rows_.end()) return false;
  for (const auto& g : row->second) {
    // Remote grants would need the page's URL matched; the program has none.
    if (g.origin != OriginKind::local || !caller.local) continue;
    if (matches(g.windows, caller.window) || matches(g.webviews, caller.webview)) return true;
  }
  return false;
}

}  // namespace app::context
