#pragma once

namespace base {

// Gives the system back the free memory the allocator keeps, in every
// arena: after a large piece of work whose memory is all let go (a guild
// host's ready), which would otherwise stay resident for later.
void give_back_free_memory() noexcept;

// Keeps every block of 128 KiB and more in a mapping of its own, returned
// to the system when the block is freed. By default the allocator raises
// that bound to the largest block freed so far, so that after the first
// large message (a host's ready, its read buffer) every later one is carved
// out of a thread's heap, and the holes it leaves among long-lived records
// stay resident. Process-wide; calling it again changes nothing.
void keep_large_blocks_mapped() noexcept;

}  // namespace base
