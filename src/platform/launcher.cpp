#include "platform/launcher.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <thread>

extern "C" char** environ;

namespace platform {

namespace {

std::string failed(const std::filesystem::path& program, std::string_view status) {
  return fmt::format("{} failed ({})", program.filename().string(), status);
}

// Waits for the child on a thread of its own, which stays to reap it when
// the caller stops waiting first.
std::future<int> reap(pid_t pid) {
  auto done = std::make_shared<std::promise<int>>();
  auto status = done->get_future();
  std::thread([pid, done] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    done->set_value(st);
  }).detach();
  return status;
}

}  // namespace

std::expected<void, std::string> spawn_and_wait(const std::filesystem::path& program,
                                                const std::vector<std::string>& args, std::chrono::milliseconds wait) {
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors opened without close-on-exec (by a library) stay here too.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own, so that the browser it starts outlives a terminal's
  // signals to this program; the runtime threads' blocked signals are not
  // the child's business.
  sigset_t none, all_default;
  sigemptyset(&none);
  sigemptyset(&all_default);
  sigaddset(&all_default, SIGPIPE);
  sigaddset(&all_default, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all_default);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, owned.front().c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(failed(program, std::to_string(rc)));

  auto status = reap(pid);
  if (status.wait_for(wait) != std::future_status::ready) return {};
  const int st = status.get();
  if (WIFEXITED(st)) {
    if (WEXITSTATUS(st) == 0) return {};
    return std::unexpected(failed(program, std::to_string(WEXITSTATUS(st))));
  }
  if (WIFSIGNALED(st)) return std::unexpected(failed(program, fmt::format("signal {}", WTERMSIG(st))));
  return std::unexpected(failed(program, std::to_string(st)));
}

std::expected<void, std::string> XdgLauncher::open_url(std::string_view url) {
  return spawn_and_wait(programs_.opener, {std::string(url)});
}

std::expected<void, std::string> XdgLauncher::open_settings(SettingsPage page) {
  // Only GNOME's settings have a page per device; elsewhere there is no
  // page to open, which the caller reports as a failed launch.
  if (::access(programs_.control_center.c_str(), X_OK) != 0)
    return std::unexpected(failed(programs_.control_center, std::to_string(errno)));
  return spawn_and_wait(programs_.control_center, {page == SettingsPage::camera ? "camera" : "microphone"});
}

}  // namespace platform
