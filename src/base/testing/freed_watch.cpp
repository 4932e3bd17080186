/*
 * Replaces the global operator new and delete with versions built on malloc and free, and while a
 * watch is on searches each block for the marker before freeing it. The marker, the switch and
 * both counts are globals, so one watch may be on at a time. The marker sits in a fixed array, so
 * the search itself allocates nothing.
 */
#include "base/testing/freed_watch.hpp"

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_on{false};
char g_marker[64];
std::size_t g_marker_len = 0;
std::atomic<std::size_t> g_released{0};
std::atomic<std::size_t> g_leaked{0};

void* allocate(std::size_t n, std::size_t align) {
  // malloc(0) may give null, which would read as out of memory below.
  if (n == 0) n = 1;
  // aligned_alloc gets a size rounded up to a multiple of the alignment: 100 bytes at 64 become
  // 128.
  void* p = align <= alignof(std::max_align_t) ? std::malloc(n) : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// n: the size asked for at allocation, or 0 when the caller does not say.
void release(void* p, std::size_t n) noexcept {
  if (p == nullptr) return;
  if (g_on.load(std::memory_order_acquire)) {
    // The usable size can exceed the size asked for, so the search then covers the slack too.
    if (n == 0) n = malloc_usable_size(p);
    g_released.fetch_add(1, std::memory_order_relaxed);
    if (memmem(p, n, g_marker, g_marker_len) != nullptr) g_leaked.fetch_add(1, std::memory_order_relaxed);
  }
  // Frees blocks from malloc and aligned_alloc alike, so the delete forms can ignore the
  // alignment.
  std::free(p);
}

}  // namespace

namespace base::testing {

FreedWatch::FreedWatch(std::string_view marker) {
  // A longer marker is cut: of 100 bytes, the first 64 are searched for.
  g_marker_len = marker.size() < sizeof g_marker ? marker.size() : sizeof g_marker;
  memcpy(g_marker, marker.data(), g_marker_len);
  g_released = 0;
  g_leaked = 0;
  // Stored last: a thread that sees the switch on through its acquire load also sees the marker
  // and the zeroed counts.
  g_on.store(true, std::memory_order_release);
}
FreedWatch::~FreedWatch() { g_on.store(false, std::memory_order_release); }
std::size_t FreedWatch::released() const noexcept { return g_released.load(); }
std::size_t FreedWatch::leaked() const noexcept { return g_leaked.load(); }

}  // namespace base::testing

void* operator new(std::size_t n) { return allocate(n, 0); }
void* operator new[](std::size_t n) { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
// The throw must be caught here, as leaving a noexcept function would end the process.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { release(p, 0); }
void operator delete[](void* p) noexcept { release(p, 0); }
void operator delete(void* p, std::size_t n) noexcept { release(p, n); }
void operator delete[](void* p, std::size_t n) noexcept { release(p, n); }
void operator delete(void* p, std::align_val_t) noexcept { release(p, 0); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p, 0); }
void operator delete(void* p, std::size_t n, std::align_val_t) noexcept { release(p, n); }
void operator delete[](void* p, std::size_t n, std::align_val_t) noexcept { release(p, n); }
// Called when a constructor throws after a nothrow new.
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p, 0); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p, 0); }
