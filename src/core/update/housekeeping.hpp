#pragma once
// The start-time look at the last update's records: a successful update
// whose result has no release notes yet gets those of the staged manifest it
// installed.
#include "core/update/keys.hpp"
#include "core/update/paths.hpp"

#include <span>

namespace core::update {

struct StartState {
  bool notes_kept = false;  // the release notes of the installed version were written into result.json
};

StartState load_state(const UpdatePaths& paths, std::span<const VerifyingKey> keys);

}  // namespace core::update
