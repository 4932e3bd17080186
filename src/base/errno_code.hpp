#pragma once

#include <cerrno>
#include <system_error>

namespace base {

// An errno value as an error code of the portable category.
inline std::error_code errno_code(int err) { return {err, std::generic_category()}; }

}  // namespace base
