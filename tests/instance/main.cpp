// brindle-test-instance --config FILE [--control]
//
// Starts the test instance from a JSON configuration file, prints one JSON
// line ({"origin","pin","instance_id","name","port","ca"}) on standard output
// once it accepts connections, and runs until SIGTERM or SIGINT. With
// --control it then answers commands read from standard input, one line
// each (instance/control.hpp), and stops at the input's end.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "instance/control.hpp"
#include "instance/instance.hpp"

namespace {

int usage() {
  std::cerr << "usage: brindle-test-instance --config FILE [--control]\n";
  return 2;
}

bool write_file(const std::filesystem::path& path, const std::string& text) {
  const auto tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || std::string(argv[1]) != "--config") return usage();
  const bool control = argc == 4;
  if (control && std::string(argv[3]) != "--control") return usage();
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::cerr << "brindle-test-instance: cannot read " << argv[2] << "\n";
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto config = instance::parse_config(text.str());
  if (!config) {
    std::cerr << "brindle-test-instance: " << config.error() << "\n";
    return 2;
  }
  const auto cert_dir = config->cert_dir;

  // Block the stop signals before any thread starts, so that only the
  // sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto started = instance::TestInstance::start(std::move(*config));
  if (!started) {
    std::cerr << "brindle-test-instance: " << started.error() << "\n";
    return 1;
  }
  auto& inst = **started;

  std::optional<std::string> ca_file;
  if (cert_dir) {
    const std::filesystem::path dir(*cert_dir);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    bool ok = write_file(dir / "leaf.pem", inst.certs().leaf_pem);
    if (!inst.certs().ca_pem.empty()) {
      ok = ok && write_file(dir / "ca.pem", inst.certs().ca_pem);
      ca_file = (dir / "ca.pem").string();
    }
    if (!ok) {
      std::cerr << "brindle-test-instance: cannot write the certificates to " << *cert_dir << "\n";
      return 1;
    }
  }

  std::cout << inst.ready_line(ca_file) << std::endl;
  std::thread commands;
  if (control) {
    commands = std::thread([&inst] {
      std::string line;
      while (std::getline(std::cin, line)) std::cout << instance::run_control(inst, line) << std::endl;
      // The driver is gone: stop as if told to.
      ::kill(::getpid(), SIGTERM);
    });
  }
  int sig = 0;
  sigwait(&stop, &sig);
  inst.stop();
  if (commands.joinable()) {
    // The reader may still wait on an input that never ends: leave without
    // unwinding under it.
    std::cout.flush();
    std::_Exit(0);
  }
  return 0;
}
