// brindle-test-instance --config FILE
//
// Starts the test instance from a JSON configuration file, prints one JSON
// line ({"origin","pin","instance_id","name","port","ca"}) on standard output
// once it accepts connections, and runs until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "instance/instance.hpp"

namespace {

int usage() {
  std::cerr << "usage: brindle-test-instance --config FILE\n";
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
  if (argc != 3 || std::string(argv[1]) != "--config") return usage();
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
  int sig = 0;
  sigwait(&stop, &sig);
  inst.stop();
  return 0;
}
