/*
 * Turns the build's home specification into a parsed value, treating a blank one as none and
 * logging one that does not pass.
 */
#include "app/home.hpp"

#include "base/log.hpp"
#include "proto/text.hpp"

namespace app::home {

std::optional<proto::home_spec::HomeSpec> home_instance_from(std::string_view spec) {
  spec = proto::text::trim(spec);
  if (spec.empty()) return std::nullopt;
  auto checked = proto::home_spec::base_url(spec);
  // An error from the base_url check is carried into parsed, so one branch below handles both
  // failures.
  auto parsed = checked ? proto::home_spec::parse(spec) : std::unexpected(checked.error());
  if (!parsed) {
    base::log::error("Brindle::home", "home instance spec ignored", {{"source", "built in"}, {"error", parsed.error()}});
    return std::nullopt;
  }
  return *parsed;
}

std::optional<proto::home_spec::HomeSpec> home_instance() { return home_instance_from(proto::home_spec::builtin_spec()); }

}  // namespace app::home
