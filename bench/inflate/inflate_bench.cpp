// Output MB/s of our raw inflate beside zlib's on a corpus made here
// (program binaries, C headers as text, a mix), at levels 1, 6 and 9; CRC-32
// beside zlib's crc32; then unpack_package of a package of about 200 MiB
// beside `unzip -q` followed by `sha256sum` of its files, with our peak RSS.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../bench_main.hpp"
#include "core/update/crc32.hpp"
#include "core/update/inflate.hpp"
#include "core/update/package.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using core::update::zip::inflate_into;

// Corpora are gathered from the machine's own files, packed once by zlib, and kept in a static
// list whose elements the registered benchmarks point into. The reporter then matches our runs
// with zlib's by name and prints the rates. After those runs, the unpack comparison builds a
// package with zip and times both sides over three rounds. Our side runs in a child process: main
// starts this program again with a flag that it handles before anything else. The corpora depend
// on what is installed, so figures from different machines are not directly comparable.
constexpr std::size_t kCorpusBytes = 8u << 20;

// Allocated once at the size read, as a caller holding a package would.
Bytes read_file(const fs::path& p, std::size_t limit = SIZE_MAX) {
  std::error_code ec;
  const std::size_t size = std::min<std::size_t>(fs::file_size(p, ec), limit);
  // On failure file_size gives the largest value, which the min turns into the limit, so the error
  // has to be tested before the buffer is allocated.
  if (ec) return {};
  std::ifstream f(p, std::ios::binary);
  Bytes b(size);
  f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(size));
  // Trims to what was really read, for a file that shrank or could not be opened; the latter gives
  // an empty result.
  b.resize(static_cast<std::size_t>(f.gcount()));
  return b;
}

// Files under the roots, in name order, until n bytes are gathered.
Bytes gather(const std::vector<fs::path>& roots, bool (*take)(const fs::path&), std::size_t n) {
  std::vector<fs::path> files;
  for (const auto& root : roots) {
    std::error_code ec;
    if (fs::is_regular_file(root, ec)) {
      files.push_back(root);
      continue;
    }
    // Stepping with an error code ends the walk of this root on an error instead of throwing.
    // Symlinks are left out, so a library with several linked names is counted once.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec) && !it->is_symlink(ec) && take(it->path())) files.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the choice of files repeatable on an unchanged
  // system.
  std::sort(files.begin(), files.end());
  Bytes out;
  for (const auto& f : files) {
    if (out.size() >= n) break;
    // The limit cuts the last file to the space left, so the result does not exceed n. It is
    // shorter than n when the roots hold too little.
    auto b = read_file(f, n - out.size());
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

bool is_elf(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // Zeroed first, so a file shorter than four bytes or one that cannot be opened fails the
  // comparison.
  char m[4] = {};
  f.read(m, 4);
  return m[0] == 0x7F && m[1] == 'E' && m[2] == 'L' && m[3] == 'F';
}
bool is_header(const fs::path& p) { return p.extension() == ".h"; }

Bytes program_corpus(std::size_t n) { return gather({"/usr/bin", "/usr/lib/x86_64-linux-gnu"}, is_elf, n); }
Bytes text_corpus(std::size_t n) { return gather({"/usr/include"}, is_header, n); }
Bytes mixed_corpus(std::size_t n) {
  const Bytes prog = program_corpus(n / 2), text = text_corpus(n / 2);
  // A fixed seed gives the same filler bytes on every run.
  std::mt19937 rng(1);
  Bytes out;
  constexpr std::size_t kChunk = 64 << 10;
  // Each round adds up to 64 KiB of programs, 64 KiB of text and 4 KiB of random bytes. With full
  // sources and n = 8 MiB, 63 rounds make 8,316 KiB, which the resize below cuts to 8,192 KiB.
  for (std::size_t at = 0; out.size() < n; at += kChunk) {
    for (const Bytes* src : {&prog, &text}) {
      if (at < src->size()) out.insert(out.end(), src->begin() + at, src->begin() + std::min(src->size(), at + kChunk));
    }
    for (int i = 0; i < 4096; ++i) out.push_back(static_cast<std::uint8_t>(rng()));  // compressed media
    // Ends the loop when the sources are short; what has been gathered is then returned even if it
    // is less than n.
    if (at > n) break;
  }
  out.resize(std::min(out.size(), n));
  return out;
}

Bytes deflate_raw(const Bytes& data, int level) {
  z_stream s{};
  // Negative window bits select raw deflate, with no zlib header or checksum, which is the form
  // both inflaters here are given.
  deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The bound holds for the settings made above, so it is asked for after the init; with that much
  // room a single Z_FINISH call can complete the stream.
  Bytes out(deflateBound(&s, data.size()));
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  return out;
}

bool zlib_inflate_into(const Bytes& in, Bytes& out) {
  z_stream s{};
  inflateInit2(&s, -15);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&s, Z_FINISH);
  inflateEnd(&s);
  // Success needs both the end of the stream and an exactly full buffer, so a stream that unpacks
  // to fewer bytes than expected counts as refused.
  return rc == Z_STREAM_END && s.avail_out == 0;
}

struct Item {
  std::string name;
  Bytes plain;
  Bytes packed;
};

// Registered benchmarks hold pointers to these elements, so the list must not grow once
// registration has begun.
std::vector<Item>& items() {
  static std::vector<Item> all;
  return all;
}

// Makes nine items, named like "text/6", each with its own copy of the plain bytes. Their order
// matters to main, which takes the last one, "mixed/9", as the CRC data.
void make_items() {
  const std::vector<std::pair<std::string, Bytes>> corpora = {
      {"program", program_corpus(kCorpusBytes)}, {"text", text_corpus(kCorpusBytes)}, {"mixed", mixed_corpus(kCorpusBytes)}};
  for (const auto& [name, plain] : corpora)
    for (int level : {1, 6, 9}) items().push_back({name + "/" + std::to_string(level), plain, deflate_raw(plain, level)});
}

void BM_Ours(benchmark::State& state, const Item* item) {
  // Allocated once at the known output size, outside the loop, so the timing covers decoding and
  // not allocation.
  Bytes out(item->plain.size());
  for (auto _ : state) {
    if (!inflate_into(item->packed, out)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(out.data());
  }
  // The full comparison is made once, after the timed loop; it sees the output of the last
  // iteration.
  if (out != item->plain) state.SkipWithError("wrong bytes");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * item->plain.size()));
}

void BM_Zlib(benchmark::State& state, const Item* item) {
  Bytes out(item->plain.size());
  for (auto _ : state) {
    if (!zlib_inflate_into(item->packed, out)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * item->plain.size()));
}

void BM_CrcOurs(benchmark::State& state, const Bytes* data) {
  for (auto _ : state) benchmark::DoNotOptimize(core::update::zip::crc32(*data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data->size()));
}
void BM_CrcZlib(benchmark::State& state, const Bytes* data) {
  for (auto _ : state) benchmark::DoNotOptimize(::crc32(0, data->data(), static_cast<uInt>(data->size())));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data->size()));
}

