// A second start's hand-over, from its exec to its exit 0, beside the same
// program's `--version` (its start-up floor: the process, the dynamic
// linking, the prelude). Target: at most 1.5 times the floor. Also the
// running side's cost per connection, measured by a client in this process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/context/permissions.hpp"
#include "app/single/single.hpp"
#include "app/state.hpp"
#include "app/testing/fake_web_shell.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "../bench_main.hpp"

// One Running object, built on first use and shared by all three benchmarks, claims the data
// folder and serves its socket on a two-thread runtime in this process. Two benchmarks spawn the
// linked program as a child and wait for its exit code; the third connects to the same socket from
// here. The claim and the server have to be in place before the first hand-over is timed. When the
// runs are over, the reporter divides the hand-over figure by the floor.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The running program, in this process, with the program's data folder.
struct Running {
  fs::path root;
  fs::path exe;
  std::vector<std::string> env;
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  std::unique_ptr<app::testing::FakeWebShell> shell;
  // Declared after state and shell, so it is destroyed before them: the detached server coroutine
  // holds a reference to the shell.
  base::Runtime rt{2};

  Running() {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/bench-single-XXXXXX";
    root = ::mkdtemp(pattern);
    fs::create_directories(root / "run");
    fs::create_directories(root / "app");
    fs::create_directories(root / "tmp");
    exe = root / "app" / "brindle";
    // The link puts the program beside the data folder claimed below without copying it. Hard
    // links cannot cross file systems, so BRINDLE_PROGRAM must be on the one that holds /tmp, or
    // this throws.
    fs::create_hard_link(BRINDLE_PROGRAM, exe);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    // Copied after the setenv above, so that children get the same XDG_RUNTIME_DIR as this
    // process. The inherited TMPDIR is dropped to leave a single entry once the new one is added.
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("TMPDIR=", 0) != 0 && std::string_view(*e).rfind("DISPLAY=", 0) != 0)
        env.emplace_back(*e);
    // The program refuses to run from a temporary folder.
    env.push_back("TMPDIR=" + (root / "tmp").string());

    shell = std::make_unique<app::testing::FakeWebShell>(app::context::CommandTable(),
                                                         [](app::shell::IpcCall&) { return false; });
    state->executor = rt.executor();
    auto outcome = app::single::claim_or_hand_over({}, root / "app" / "data", false);
    auto* owner = std::get_if<app::single::Owner>(&outcome);
    if (!owner) {
      std::fprintf(stderr, "the claim failed\n");
      std::exit(1);
    }
    // Derived from the same folder as the claim, so BM_ServerConnection reaches the server started
    // below.
    socket_path = app::single::pipe_name(root / "app" / "data");
    boost::asio::co_spawn(rt.executor(), app::single::pipe_server(owner->server, *shell, state),
                          boost::asio::detached);
  }
  ~Running() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ec);
  }

  // Runs the program with these arguments; its exit code.
  int program(std::vector<std::string> args) const {
    // The pointers refer into exe, args and env, which all outlive the spawn; both arrays must end
    // with a null pointer.
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // -1 means not started or, below, ended by a signal. Exit codes run from 0 to 255, so it
    // cannot be mistaken for one.
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string socket_path;
};

Running& running() {
  // The set-up runs in the first caller, ahead of its timing loop, so it is in no figure.
  static Running r;
  return r;
}

void BM_HandOver(benchmark::State& state) {
  auto& r = running();
  for (auto _ : state)
    if (r.program({"brindle://invite/abc"}) != 0) state.SkipWithError("the hand-over did not end with 0");
}
// Real time, since the work happens in a child whose CPU time is not counted as this process's.
BENCHMARK(BM_HandOver)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VersionFloor(benchmark::State& state) {
  auto& r = running();
  for (auto _ : state)
    if (r.program({"--version"}) != 0) state.SkipWithError("--version did not end with 0");
}
BENCHMARK(BM_VersionFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

// One connection as the program makes it, answered by the running side.
void BM_ServerConnection(benchmark::State& state) {
  auto& r = running();
  const std::string line = *app::single::hello_line("brindle://invite/abc");
  for (auto _ : state) {
    auto stream = platform::local_channel().connect(r.socket_path);
    if (!stream) {
      state.SkipWithError("connect failed");
      break;
    }
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // benchmark. A partial send counts as a failure too.
    if (::send(stream->get(), line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size()) ||
        !app::single::read_reply(std::move(*stream))) {
      state.SkipWithError("not acknowledged");
      break;
    }
  }
}
BENCHMARK(BM_ServerConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);

class Reporter : public bench::FigureReporter {
 public:
  using FigureReporter::FigureReporter;
  void Finalize() override {
    ConsoleReporter::Finalize();
    const Figure* ours = figure("BM_HandOver");
    const Figure* floor = figure("BM_VersionFloor");
    // Either figure can be absent, for instance when a filter left its benchmark out. As an
    // example, 6 ms over a floor of 4 ms gives 1.50, which still counts as met.
    if (ours && floor) {
      const double ratio = ours->real_ns / floor->real_ns;
      std::printf("hand-over %.2f ms, --version %.2f ms: ratio %.2f (target 1.5: %s)\n", ours->real_ns / 1e6,
                  floor->real_ns / 1e6, ratio, ratio <= 1.5 ? "met" : "missed");
    }
    if (const Figure* server = figure("BM_ServerConnection"))
      std::printf("the running side, per connection (connect, line, answer): %.1f us\n", server->real_ns / 1e3);
  }
};

}  // namespace

int main(int argc, char** argv) {
  base::log::set_level(base::log::Level::error);  // a line per hand-over would be timed too
  return bench::run_benchmarks<Reporter>(argc, argv);
}
