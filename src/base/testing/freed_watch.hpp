#pragma once
// For tests that show a secret is wiped before its memory goes back: linking
// this replaces the global operator new and delete of the test binary, and
// while a watch is on, every block handed to operator delete is searched for
// a marker first. A block that still holds it was released unwiped.
#include <cstddef>
#include <string_view>

namespace base::testing {

class FreedWatch {
 public:
  // Watches for `marker` (at most 64 bytes) until the watch goes.
  explicit FreedWatch(std::string_view marker);
  ~FreedWatch();
  FreedWatch(const FreedWatch&) = delete;
  FreedWatch& operator=(const FreedWatch&) = delete;

  // Blocks released so far, and those of them that still held the marker.
  std::size_t released() const noexcept;
  std::size_t leaked() const noexcept;
};

}  // namespace base::testing
