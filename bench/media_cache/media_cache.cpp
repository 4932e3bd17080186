// The media cache beside the plain tools on the same data:
// - a memory hit at 1,000 and 10,000 keys beside an unordered_map + list LRU
//   under a mutex (the lookup, the move to the back, the shared bytes out);
// - a disk miss per MiB beside read(2) of the file and crypto_hash_sha256;
// - trim of 100,000 files beside find(1) listing them (names only, and with
//   the size and time that trimming reads).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "../bench_main.hpp"
#include "core/media/cache.hpp"
#include "core/media/rules.hpp"

namespace {

namespace fs = std::filesystem;
using namespace core::media;
using Bytes8 = std::vector<std::uint8_t>;

// The directory is made once, on the first call, and its name carries the process id, so two runs
// at the same time keep apart. Everything written by the benchmarks goes below it, which lets main
// remove it in one step.
fs::path scratch() {
  static const fs::path p = [] {
    auto d = fs::temp_directory_path() / ("bench_media_cache." + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return p;
}

// Same size and seed give the same bytes, so a blob can be made again instead of kept. The first 8
// bytes are overwritten with the PNG signature, so n must be at least 8; the rest stays noise.
Bytes8 blob_bytes(std::size_t n, std::uint32_t seed) {
  Bytes8 b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  std::memcpy(b.data(), "\x89PNG\r\n\x1A\n", 8);
  return b;
}

// ---- memory hits

struct Keys {
  std::vector<std::string> shas;
  std::vector<std::size_t> order;  // a random walk over them
};

// Key i is the hash of blob_bytes(1024, i), and the benchmarks that fill a store must build blob i
// from the same seed. The walk has a fixed seed too, so for a given n both sides look up the same
// keys in the same order.
Keys make_keys(std::size_t n) {
  Keys k;
  for (std::size_t i = 0; i < n; ++i) k.shas.push_back(sha256_hex(blob_bytes(1024, static_cast<std::uint32_t>(i))));
  std::mt19937 rng(7);
  // 1 << 16 is 65,536 entries, which is what the mask 0xFFFF in the lookup loops relies on.
  for (int i = 0; i < 1 << 16; ++i) k.order.push_back(rng() % n);
  return k;
}

// The fill comes before the timed loop. At 10,000 keys the blobs come to about 9.8 MiB, far below
// the memory budget of 64 MiB. Each n has its own directory, so the two sizes do not share files.
void BM_CacheHit(benchmark::State& s, std::size_t n) {
  const Keys keys = make_keys(n);
  auto cache = MediaCache::open(scratch() / ("hit" + std::to_string(n)));
  for (std::size_t i = 0; i < n; ++i)
    (void)cache->put(MediaKind::Avatar, keys.shas[i], MediaBlob::of("image/png", blob_bytes(1024, static_cast<std::uint32_t>(i))));
  std::size_t at = 0;
  for (auto _ : s) {
    // The mask wraps the index: lookup 65,535 uses the last entry of the walk and lookup 65,536
    // starts again at entry 0, with no division in the timed path.
    auto b = cache->get(MediaKind::Avatar, keys.shas[keys.order[at++ & 0xFFFF]]);
    benchmark::DoNotOptimize(b);
  }
}

// The yardstick: the textbook LRU.
class PlainLru {
 public:
  // The key is copied into the list before it is moved into the map; the other order would push a
  // moved-from string. Nothing is evicted, and each key is expected once.
  void put(std::string key, MediaBlob blob) {
    std::lock_guard lock(mu_);
    order_.push_back(key);
    map_.emplace(std::move(key), Entry{std::move(blob), std::prev(order_.end())});
  }
  std::optional<MediaBlob> get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    // splice relinks the node at the back without allocating, and iterators to it stay valid, so
    // the stored place needs no update.
    order_.splice(order_.end(), order_, it->second.place);
    return it->second.blob;
  }

 private:
  struct Entry {
    MediaBlob blob;
    // The entry's node in order_. It can be kept because list iterators survive pushes and splices
    // elsewhere in the list.
    std::list<std::string>::iterator place;
  };
  std::mutex mu_;
  // Least recently used at the front, most recently used at the back; guarded by mu_ together with
  // map_.
  std::list<std::string> order_;
  std::unordered_map<std::string, Entry> map_;
};

void BM_PlainLruHit(benchmark::State& s, std::size_t n) {
  const Keys keys = make_keys(n);
  PlainLru lru;
  std::vector<std::string> full;
  for (std::size_t i = 0; i < n; ++i) {
    full.push_back("avatar/" + keys.shas[i]);
    lru.put(full.back(), MediaBlob::of("image/png", blob_bytes(1024, static_cast<std::uint32_t>(i))));
  }
  std::size_t at = 0;
  for (auto _ : s) {
    // The key is built per lookup, as a caller holding the kind and the name would.
    const std::string key = "avatar/" + keys.shas[keys.order[at++ & 0xFFFF]];
    auto b = lru.get(key);
    benchmark::DoNotOptimize(b);
  }
}

// The second argument becomes the suffix of the name, as in BM_CacheHit/1000, and the reporter
// finds its pairs by these names.
BENCHMARK_CAPTURE(BM_CacheHit, 1000, 1000);
BENCHMARK_CAPTURE(BM_CacheHit, 10000, 10000);
BENCHMARK_CAPTURE(BM_PlainLruHit, 1000, 1000);
BENCHMARK_CAPTURE(BM_PlainLruHit, 10000, 10000);

// ---- disk misses: a blob over the memory tier's size is read from its file every time

constexpr std::size_t kMissBytes = kMemoryBudget + 1024 * 1024;  // 65 MiB

// The blob is stored through a cache of its own, which ends with the constructor. The path repeats
// the cache's layout, kind then hash, so that the plain read opens the very file the cache serves.
struct MissFile {
  std::string sha;
  fs::path root, path;
  MissFile() : root(scratch() / "miss") {
    auto b = blob_bytes(kMissBytes, 99);
    // The hash has to be taken here, because the bytes are moved into the blob below.
    sha = sha256_hex(b);
    auto cache = MediaCache::open(root);
    (void)cache->put(MediaKind::Attachment, sha, MediaBlob::of("image/png", std::move(b)));
    path = root / "attachment" / sha;
  }
};
const MissFile& miss_file() {
  static const MissFile f;
  return f;
}

void BM_CacheDiskMiss(benchmark::State& s) {
  const auto& f = miss_file();
  auto cache = MediaCache::open(f.root);
  for (auto _ : s) {
    auto b = cache->get(MediaKind::Attachment, f.sha);
    if (!b) s.SkipWithError("miss not served");
    benchmark::DoNotOptimize(b);
  }
  s.counters["MiB"] = static_cast<double>(kMissBytes) / (1024 * 1024);
}

void BM_ReadAndSha256(benchmark::State& s) {
  const auto& f = miss_file();
  for (auto _ : s) {
    const int fd = ::open(f.path.c_str(), O_RDONLY);
    // The buffer is allocated and zeroed anew in each iteration, so that cost is part of the
    // measured time.
    Bytes8 buf(kMissBytes);
    std::size_t got = 0;
    // read may return fewer bytes than asked for, so it repeats until the buffer is full, or stops
    // at end of file or an error.
    while (got < buf.size()) {
      const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, buf.data(), got);
    benchmark::DoNotOptimize(digest);
  }
}

BENCHMARK(BM_CacheDiskMiss)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ReadAndSha256)->Unit(benchmark::kMillisecond)->MinTime(2);

// ---- trimming 100,000 files (under the limit: everything is listed and stat'ed, nothing deleted)

constexpr int kTrimFiles = 100'000;

// The files are written directly, not through the cache. Each is named by its number as 64 hex
// digits, so 255 is 62 zeros and "ff", and holds 16 bytes, 1.6 MB in all.
const fs::path& trim_root() {
  static const fs::path root = [] {
    const auto r = scratch() / "trim";
    const auto dir = r / "attachment";
    fs::create_directories(dir);
    for (int i = 0; i < kTrimFiles; ++i) {
      char name[65];
      std::snprintf(name, sizeof name, "%064x", i);
      const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT, 0644);
      (void)!::write(fd, name, 16);
      ::close(fd);
    }
    return r;
  }();
  return root;
}