// Prints, per pair, both output rates and ours over the peer's.
class RateReporter : public bench::FigureReporter {
 public:
  using FigureReporter::FigureReporter;
  // Our name first, then the peer's, exactly as registered. They must be set before the run, since
  // Finalize reads them at its end.
  std::vector<std::pair<std::string, std::string>> pairs;
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [ours, peer] : pairs) {
      const Figure* o = figure(ours);
      const Figure* p = figure(peer);
      // A pair with a side that has no figure, such as one left out by a benchmark filter, prints
      // no line.
      if (!o || !p) continue;
      // The library derives this counter from SetBytesProcessed, which the benchmarks give the
      // unpacked size, so the rates are of output and not of packed input.
      const double ob = o->counters.at("bytes_per_second"), pb = p->counters.at("bytes_per_second");
      // Inflate is to run at least as fast as zlib; CRC-32 is shown beside it.
      const char* verdict = !ours.starts_with("inflate/") ? "" : ob >= pb ? "(target met)" : "(target missed)";
      std::printf("%-22s ours %8.1f MB/s   zlib %8.1f MB/s   ratio %.2f %s\n", ours.c_str(), ob / 1e6, pb / 1e6,
                  ob / pb, verdict);
    }
  }
};

// --- unpack ---

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

void write_file(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A package made by zip: a large program file, a library, packed resources
// (incompressible) and text pages, with a few small files.
fs::path make_package(const fs::path& dir) {
  const Bytes prog = program_corpus(48u << 20);
  const Bytes text = text_corpus(24u << 20);
  Bytes program;
  while (program.size() < (110u << 20)) program.insert(program.end(), prog.begin(), prog.end());
  // Whole copies are appended and the excess is cut: with a full 48 MiB corpus, three copies make
  // 144 MiB, cut to 110. The repeats lie far beyond deflate's 32 KiB window, so they pack no
  // better than the first copy.
  program.resize(110u << 20);
  std::mt19937_64 rng(5);
  Bytes resources(140u << 20);
  // Filled eight bytes at a time; 140 MiB is a multiple of eight, so no tail is left unfilled.
  for (std::size_t i = 0; i + 8 <= resources.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(resources.data() + i, &v, 8);
  }
  const fs::path src = dir / "src";
  write_file(src / "Brindle/brindle", program);
  write_file(src / "Brindle/lib/libmedia.so", Bytes(prog.begin(), prog.begin() + (20u << 20)));
  write_file(src / "Brindle/resources/assets.pak", resources);
  write_file(src / "Brindle/resources/pages.txt", text);
  for (int i = 0; i < 20; ++i)
    write_file(src / "Brindle/locales" / ("l" + std::to_string(i) + ".txt"), Bytes(text.begin() + i * 4096, text.begin() + i * 4096 + 60000));
  const fs::path pkg = dir / "package.zip";
  // zip runs from inside src so that the entry names start at Brindle/ and not at the temporary
  // folder's path.
  run("cd '" + src.string() + "' && zip -q -r -6 '" + pkg.string() + "' Brindle");
  return pkg;
}

struct UnpackRun {
  double seconds = 0;
  long max_rss_kib = 0;
  bool ok = false;
};

// The child's side: read the package and unpack it.
int unpack_child(const char* pkg, const char* dest) {
  // The read happens in the child, so it counts towards our time and holds the package in the
  // child's memory while unpacking.
  const Bytes bytes = read_file(pkg);
  auto files = core::update::zip::unpack_package(bytes, dest);
  if (!files) std::fprintf(stderr, "unpack: %s\n", core::update::to_string(files.error()).c_str());
  return files ? 0 : 1;
}

// In a program of its own (this one started again), so that its peak RSS
// holds nothing of the corpora above.
UnpackRun ours_unpack(const fs::path& pkg, const fs::path& dest) {
  fs::remove_all(dest);
  fs::create_directories(dest);
  // The clock starts after the target is emptied and covers the fork, the program's start, the
  // read and the unpacking.
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/proc/self/exe", "inflate_bench", "--unpack-child", pkg.c_str(), dest.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  // Only a normal exit with status 0 counts as success; a failed exec ends with 127 and a signal
  // fails WIFEXITED. Linux gives ru_maxrss in KiB.
  return {seconds_since(t0), ru.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

double peers_unpack(const fs::path& pkg, const fs::path& dest) {
  fs::remove_all(dest);
  fs::create_directories(dest);
  const auto t0 = std::chrono::steady_clock::now();
  // Names pass between find and xargs separated by null bytes, so spaces in them do no harm. The
  // hashing is part of the measured time.
  run("unzip -q '" + pkg.string() + "' -d '" + dest.string() + "' && cd '" + dest.string() +
      "' && find Brindle -type f -print0 | xargs -0 sha256sum > /dev/null");
  return seconds_since(t0);
}

void unpack_comparison() {
  const fs::path dir = fs::temp_directory_path() / ("inflate_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path pkg = make_package(dir);
  std::uint64_t largest = 0;
  for (auto& e : fs::recursive_directory_iterator(dir / "src"))
    if (e.is_regular_file()) largest = std::max<std::uint64_t>(largest, e.file_size());
  const std::uint64_t pkg_size = fs::file_size(pkg);
  // Starts above any real time, so the first round replaces it; the best of the three rounds is
  // kept for each side.
  double best_ours = 1e9, best_peer = 1e9;
  long rss = 0;
  bool ok = true;
  for (int round = 0; round < 3; ++round) {
    auto o = ours_unpack(pkg, dir / "ours");
    // One failed round marks the whole comparison as failed, since ok never returns to true.
    ok = ok && o.ok;
    best_ours = std::min(best_ours, o.seconds);
    rss = std::max(rss, o.max_rss_kib);
    best_peer = std::min(best_peer, peers_unpack(pkg, dir / "peer"));
  }
  // In MiB: a 200 MiB package whose largest file is 140 MiB gives a limit of 356. The RSS is in
  // KiB and is divided by 1,024 before the comparison.
  const double limit_mib = static_cast<double>(pkg_size + largest) / (1 << 20) + 16;
  std::printf("unpack_package %.1f MiB package: ours %.3f s   unzip -q + sha256sum %.3f s   ratio %.2f %s\n",
              static_cast<double>(pkg_size) / (1 << 20), best_ours, best_peer, best_ours / best_peer,
              ok ? (best_ours <= best_peer ? "(target met)" : "(target missed)") : "(unpack FAILED)");
  std::printf("unpack_package peak RSS %.1f MiB, limit package + largest entry + 16 MiB = %.1f MiB %s\n",
              static_cast<double>(rss) / 1024, limit_mib, rss / 1024.0 <= limit_mib ? "(target met)" : "(target missed)");
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before make_items, or the child would gather and pack the corpora too. The four
  // arguments match those passed to execl in ours_unpack.
  if (argc == 4 && std::string(argv[1]) == "--unpack-child") return unpack_child(argv[2], argv[3]);
  make_items();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& item : items()) {
    const std::string ours = "inflate/ours/" + item.name, zlib = "inflate/zlib/" + item.name;
    benchmark::RegisterBenchmark(ours.c_str(), BM_Ours, &item)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(zlib.c_str(), BM_Zlib, &item)->Unit(benchmark::kMillisecond);
    pairs.emplace_back(ours, zlib);
  }
  const Bytes& crc_data = items().back().plain;
  benchmark::RegisterBenchmark("crc32/ours", BM_CrcOurs, &crc_data);
  benchmark::RegisterBenchmark("crc32/zlib", BM_CrcZlib, &crc_data);
  pairs.emplace_back("crc32/ours", "crc32/zlib");

  // Takes out the flags the library knows, so whatever is left is reported as unrecognized and
  // ends the program.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.pairs = pairs;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Only the variable's presence counts: even an empty value skips the unpack comparison.
  if (!std::getenv("INFLATE_BENCH_NO_UNPACK")) unpack_comparison();
  return 0;
}
