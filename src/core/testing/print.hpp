#pragma once
// How a failing check prints a CoreError: its text, not its bytes.
#include <ostream>

#include "core/error.hpp"

namespace core {
inline void PrintTo(const CoreError& e, std::ostream* os) { *os << to_string(e); }
}  // namespace core
