#pragma once
// The Linux per-user lock: flock(2) on a lock file. The kernel drops the lock
// when its holder dies, so a killed process never leaves it stuck. Threads of
// one process first queue on an in-process mutex, then compete for the file.
#include <filesystem>
#include <memory>

#include "platform/named_lock.hpp"

namespace platform {

// $XDG_RUNTIME_DIR/vellum-credman-<uid>.lock, else /tmp/vellum-credman-<uid>.lock.
std::filesystem::path default_lock_file();

// The file is created 0600 on first use; a symbolic link, or a file that
// belongs to someone else, is refused.
std::shared_ptr<NamedLock> open_file_lock(std::filesystem::path file);

}  // namespace platform
