#include "base/memory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <vector>

namespace {

// Resident pages of this process, in KiB.
long resident_kib() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * 4;
}

#if defined(__GLIBC__)
TEST(GiveBack, FreeMemoryBelowALiveBlockLeavesResidentMemory) {
  // 48 MiB in small blocks, written so that every page is resident, then all
  // freed but one block above them: the allocator cannot shrink its heap past
  // that one, so without a give-back the freed pages stay resident.
  constexpr int kBlocks = 48 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[1000]);
    for (int j = 0; j < 1000; j += 64) blocks.back()[j] = static_cast<char>(i);
  }
  auto keep = std::make_unique<char[]>(1000);
  keep[0] = 1;
  blocks.clear();
  blocks.shrink_to_fit();
  const long before = resident_kib();
  base::give_back_free_memory();
  const long after = resident_kib();
  // Most of the 48 MiB goes back.
  EXPECT_LT(after, before - 32 * 1024) << "resident " << before << " KiB before, " << after << " KiB after";
}
#endif

}  // namespace
