#include "core/update/helpers.hpp"

#include "core/core.hpp"

namespace core::update {

std::optional<manifest::Version> own_version(const Core& core) { return manifest::parse_version(core.config.version); }

UpdatePaths updates_dir(const Core& core) { return UpdatePaths::in_data_dir(core.profile.dir); }

}  // namespace core::update
