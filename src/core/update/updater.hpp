#pragma once
// The updater step: the process that installs a staged update once the
// application that handed over has ended. It checks the staged pair again,
// unpacks the package, swaps the program files, starts the new version and
// watches it for 10 s, rolling back when it crashes or does not start.
// Every way through ends with one result in result.json, and lines in
// update.log on the way. One thread; the system only through UpdaterHost.
#include "core/update/keys.hpp"
#include "core/update/state.hpp"
#include "core/update/swap.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace core::update::updater {

namespace fs = std::filesystem;

struct UpdaterArgs {
  fs::path portable_dir;  // absolute: the program folder
  fs::path updates_dir;   // absolute: the data folder's updates folder
  std::string old_version;
  std::uint32_t wait_pid = 0;
};

// A started program.
class LaunchedApp {
 public:
  virtual ~LaunchedApp() = default;
  // Its exit code when it ended within `d`; a death by signal N reads as
  // 0xC0000000 + N, so that it counts as a crash.
  virtual std::optional<std::uint32_t> wait_exit(std::chrono::milliseconds d) = 0;
};

class UpdaterHost {
 public:
  virtual ~UpdaterHost() = default;
  // Did the process end, and is the program file free to be replaced?
  virtual bool wait_for_exit(std::uint32_t pid, std::chrono::milliseconds d) = 0;
  virtual std::expected<std::unique_ptr<LaunchedApp>, std::error_code> spawn(const fs::path& program,
                                                                              const fs::path& working_dir) = 0;
  virtual std::int64_t now_ms() = 0;
  virtual swap::FileMover& mover() = 0;
};

// How long the old application may take to end.
inline constexpr std::chrono::seconds kExitWait{90};
// How long the new version is watched for a crash.
inline constexpr std::chrono::seconds kWatch{10};
// Exit codes that count as a crash: the system's crash codes (a signal here) and a panic's.
inline constexpr std::uint32_t kCrashCodes = 0xC0000000;
inline constexpr std::uint32_t kPanicCode = 101;

UpdateResult apply_update(const UpdaterArgs& args, std::span<const VerifyingKey> keys, UpdaterHost& host);

// The real host: /proc-free waits on a pidfd, posix_spawn starts, the
// retrying mover. `program` is the program file in the portable folder.
std::unique_ptr<UpdaterHost> linux_host(fs::path program);

}  // namespace core::update::updater
