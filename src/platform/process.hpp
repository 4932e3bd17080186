#pragma once
// Starting a program apart from this one, and waiting on processes: what
// the update hand-over and the updater step need of the system.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace platform {

// A started child of this process.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid() const noexcept { return pid_; }
  // Asks every 100 ms until `d` has passed. The exit code, or for a death by
  // signal N 0xC0000000 + N (what the crash rule reads as a crash); none
  // while it runs, or when it cannot be asked.
  std::optional<std::uint32_t> wait_exit(std::chrono::milliseconds d);

 private:
  pid_t pid_;
};

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program's own name
  std::filesystem::path working_dir;
};

// One start; `own_session` puts the child in a session of its own, apart
// from this one's terminal and signals.
using Spawner = std::function<std::expected<pid_t, std::error_code>(const SpawnRequest&, bool own_session)>;

// posix_spawn with an argument vector (no shell): standard streams on
// /dev/null, every descriptor above 2 closed in the child (no lock file or
// socket of this process outlives it), the working folder set.
std::expected<pid_t, std::error_code> posix_spawner(const SpawnRequest& request, bool own_session);

// Starts the program detached in its own session; when that start fails,
// once more without the session of its own, and that failure is returned.
std::expected<Child, std::error_code> spawn_detached(const SpawnRequest& request, const Spawner& spawner = posix_spawner);

// Whether the process `pid` ended within `d` (no such process counts as
// ended) and then `program` became free to replace: opened for writing,
// never truncated, every 200 ms, for at most 20 s of what is left (ETXTBSY:
// still running). Past those 20 s after an end the answer is yes anyway.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds d, const std::filesystem::path& program);

}  // namespace platform