void BM_Trim100k(benchmark::State& s) {
  const auto& root = trim_root();
  auto trimmed = MediaCache::open(root);
  // As nothing is deleted, each iteration meets the same 100,000 files.
  for (auto _ : s) benchmark::DoNotOptimize(trimmed->trim(kCacheBudget));
}

// The time includes starting the shell and find, since std::system does both on every iteration.
void run_find(benchmark::State& s, const char* args) {
  const std::string cmd = "find " + (trim_root() / "attachment").string() + " " + args + " > /dev/null";
  for (auto _ : s)
    if (std::system(cmd.c_str()) != 0) s.SkipWithError("find failed");
}
void BM_FindNames100k(benchmark::State& s) { run_find(s, "-type f"); }
void BM_FindSizeTime100k(benchmark::State& s) { run_find(s, "-type f -printf '%s %T@ %p\\n'"); }

// Wall time is the figure here because find works in a child process, whose CPU time the
// benchmark's own does not include.
BENCHMARK(BM_Trim100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_FindNames100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_FindSizeTime100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

class Reporter : public bench::FigureReporter {
 public:
  using FigureReporter::FigureReporter;
  void Finalize() override {
    ConsoleReporter::Finalize();
    const struct {
      const char *ours, *peer, *what;
      double target;
    } rows[] = {
        {"BM_CacheHit/1000", "BM_PlainLruHit/1000", "hit, 1k keys", 1.5},
        {"BM_CacheHit/10000", "BM_PlainLruHit/10000", "hit, 10k keys", 1.5},
        {"BM_CacheDiskMiss", "BM_ReadAndSha256", "disk miss", 1.15},
        {"BM_Trim100k", "BM_FindNames100k", "trim vs find names", 2.0},
        {"BM_Trim100k", "BM_FindSizeTime100k", "trim vs find size+time", 2.0},
    };
    for (const auto& r : rows) {
      const Figure* o = figure(r.ours);
      const Figure* p = figure(r.peer);
      // A pair is left out when either side has no figure, for instance because a filter
      // deselected it.
      if (!o || !p) continue;
      std::printf("%-24s ours %12.1f ns   peer %12.1f ns   ratio %.2f (target %.2f)\n", r.what, o->real_ns, p->real_ns,
                  o->real_ns / p->real_ns, r.target);
    }
    // From nanoseconds for the whole blob to milliseconds per MiB: 130,000,000 ns is 130 ms, and
    // over 65 MiB that is 2.000.
    if (const Figure* m = figure("BM_CacheDiskMiss"))
      std::printf("disk miss per MiB: %.3f ms\n", m->real_ns / 1e6 / (static_cast<double>(kMissBytes) / (1 << 20)));
    // A value near 1 means that a hit costs the same however many keys are held.
    if (const Figure* a = figure("BM_CacheHit/1000"))
      if (const Figure* b = figure("BM_CacheHit/10000"))
        std::printf("hit at 10k keys / hit at 1k keys: %.2f\n", b->real_ns / a->real_ns);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rc = bench::run_benchmarks<Reporter>(argc, argv);
  // With the error code, a failed removal neither throws nor changes the exit status of the
  // benchmarks.
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return rc;
}
