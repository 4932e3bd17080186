// The check and copy of an older install's data folder (10,000 small files
// and one 1 GiB file under `media`) into a staging folder, every byte on
// the disk at the end; beside `cp -a` of the same folder followed by `sync`.
// Both read the same source from the page cache; each copy is removed
// outside the timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../bench_main.hpp"
#include "core/profile/folders.hpp"
#include "core/profile/import/files.hpp"
#include "core/profile/import/stage.hpp"
#include "keystore/testing/memory_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace imp = core::profile::import;

// One Source, built by whichever benchmark runs first, lays out the old install, an empty new data
// folder and the key store entries. Both benchmark functions then work from that tree and write
// their copies through the same new folder, each clearing its own copy before the next iteration.
// main pairs the two by name for the reporter, so renaming either function means changing the pair
// as well.
constexpr int kSmallFiles = 10'000;
constexpr std::size_t kBigFile = std::size_t{1} << 30;

struct Source {
  // The process id keeps runs at the same time in separate trees. The paths below build on this
  // one, so the order of the members matters.
  fs::path root = fs::temp_directory_path() / ("brindle-import-bench-" + std::to_string(::getpid()));
  fs::path old = root / "old";
  fs::path data = old / "data";
  fs::path here = root / "new" / "data";
  keystore::testing::MemoryStore store;

  Source() {
    fs::create_directories(data / "media");
    fs::create_directories(here);
    std::ofstream(data / "profile_id") << "p-old";
    const std::string db = (data / "profile.db").string();
    if (std::system(("sqlite3 '" + db + "' 'CREATE TABLE meta (key TEXT PRIMARY KEY, value BLOB NOT NULL);'").c_str()) != 0)
      std::fprintf(stderr, "sqlite3 failed\n");
    std::string bytes(4096, 'x');
    for (int i = 0; i < kSmallFiles; ++i) {
      const fs::path dir = data / "media" / "avatars" / std::to_string(i / 100);
      if (i % 100 == 0) fs::create_directories(dir);
      // Sizes run from 512 to 4,011 bytes, within the 4,096-byte buffer: i = 100 gives 3700 % 3500
      // = 200, so 712 bytes.
      std::ofstream(dir / (std::to_string(i) + ".png"), std::ios::binary).write(bytes.data(), 512 + (i * 37) % 3500);
    }
    fs::create_directories(data / "media" / "attachments");
    std::ofstream big(data / "media" / "attachments" / "big.bin", std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131);
    for (std::size_t done = 0; done < kBigFile; done += chunk.size()) big.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // Closed by hand so that the last buffered bytes reach the kernel before the sync below; the
    // destructor would run only after it.
    big.close();
    std::vector<std::uint8_t> key(32, 7);
    store.put(core::profile::keystore_name("p-old", "storage-key"), key);
    store.put(core::profile::keystore_name("p-old", "generation"), std::string(R"({"gen":1})"));
    // Writes the source out now, or the first timed sync would pay for it.
    std::system("sync");
  }
  ~Source() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Source& source() {
  static Source s;
  return s;
}

void BM_ImportCheckAndCopy(benchmark::State& state) {
  auto& s = source();
  for (auto _ : state) {
    auto check = imp::check_old_folder(s.old, s.here, s.store);
    if (!check) {
      state.SkipWithError(imp::to_string(check.error()).c_str());
      return;
    }
    auto staging = imp::copy_folder(*check, s.here);
    if (!staging) {
      state.SkipWithError(imp::to_string(staging.error()).c_str());
      return;
    }
    state.PauseTiming();
    state.counters["files"] = static_cast<double>(check->inventory.files.size());
    imp::remove_tree(*staging);
    // Flushes the removal's own writes, which would otherwise fall into the next iteration's time.
    std::system("sync");
    state.ResumeTiming();
  }
}

void BM_CpAThenSync(benchmark::State& state) {
  auto& s = source();
  const fs::path dst = s.here / "cp-copy";
  const std::string cmd = "cp -a '" + s.data.string() + "' '" + dst.string() + "' && sync";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("cp -a failed");
      return;
    }
    state.PauseTiming();
    // The target must be gone before the next round: cp -a into an existing folder would put the
    // copy inside it as cp-copy/data.
    fs::remove_all(dst);
    std::system("sync");
    state.ResumeTiming();
  }
}

// Wall time is needed because cp and sync run in child processes, whose CPU time is not this
// thread's.
BENCHMARK(BM_CpAThenSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ImportCheckAndCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks<bench::WallRatioReporter>(
      argc, argv, "cp -a + sync", std::vector<bench::WallPair>{{"BM_ImportCheckAndCopy", "BM_CpAThenSync"}});
}
