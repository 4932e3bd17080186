#pragma once
// Small helpers the update operations share.
#include "core/update/paths.hpp"
#include "core/update/version.hpp"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string_view>

namespace core::update {

// The program's own version (the core's configured one), none when its text does not parse.
std::optional<manifest::Version> own_version(std::string_view app_version);

// The update files inside the core's profile folder.
UpdatePaths updates_dir(const std::filesystem::path& profile_dir);

// Lets the next update.download or update.install start.
inline void clear_busy(std::atomic<bool>& busy) noexcept { busy.exchange(false); }

}  // namespace core::update
