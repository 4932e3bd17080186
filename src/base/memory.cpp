#include "base/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace base {

void give_back_free_memory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void keep_large_blocks_mapped() noexcept {
#if defined(__GLIBC__)
  // A fixed bound also fixes the heap's own trim bound at its default
  // instead of letting it follow, so a heap's free top is given back too.
  (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace base
