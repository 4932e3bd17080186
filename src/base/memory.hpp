#pragma once

namespace base {

// Gives the system back the free memory the allocator keeps, in every
// arena: after a large piece of work whose memory is all let go (a guild
// host's ready), which would otherwise stay resident for later.
void give_back_free_memory() noexcept;

}  // namespace base
