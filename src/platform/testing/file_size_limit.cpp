#include "platform/testing/file_size_limit.hpp"

#include <signal.h>

namespace platform::testing {

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  ::getrlimit(RLIMIT_FSIZE, &before_);
  // Without this the kernel ends the process instead of failing the write.
  handler_ = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit capped = before_;
  capped.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &capped);
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &before_);
  ::signal(SIGXFSZ, handler_);
}

}  // namespace platform::testing
