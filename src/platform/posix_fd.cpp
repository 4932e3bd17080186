/*
 * Puts errno values into words and repeats raw reads and writes until the full count has moved,
 * the file ends or an error other than EINTR comes.
 */
#include "platform/posix_fd.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace platform::posix {

std::string errno_text(std::string_view what, int err) {
  return fmt::format("{}: {} (errno {})", what, std::system_category().message(err), err);
}

int write_all(int fd, const void* data, std::size_t n) noexcept {
  auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // After 3 of 10 bytes the next round writes the remaining 7.
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

long read_up_to(int fd, void* data, std::size_t n) noexcept {
  auto* p = static_cast<unsigned char*>(data);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Bytes already read are not reported: an error after 5 good bytes gives -errno, not 5.
      return -errno;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<long>(got);
}

}  // namespace platform::posix
