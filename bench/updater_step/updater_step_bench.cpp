// The updater step's own work on a package of about 200 MiB (two program
// files of 100 MiB that hardly compress, and a few small ones): the package read, unpacked into the stage
// folder and swapped into the program folder, the replaced files kept
// aside; beside `unzip -q` of the same package into a scratch folder and an
// `mv` of each file into place. Waits (the old program's end, the watch of
// the new one) are not part of either. Both read the package from the page
// cache; the folders are put back outside the timing. The peak resident
// size of the process after our runs is reported against package + largest
// entry + 32 MiB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../bench_main.hpp"
#include "core/update/package.hpp"
#include "core/update/swap.hpp"

namespace {

namespace fs = std::filesystem;
namespace update = core::update;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kBigEntry = 100 * kMiB;
const std::vector<std::string> kFiles = {"brindle", "resources/app.dat", "resources/a.txt", "resources/b.txt",
                                         "licences.txt"};

struct Scene {
  fs::path root = fs::temp_directory_path() / ("brindle-updater-bench-" + std::to_string(::getpid()));
  fs::path package = root / "Brindle-0.2.0-linux-x64.zip";
  fs::path portable = root / "portable";
  fs::path stage = root / "stage";
  fs::path scratch = root / "scratch";
  std::uint64_t package_bytes = 0;

  Scene() {
    fs::create_directories(root);
    // Seven eighths of each block do not repeat: the package stays about 200 MiB.
    const std::string make =
        "import os, random, zipfile\n"
        "r = random.Random(7)\n"
        "def body(n):\n"
        "    out = bytearray()\n"
        "    while len(out) < n:\n"
        "        out += r.randbytes(57344) + (b'brindle program text ' * 391)[:8192]\n"
        "    return bytes(out[:n])\n"
        "with zipfile.ZipFile('" + package.string() + "', 'w', zipfile.ZIP_DEFLATED, compresslevel=6) as z:\n"
        "    i = zipfile.ZipInfo('Brindle/brindle'); i.external_attr = 0o755 << 16; i.compress_type = zipfile.ZIP_DEFLATED\n"
        "    z.writestr(i, body(" + std::to_string(kBigEntry) + "))\n"
        "    z.writestr('Brindle/resources/app.dat', body(" + std::to_string(kBigEntry) + "))\n"
        "    z.writestr('Brindle/resources/a.txt', b'a' * 4000)\n"
        "    z.writestr('Brindle/resources/b.txt', b'b' * 4000)\n"
        "    z.writestr('Brindle/licences.txt', b'licence text\\n' * 300)\n";
    const fs::path script = root / "make.py";
    std::ofstream(script) << make;
    if (std::system(("/usr/bin/python3 '" + script.string() + "'").c_str()) != 0)
      std::fprintf(stderr, "making the package failed\n");
    package_bytes = fs::file_size(package);
    reset();
    std::system("sync");
  }
  ~Scene() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The old version in place, nothing kept aside, empty stage and scratch.
  void reset() {
    std::error_code ec;
    fs::remove_all(portable, ec);
    fs::remove_all(stage, ec);
    fs::remove_all(scratch, ec);
    fs::create_directories(portable / "resources");
    fs::create_directories(portable / "data");
    fs::create_directories(stage);
    fs::create_directories(scratch);
    for (const auto& f : kFiles) std::ofstream(portable / f) << "old " << f << "\n";
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

std::vector<std::uint8_t> read_package(const fs::path& path) {
  std::vector<std::uint8_t> bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  bytes.resize(fs::file_size(path));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

void BM_UpdaterUnpackAndSwap(benchmark::State& state) {
  auto& s = scene();
  update::swap::RetryingMover mover;
  for (auto _ : state) {
    auto bytes = read_package(s.package);
    auto files = update::zip::unpack_package(bytes, s.stage);
    if (!files) {
      state.SkipWithError("unpack failed");
      return;
    }
    std::vector<std::uint8_t>().swap(bytes);
    if (auto swapped = update::swap::swap_in(s.portable, s.stage, *files, "0.1.3", "0.2.0", mover); !swapped) {
      state.SkipWithError("swap failed");
      return;
    }
    state.PauseTiming();
    if (!fs::exists(s.portable / "previous" / "brindle")) state.SkipWithError("nothing kept aside");
    s.reset();
    state.ResumeTiming();
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["peak_rss_MiB"] = peak_mib;
  state.counters["bound_MiB"] = static_cast<double>(s.package_bytes + kBigEntry) / kMiB + 32.0;
}

void BM_UnzipThenMv(benchmark::State& state) {
  auto& s = scene();
  std::string cmd = "unzip -q '" + s.package.string() + "' -d '" + s.scratch.string() + "'";
  for (const auto& f : kFiles)
    cmd += " && mv '" + (s.scratch / "Brindle" / f).string() + "' '" + (s.portable / f).string() + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("unzip or mv failed");
      return;
    }
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_UnzipThenMv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_UpdaterUnpackAndSwap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks<bench::WallRatioReporter>(
      argc, argv, "unzip -q + mv", std::vector<bench::WallPair>{{"BM_UpdaterUnpackAndSwap", "BM_UnzipThenMv"}});
}
