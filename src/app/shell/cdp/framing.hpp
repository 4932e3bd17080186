#pragma once
// The DevTools pipe carries JSON texts, each ended by a NUL byte.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace app::shell::cdp {

// Cuts the byte stream into messages. Only the newly read bytes are scanned
// for the NUL; a message that grows past the ceiling is dropped up to its
// NUL (reported once), never kept.
class Framer {
 public:
  explicit Framer(std::size_t ceiling) : ceiling_(ceiling) {}

  // Hands each whole message to `message` (its text may be moved from) and
  // reports each oversize one to `oversize` with the bytes it had.
  void feed(std::string_view bytes, const std::function<void(std::string&)>& message,
            const std::function<void(std::size_t)>& oversize);

  std::size_t buffered() const noexcept { return buf_.size(); }

 private:
  std::size_t ceiling_;
  std::string buf_;
  bool skipping_ = false;
  std::size_t skipped_ = 0;
};

}  // namespace app::shell::cdp
