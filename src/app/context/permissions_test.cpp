/*
 * Follows three sample commands through the catalogue and into the table, then asks the table for
 * decisions. The exact contents of permissions and grants are compared, so an extra window, web
 * view or origin in a grant shows up as well as a missing one.
 */
#include "app/context/permissions.hpp"

#include <gtest/gtest.h>

#include <array>

namespace app::context::brindle_case_app_context_permissions_test {
namespace {

constexpr std::array<std::string_view, 3> kNames{"app_info", "core_call", "trusted_sites_list"};

TEST(PermissionCatalog, EachCommandHasAnAllowAndADenyPermission) {
  auto catalog = permission_catalog(kNames);
  ASSERT_EQ(catalog.size(), 1u);
  const Catalogue& app = catalog.at(std::string(kAppCatalogue));
  EXPECT_FALSE(app.default_set);
  // Three names times an allow and a deny each.
  ASSERT_EQ(app.permissions.size(), 6u);
  // The identifier is dashed, while the command inside keeps its underscores, since calls are
  // looked up by the command's own name.
  EXPECT_EQ(app.permissions.at("allow-trusted-sites-list"),
            (Permission{"allow-trusted-sites-list", {"trusted_sites_list"}, {}}));
  EXPECT_EQ(app.permissions.at("deny-trusted-sites-list"),
            (Permission{"deny-trusted-sites-list", {}, {"trusted_sites_list"}}));
}

TEST(CommandTable, OneLocalGrantForTheMainWindowPerCommand) {
  auto table = command_table(permission_catalog(kNames));
  ASSERT_EQ(table.rows().size(), kNames.size());
  for (auto name : kNames) {
    auto row = table.rows().find(name);
    ASSERT_NE(row, table.rows().end()) << name;
    EXPECT_EQ(row->second, (std::vector<Grant>{Grant{OriginKind::local, {}, {"main"}, {}}})) << name;
  }
}

TEST(CommandTable, Decisions) {
  auto table = command_table(permission_catalog(kNames));
  struct Case {
    std::string_view command, window;
    bool local, allowed;
  };
  const Case cases[] = {
      {"core_call", "main", true, true},
      {"core_call", "settings", true, false},   // another window
      {"core_call", "main2", true, false},      // "main" is no prefix pattern
      {"core_call", "mai", true, false},
      {"core_call", "main", false, false},      // a remote page in the main window
      {"Core_call", "main", true, false},       // names are exact
      {"core-call", "main", true, false},
      {"plugin:event|listen", "main", true, false},  // the host's own commands stay closed
      {"", "main", true, false},
  };
  // The window label is passed as the web view label too; the grants hold no web view pattern, so
  // only the window can match.
  for (const auto& c : cases)
    EXPECT_EQ(table.allows(c.command, Caller{c.window, c.window, c.local}), c.allowed)
        << c.command << " in " << c.window << (c.local ? " local" : " remote");
}

TEST(CommandTable, DenyPermissionsGrantNothing) {
  // A catalogue holding only deny permissions resolves to an empty table.
  auto catalog = permission_catalog(kNames);
  auto& perms = catalog.at(std::string(kAppCatalogue)).permissions;
  // Taking out the allow half leaves three deny permissions; resolving must skip them by their
  // identifier and leave no row.
  std::erase_if(perms, [](const auto& kv) { return kv.first.starts_with("allow-"); });
  EXPECT_TRUE(command_table(catalog).rows().empty());
}

}  // namespace
}  // namespace app::context
