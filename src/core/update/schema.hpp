#pragma once
// The schema marker: `schema.json` in the updates folder, holding the highest
// migration applied to the profile database, so that the updater step can
// tell whether a new version moved the database while it ran.
#include "core/update/paths.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>

namespace core::update {

// The level the marker holds: its member `migration` when that is an integer
// that fits 64 signed bits. A missing or unreadable file, text that is not
// JSON, or a missing or non-integer member give none.
std::optional<std::int64_t> read_schema_marker(const UpdatePaths& paths);

// Writes {"migration":<level>} (compact, no line end) unless the marker
// already holds that level: creates the folder when missing and replaces
// `schema.json` in one step. Gives the error of the first step that failed.
std::expected<void, std::error_code> write_schema_marker(const UpdatePaths& paths, std::int64_t level);

}  // namespace core::update
