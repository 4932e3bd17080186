/*
 * Carries out one update attempt, with run of Step holding the whole sequence and the helpers
 * pairing a log line with a restart, a rollback or a recorded result. Until swap_in is called no
 * program file has been moved, so a failure up to that point leaves the old program ready to start
 * again. Success is recorded before the new version starts, and a crash or failed launch
 * afterwards overwrites that record. Time, processes and file moves go through UpdaterHost, which
 * LinuxHost implements with the platform calls.
 */
#include "core/update/updater.hpp"

#include "core/update/manifest.hpp"
#include "core/update/package.hpp"
#include "core/update/paths.hpp"
#include "core/update/product.hpp"
#include "core/update/records.hpp"
#include "core/update/schema.hpp"
#include "core/update/version.hpp"
#include "platform/process.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace core::update::updater {

namespace {

std::string marker_text(const std::optional<std::int64_t>& m) {
  return m ? fmt::format("Some({})", *m) : std::string("None");
}

// Reads to end of file; the size from fstat is only a hint for the reservation, so a file that
// grows or shrinks meanwhile is still read to its actual end. An empty file gives an empty vector.
std::expected<std::vector<std::uint8_t>, std::error_code> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat st {};
  std::vector<std::uint8_t> out;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      const std::error_code e(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

SwapReason refusal_reason(const StagedRefusal& r) {
  using K = StagedRefusal::Kind;
  using VK = manifest::VerifyError::Kind;
  switch (r.kind) {
    case K::NotStaged: return SwapReason::NotStaged;
    case K::Io: return SwapReason::Disk;
    case K::Refused: break;
  }
  if (r.refused.kind == VK::BadSignature) return SwapReason::BadSignature;
  if (r.refused.kind == VK::NotNewer) return SwapReason::Downgrade;
  return SwapReason::BadPackage;
}

// Keeps references to the arguments and the host, so both must outlive it; apply_update uses a
// temporary within one call.
class Step {
 public:
  Step(const UpdaterArgs& a, UpdaterHost& h)
      : args_(a), host_(h), paths_(UpdatePaths::in_updates_dir(a.updates_dir)), program_(a.portable_dir / kProgramFile) {}

  void log(std::string_view message) { append_log(paths_, host_.now_ms(), message); }

  // Notes are kept only when ok is true, so a failed attempt never carries the new version's
  // notes.
  UpdateResult make_result(bool ok, std::string to, bool rolled_back, std::optional<SwapReason> reason,
                           std::optional<UpdateNotes> notes = std::nullopt) {
    UpdateResult r;
    r.ok = ok;
    r.from = args_.old_version;
    r.to = std::move(to);
    r.rolled_back = rolled_back;
    if (reason) r.reason = std::string(to_string(*reason));
    r.at_ms = host_.now_ms();
    if (ok) r.notes = std::move(notes);
    return r;
  }

  UpdateResult finish(UpdateResult r) {
    (void)write_result(paths_, r);
    return r;
  }

  bool start_program(std::string_view message) {
    log(message);
    auto started = host_.spawn(program_, args_.portable_dir);
    if (!started) {
      log(fmt::format("could not start {}: {}", kProgramFile, started.error().message()));
      return false;
    }
    return true;  // left to run, unwatched
  }

  void restart_previous(std::string_view word) {
    start_program(fmt::format("starting the previous version again ({})", word));
  }

  // The program in the folder is started whether or not the rollback worked; rolled_back tells the
  // two apart. The result replaces the success that run wrote earlier.
  UpdateResult roll_back_and_restart(const std::string& to, SwapReason reason) {
    bool rolled_back = false;
    auto back = swap::roll_back(args_.portable_dir, to, host_.mover());
    if (back) {
      log(fmt::format("rolled back to {}", *back));
      rolled_back = true;
    } else {
      log(fmt::format("rollback failed: {}", to_string(back.error())));
    }
    clear_dir(paths_.stage);
    if (auto started = host_.spawn(program_, args_.portable_dir); !started)
      log(fmt::format("could not start {}: {}", kProgramFile, started.error().message()));
    return finish(make_result(false, to, rolled_back, reason));
  }

  // Chosen when the new version crashed after changing the schema marker, say from 310 to 320: the
  // old files would meet a database already migrated past them. No file is moved back and nothing
  // is started.
  UpdateResult keep_after_migration(const std::string& to, const std::optional<std::int64_t>& before,
                                    const std::optional<std::int64_t>& after) {
    log(fmt::format("the profile database moved from migration {} to {} while the new version ran: NOT rolling back "
                    "by itself; the previous version stays in previous/",
                    marker_text(before), marker_text(after)));
    clear_dir(paths_.stage);
    return finish(make_result(false, to, false, SwapReason::CrashedOnStart));
  }

  UpdateResult run(std::span<const VerifyingKey> keys) {
    log(fmt::format("update step from {} (waiting for pid {})", args_.old_version, args_.wait_pid));
    if (!host_.wait_for_exit(args_.wait_pid, kExitWait)) {
      // The old program may still be running, so this way out starts nothing. The target stays
      // empty because no manifest is verified yet.
      log("the app did not close in time: nothing was changed");
      return finish(make_result(false, "", false, SwapReason::AppDidNotExit));
    }
    // verify_staged needs the running version as numbers to refuse a package that is not newer;
    // 1.2 cannot be compared.
    const auto running = manifest::parse_version(args_.old_version);
    if (!running) {
      log("the running version is not major.minor.patch");
      restart_previous("bad version");
      return finish(make_result(false, "", false, SwapReason::BadPackage));
    }
    auto staged = verify_staged(paths_, keys, *running);
    if (!staged) {
      const auto word = to_string(refusal_reason(staged.error()));
      log(fmt::format("staged package refused: {}", word));
      restart_previous(word);
      return finish(make_result(false, "", false, refusal_reason(staged.error())));
    }
    // m refers into staged, which therefore has to live until the notes are read below.
    const auto& m = staged->manifest.manifest;
    const std::string to = manifest::to_string(staged->manifest.version);
    log(fmt::format("staged package {} verified", to));

    // From here on the package is used from memory: check_package and unpack_package see the same
    // bytes, whatever happens to the file later.
    auto bytes = read_whole(staged->package_path);
    if (!bytes) {
      log(fmt::format("reading the package: {}", bytes.error().message()));
      restart_previous("read failed");
      return finish(make_result(false, to, false, SwapReason::Disk));
    }
    // The file may have been replaced since it was hashed.
    if (auto same = manifest::check_package(m, *bytes); !same) {
      log(fmt::format("the package changed while it was being read: {}", manifest::to_string(same.error())));
      restart_previous("package changed");
      return finish(make_result(false, to, false, SwapReason::BadPackage));
    }

    clear_dir(paths_.stage);
    std::error_code made;
    fs::create_directories(paths_.stage, made);  // the unpacking reports a failure to make it
    auto unpacked = zip::unpack_package(*bytes, paths_.stage);
    if (!unpacked) {
      log(fmt::format("unpacking: {}", to_string(unpacked.error())));
      clear_dir(paths_.stage);
      restart_previous("unpack failed");
      return finish(make_result(false, to, false, unpacked.error().reason()));
    }
    log(fmt::format("unpacked {} files", unpacked->size()));
    // Swapping with an empty vector frees the package's memory now; clear would keep the capacity
    // through the swap and the watch.
    std::vector<std::uint8_t>().swap(*bytes);

    auto swapped = swap::swap_in(args_.portable_dir, paths_.stage, *unpacked, args_.old_version, to, host_.mover());
    if (!swapped) {
      clear_dir(paths_.stage);
      const auto& e = swapped.error();
      // Incomplete means the undo failed too, so the program file may even be absent. For other
      // kinds the old files are back, which is why the result below has rolled_back true although
      // roll_back never ran.
      if (e.kind == InstallError::Kind::Incomplete) {
        log(fmt::format("swap failed and could not be undone completely: {}", to_string(e)));
        start_program(fmt::format("starting the {} that is in the folder (swap incomplete)", kProgramFile));
        return finish(make_result(false, to, false, SwapReason::SwapIncomplete));
      }
      log(fmt::format("swap failed, nothing changed: {}", to_string(e)));
      restart_previous("swap failed");
      return finish(make_result(false, to, true, e.reason()));
    }
    log("program files swapped; the previous version is in previous/");
    // Must be read before the spawn, since the new version can migrate the database as soon as it
    // runs.
    const auto marker_before = read_schema_marker(paths_);
    // Written ahead of the start, so result.json already reports success while the new version
    // comes up; the failure paths below replace it.
    const auto success = make_result(true, to, false, std::nullopt, m.notes);
    (void)write_result(paths_, success);

    auto app = host_.spawn(program_, args_.portable_dir);
    if (!app) {
      log(fmt::format("the new version would not start: {}", app.error().message()));
      return roll_back_and_restart(to, SwapReason::LaunchFailed);
    }
    // No code means the program was still running after the watch. A code of 0 or 1 is below
    // 0xC0000000 and not 101, so an early ordinary exit also counts as success.
    const auto code = (*app)->wait_exit(kWatch);
    if (code && (*code >= kCrashCodes || *code == kPanicCode)) {
      log(fmt::format("the new version crashed at start (code 0x{:08x})", *code));
      const auto marker_after = read_schema_marker(paths_);
      // None to 310 differs and counts as a migration; a marker that is absent afterwards does
      // not, and the rollback goes ahead.
      if (marker_after && marker_before != marker_after) return keep_after_migration(to, marker_before, marker_after);
      return roll_back_and_restart(to, SwapReason::CrashedOnStart);
    }
    // Only success empties staged; the failure paths leave the package in place.
    clear_dir(paths_.staged);
    clear_dir(paths_.stage);
    log("the new version is running");
    return success;
  }

 private:
  const UpdaterArgs& args_;
  UpdaterHost& host_;
  UpdatePaths paths_;
  fs::path program_;
};


class LinuxApp final : public LaunchedApp {
 public:
  explicit LinuxApp(platform::Child c) : child_(c) {}
  std::optional<std::uint32_t> wait_exit(std::chrono::milliseconds d) override { return child_.wait_exit(d); }

 private:
  platform::Child child_;
};

class LinuxHost final : public UpdaterHost {
 public:
  explicit LinuxHost(fs::path program) : program_(std::move(program)) {}
  bool wait_for_exit(std::uint32_t pid, std::chrono::milliseconds d) override {
    return platform::wait_for_exit(static_cast<pid_t>(pid), d, program_);
  }
  std::expected<std::unique_ptr<LaunchedApp>, std::error_code> spawn(const fs::path& program,
                                                                      const fs::path& working_dir) override {
    auto child = platform::spawn_detached({program, {}, working_dir});
    if (!child) return std::unexpected(child.error());
    return std::make_unique<LinuxApp>(*child);
  }
  std::int64_t now_ms() override {
    const auto t = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
    // A clock set before 1970 gives a negative count, which is reported as 0.
    return ms < 0 ? 0 : ms;
  }
  swap::FileMover& mover() override { return mover_; }

 private:
  fs::path program_;
  swap::RetryingMover mover_;
};

}  // namespace

UpdateResult apply_update(const UpdaterArgs& args, std::span<const VerifyingKey> keys, UpdaterHost& host) {
  return Step(args, host).run(keys);
}

std::unique_ptr<UpdaterHost> linux_host(fs::path program) { return std::make_unique<LinuxHost>(std::move(program)); }

}  // namespace core::update::updater
