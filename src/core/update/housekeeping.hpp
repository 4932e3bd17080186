#pragma once
// The start-time look at the last update's records. Not built yet: it reads
// nothing and reports that nothing was kept.
#include "core/update/keys.hpp"
#include "core/update/paths.hpp"

#include <span>

namespace core::update {

struct StartState {
  bool notes_kept = false;  // the release notes of the installed version were kept
};

StartState load_state(const UpdatePaths& paths, std::span<const VerifyingKey> keys);

}  // namespace core::update
