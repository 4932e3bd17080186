/*
 * Splits a byte stream at its NULs, carrying an unfinished message or a running oversize count
 * from one feed call to the next.
 */
#include "app/shell/cdp/framing.hpp"

#include <cstring>

namespace app::shell::cdp {

void Framer::feed(std::string_view bytes, const std::function<void(std::string&)>& message,
                  const std::function<void(std::size_t)>& oversize) {
  while (!bytes.empty()) {
    const void* nul = std::memchr(bytes.data(), '\0', bytes.size());
    const std::size_t n = nul ? static_cast<const char*>(nul) - bytes.data() : bytes.size();
    if (skipping_) {
      skipped_ += n;
    } else if (buf_.size() + n > ceiling_) {
      skipping_ = true;
      // With a ceiling of 10, 8 buffered bytes and 5 more give 13; exactly 10 would still be kept.
      skipped_ = buf_.size() + n;
      std::string().swap(buf_);
    } else {
      buf_.append(bytes.data(), n);
    }
    if (!nul) return;
    bytes.remove_prefix(n + 1);
    if (skipping_) {
      oversize(skipped_);
      skipping_ = false;
      skipped_ = 0;
      continue;
    }
    message(buf_);
    buf_.clear();
  }
}

}  // namespace app::shell::cdp
