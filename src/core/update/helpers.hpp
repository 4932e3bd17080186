#pragma once
// Small helpers the update operations share.
#include "core/update/paths.hpp"
#include "core/update/version.hpp"

#include <atomic>
#include <optional>

namespace core {
class Core;
}

namespace core::update {

// The program's own version, none when its text does not parse.
std::optional<manifest::Version> own_version(const Core& core);

// The update files inside the core's folder.
UpdatePaths updates_dir(const Core& core);

// Lets the next update.download or update.install start.
inline void clear_busy(std::atomic<bool>& busy) noexcept { busy.exchange(false); }

}  // namespace core::update
