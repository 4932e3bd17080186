#include "base/memory.hpp"

// Included where it exists, before the test below: glibc's own mark comes
// with its headers, not from the compiler.
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace base {

void give_back_free_memory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace base
