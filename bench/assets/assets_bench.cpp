// Decompression of each embedded page file through AssetTable::get, as a
// request pays it (bytes are the file's). bench/assets/compare.py runs this
// beside the brotli tool on the same streams.
//
//   bench_assets [--dump <folder>]   writes each stream as <folder>/<n>.br first
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/context/assets.hpp"

int main(int argc, char** argv) {
  using app::context::AssetTable;
  static AssetTable table(app::context::embedded_asset_data());
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--dump") != 0) continue;
    std::filesystem::create_directories(argv[i + 1]);
    std::ofstream index(std::filesystem::path(argv[i + 1]) / "index.txt");
    int n = 0;
    for (const auto& e : table.entries()) {
      auto p = std::filesystem::path(argv[i + 1]) / (std::to_string(n++) + ".br");
      std::ofstream(p, std::ios::binary)
          .write(reinterpret_cast<const char*>(e.stored.data()), static_cast<std::streamsize>(e.stored.size()));
      index << p.string() << '\t' << e.key << '\n';
    }
    return 0;
  }
  for (const auto& e : table.entries()) {
    const std::string key(e.key);
    benchmark::RegisterBenchmark(("get" + key).c_str(), [key](benchmark::State& state) {
      std::size_t bytes = 0;
      for (auto _ : state) {
        auto file = table.get(key);
        bytes += file ? file->size() : 0;
        benchmark::DoNotOptimize(file);
      }
      state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    });
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
