#pragma once
// Caps the size of the files this process writes for one test, so that a
// write fails half-way (EFBIG) the way a full disk would, even for root.
#include <sys/resource.h>

namespace platform::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit before_ {};
  void (*handler_)(int) = nullptr;
};

}  // namespace platform::testing
