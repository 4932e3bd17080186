/*
 * Starts a new process of the program and then ends this one through the shell, or replaces this
 * process in place when the start fails. The argument and environment arrays only point into local
 * strings, so those strings must stay alive and unmoved until the spawn or exec call.
 */
#include "app/single/single.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/state.hpp"
#include "base/log.hpp"

extern char** environ;

namespace app::single {
namespace {

constexpr std::string_view kTarget = "Brindle::single";
// Everything above the standard three is closed in the new process.
constexpr int kFirstClosed = 3;

std::string error_text(int err) { return std::error_code(err, std::system_category()).message(); }

}  // namespace

void restart(shell::WebShell& shell, const std::vector<std::string>& args, std::filesystem::path program) {
  // From here on handle_client refuses hand-overs, so no second start leaves its link with a
  // process about to end. The mark is not taken back when the restart fails.
  set_leaving();
  int err = 0;
  if (program.empty()) {
    std::error_code ec;
    program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) err = ec.value();
  }

  std::vector<char*> argv;
  std::string arg0 = program.string();
  argv.push_back(arg0.data());
  // Copied because args is const while argv needs pointers to writable characters. No string may
  // be added after the pointers are taken.
  std::vector<std::string> own_args = args;
  for (auto& a : own_args) argv.push_back(a.data());
  argv.push_back(nullptr);

  if (err == 0) {
    const std::string prefix = std::string(kRestartedVariable) + "=";
    std::string marker = prefix + "1";
    std::vector<char*> envp;
    // An inherited marker is left out, so the new environment holds exactly one.
    for (char** e = environ; e && *e; ++e)
      if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) envp.push_back(*e);
    envp.push_back(marker.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, kFirstClosed);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, so err can go straight into
    // the log.
    err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err == 0) {
      // Not waited for: it outlives this process.
      shell.exit(0);
      return;
    }
  }

  base::log::warn(kTarget, "restart: the new process did not start, linux restart", {{"error", error_text(err)}});
  ::execv(program.c_str(), argv.data());
  // execv returns only when it fails, so reaching this line means both ways have failed.
  base::log::error(kTarget, "restart failed", {{"error", error_text(errno)}});
  shell.exit(1);
}

}  // namespace app::single
