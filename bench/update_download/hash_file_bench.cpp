// hash_file beside sha256sum on one file, in turn, ROUNDS times each.
//
//   update_hash_bench FILE [ROUNDS]
#include "core/update/manifest.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Times hash_file and a spawned sha256sum alternately over the same file, then compares the
// medians of their wall times. The peer's time includes starting the shell and the process. The
// digests of the last round must agree, or no figures are printed. For an even count the median is
// the upper middle value, and the list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: update_hash_bench FILE [ROUNDS]\n");
    return 2;
  }
  const std::string file = argv[1];
  // Text that is not a number becomes 0 and is raised to 1, so median always has a value.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<double> ours, peer;
  std::string a, b;
  for (int i = 0; i < rounds; ++i) {
    auto t = std::chrono::steady_clock::now();
    auto d = core::update::manifest::hash_file(file);
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    if (!d) return 1;
    a = d->sha256;
    t = std::chrono::steady_clock::now();
    std::FILE* p = ::popen(("/usr/bin/sha256sum '" + file + "'").c_str(), "r");
    char buf[65] = {};
    // The digest is the first 64 characters of the output; fewer means sha256sum failed.
    if (!p || std::fread(buf, 1, 64, p) != 64) return 1;
    ::pclose(p);
    peer.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    b.assign(buf, 64);
  }
  if (a != b) {
    std::fprintf(stderr, "the digests differ\n");
    return 1;
  }
  // The ratio is peer over ours: 0.6 s against our 0.5 s gives 1.20, so above 1 hash_file is
  // faster.
  const double o = median(ours), s = median(peer);
  std::printf("hash_file: %.3f s   sha256sum: %.3f s   speed ratio %.2f (target >= 1.0) %s\n", o, s, s / o,
              s / o >= 1.0 ? "met" : "MISSED");
  return 0;
}
