#include "core/update/housekeeping.hpp"

namespace core::update {

StartState load_state(const UpdatePaths&, std::span<const VerifyingKey>) { return {}; }

}  // namespace core::update
