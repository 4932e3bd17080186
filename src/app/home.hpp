#pragma once
// The home instance this build names, if any.
#include <optional>
#include <string_view>

#include "proto/home_spec.hpp"

namespace app::home {

// The build's specification; none when it is empty (or only blanks), or
// when it does not parse (logged).
std::optional<proto::home_spec::HomeSpec> home_instance();
std::optional<proto::home_spec::HomeSpec> home_instance_from(std::string_view spec);

}  // namespace app::home
