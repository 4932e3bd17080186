#include "app/origins/origins.hpp"

#include "app/shell/web_shell.hpp"

namespace app::origins {

AllowedOrigins allowed_origins() {
  auto parsed = proto::url::parse(shell::kAppOrigin);
  std::vector<proto::url::Origin> list;
  // The constant always parses; an empty list would allow nothing, never more.
  if (parsed) list.push_back(parsed->origin());
  return std::make_shared<const std::vector<proto::url::Origin>>(std::move(list));
}

bool is_allowed_origin(const std::vector<proto::url::Origin>& allowed, std::string_view url) {
  auto parsed = proto::url::parse(url);
  if (!parsed) return false;
  const proto::url::Origin o = parsed->origin();
  if (o.opaque) return false;
  for (const auto& a : allowed)
    if (a == o) return true;
  return false;
}

}  // namespace app::origins
