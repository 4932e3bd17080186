// Decompression of each embedded page file through AssetTable::get, as a
// request pays it (bytes are the file's), and the library's one-shot
// decompression of the same stream into a buffer of the file's size (the
// floor: no working buffer, no growing output). bench/assets/compare.py
// runs this beside the brotli tool on the same streams.
//
//   bench_assets [--dump <folder>]   writes each stream as <folder>/<n>.br first
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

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
    const auto stored = e.stored;
    const std::size_t size = table.get(key) ? table.get(key)->size() : 0;
    benchmark::RegisterBenchmark(("oneshot" + key).c_str(), [stored, size](benchmark::State& state) {
      std::string out(size, '\0');
      for (auto _ : state) {
        std::size_t n = out.size();
        BrotliDecoderDecompress(stored.size(), stored.data(), &n, reinterpret_cast<std::uint8_t*>(out.data()));
        benchmark::DoNotOptimize(out.data());
      }
      state.SetBytesProcessed(static_cast<std::int64_t>(size * state.iterations()));
    });
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
