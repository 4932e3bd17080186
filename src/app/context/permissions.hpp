#pragma once
// Which page calls reach the command dispatcher. Fixed for the life of the
// process and read by any thread without a lock.
//
// The program's commands each have an "allow-" and a "deny-" permission; the
// one capability, "main", grants every "allow-" permission to the window
// "main" for the program's own pages only. The resolved CommandTable alone
// decides calls; commands it has no row for (the host's own) stay closed.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app::context {

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  bool operator==(const Permission&) const = default;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct Catalogue {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission, std::less<>> permissions;
};

// Catalogue name → catalogue, in name order.
using PermissionCatalog = std::map<std::string, Catalogue, std::less<>>;

// The key the application's own catalogue is filed under.
inline constexpr std::string_view kAppCatalogue = "__app-acl__";

enum class OriginKind { local, remote };

struct Grant {
  OriginKind origin = OriginKind::local;
  std::string remote_pattern;            // for a remote grant: the URL pattern
  std::vector<std::string> windows;      // glob patterns on the window label
  std::vector<std::string> webviews;     // glob patterns on the web view label
  bool operator==(const Grant&) const = default;
};

// Who calls: the window and web view labels and whether the page came from
// the shell's own asset origin.
struct Caller {
  std::string_view window;
  std::string_view webview;
  bool local = false;
};

class CommandTable {
 public:
  CommandTable() = default;
  explicit CommandTable(std::map<std::string, std::vector<Grant>, std::less<>> rows) : rows_(std::move(rows)) {}

  // Whether a grant of the command fits the caller.
  bool allows(std::string_view command, const Caller& caller) const;

  const std::map<std::string, std::vector<Grant>, std::less<>>& rows() const noexcept { return rows_; }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> rows_;
};

// "allow-" + the command with "_" written as "-".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// The application catalogue for these command names: an allow and a deny
// permission each, no default set.
PermissionCatalog permission_catalog(std::span<const std::string_view> commands);

// The capability "main" resolved over the catalogue: every command of each
// granted "allow-" permission gets a row for local pages in the window "main".
CommandTable command_table(const PermissionCatalog& catalog);

}  // namespace app::context
