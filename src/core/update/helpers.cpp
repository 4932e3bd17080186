/*
 * Thin forwards to the version parser and the path layout, with no checks of their own.
 */
#include "core/update/helpers.hpp"

namespace core::update {

std::optional<manifest::Version> own_version(std::string_view app_version) {
  return manifest::parse_version(app_version);
}

UpdatePaths updates_dir(const std::filesystem::path& profile_dir) { return UpdatePaths::in_data_dir(profile_dir); }

}  // namespace core::update
