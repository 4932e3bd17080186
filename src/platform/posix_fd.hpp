#pragma once
// Small POSIX helpers shared by the Linux implementations.
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace platform::posix {

// Owns a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Hands the descriptor over to the caller.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes and reports the result, for writers that must know.
  int close() noexcept {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_ = -1;
};

// "<what>: <system text> (errno <n>)"
std::string errno_text(std::string_view what, int err);

// Writes everything, retrying short writes and EINTR; 0 or an errno.
int write_all(int fd, const void* data, std::size_t n) noexcept;
// Reads up to n bytes, stopping early only at end of file; the count or -errno.
long read_up_to(int fd, void* data, std::size_t n) noexcept;

}  // namespace platform::posix
