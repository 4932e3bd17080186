// Fuzz target: read a package's directory, then extract every entry. Besides
// not crashing, an extracted entry has exactly its declared size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/update/zip.hpp"

namespace {

// Entries declared larger are read but not extracted: the work per input
// would grow without reaching other code.
constexpr std::uint32_t kExtractCap = 4u << 20;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace zip = core::update::zip;
  auto archive = zip::read_entries(std::span(data, size));
  if (!archive) {
    require(!zip::to_string(archive.error()).empty());
    return 0;
  }
  require(archive->entries.size() <= zip::kMaxEntries);
  for (const auto& e : archive->entries) {
    require(e.method == 0 || e.method == 8);
    require(e.size <= zip::kMaxEntrySize);
    if (e.size > kExtractCap) continue;
    auto bytes = zip::extract_entry(*archive, e);
    if (bytes) require(bytes->size() == e.size);
  }
  return 0;
}
