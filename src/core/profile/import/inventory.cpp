/*
 * Lists the files to copy from an old data folder in a fixed order: top-level names, `media`, each
 * valid profile, then Local Storage. Walk looks at every entry under the root but records its path
 * relative to the root, so the copy can rebuild the same tree elsewhere. Everything taken goes
 * through add_file, which applies the limits, and the first refusal returns through the recursion
 * to take_inventory. Only a refusal inside Local Storage is absorbed, by putting the shared
 * Inventory back as it was.
 */
#include "core/profile/import/inventory.hpp"

#include "core/profile/folders.hpp"
#include "core/profile/import/files.hpp"

#include <array>
#include <limits>
#include <string_view>

namespace core::profile::import {
namespace {

// A `media` folder is entered down to three levels of folders below it,
// Local Storage down to four.
constexpr int kMaxDepth = 4;
// The depth the start folder itself gets: media is 1, media/a/b/c is 4 and still entered,
// media/a/b/c/d is 5 and skipped.
constexpr int kMediaDepth = 1;
constexpr int kLocalStorageDepth = 0;

constexpr std::array<std::string_view, 6> kTopFiles = {"profile_id",       "profile.db", "profile.db-wal",
                                                       "guild-hosts.json", "active-profile.txt", "shell.json"};
constexpr std::array<std::string_view, 4> kProfileFiles = {"profile_id", "profile.db", "profile.db-wal",
                                                           "guild-hosts.json"};

// Holds references only, so the root path and the inventory must outlive it.
struct Walk {
  const fs::path& root;
  Inventory& inv;

  // A missing name is normal and not counted; a folder or device under that name counts as one
  // skip.
  std::expected<void, ImportOutcome> add_named_file(const fs::path& rel) {
    auto kind = entry_kind(root / rel);
    if (!kind) return std::unexpected(kind.error());
    if (kind->is_missing()) return {};
    if (!kind->is_file()) {
      ++inv.skipped;
      return {};
    }
    return add_file(inv, rel, kind->size);
  }

  // The name rule is applied to children only, so the start path may hold a name it would refuse,
  // such as `Local Storage` with its space.
  std::expected<void, ImportOutcome> walk_folder(const fs::path& rel, int depth) {
    auto kind = entry_kind(root / rel);
    if (!kind) return std::unexpected(kind.error());
    if (kind->is_missing()) return {};
    if (!kind->is_folder() || depth > kMaxDepth) {
      ++inv.skipped;
      return {};
    }
    auto names = list_folder(root / rel);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      // The suffix test is case-sensitive: `cache.tmp` is left out, `x.TMP` is taken. A skipped
      // folder counts once, whatever it holds.
      if (!safe_entry_name(name) || name.ends_with(".tmp")) {
        ++inv.skipped;
        continue;
      }
      const fs::path child = rel / name;
      auto ck = entry_kind(root / child);
      if (!ck) return std::unexpected(ck.error());
      if (ck->is_file()) {
        if (auto r = add_file(inv, child, ck->size); !r) return r;
      } else if (ck->is_folder()) {
        if (auto r = walk_folder(child, depth + 1); !r) return r;
      } else {
        // Gone since the listing, or a FIFO, socket or device: never opened.
        ++inv.skipped;
      }
    }
    return {};
  }
};

}  // namespace

std::expected<void, ImportOutcome> add_file(Inventory& inv, fs::path rel, std::uint64_t size) {
  // Comparing with the room left avoids wrapping: with a total of max - 1 the room is 1, so a size
  // of 5 sets the total to max.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - inv.total_bytes;
  inv.total_bytes = size > room ? std::numeric_limits<std::uint64_t>::max() : inv.total_bytes + size;
  // The count is tested before the push, so with max_files 3 the fourth file is refused; a total
  // equal to max_bytes still passes.
  if (inv.files.size() >= inv.max_files || inv.total_bytes > inv.max_bytes)
    return std::unexpected(ImportOutcome::too_big(inv.files.size() + 1, inv.total_bytes));
  inv.files.push_back({std::move(rel), size});
  return {};
}

std::expected<void, ImportOutcome> take_inventory(const fs::path& data_root, Inventory& inv) {
  Walk w{data_root, inv};
  for (auto name : kTopFiles)
    if (auto r = w.add_named_file(fs::path(name)); !r) return r;
  if (auto r = w.walk_folder("media", kMediaDepth); !r) return r;

  auto profiles = entry_kind(data_root / "profiles");
  if (!profiles) return std::unexpected(profiles.error());
  // list_folder refuses a missing folder, so the kind is looked at first and an old install
  // without `profiles` passes.
  if (profiles->is_folder()) {
    auto names = list_folder(data_root / "profiles");
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      if (!is_valid_id(name)) {
        ++inv.skipped;
        continue;
      }
      const fs::path rel = fs::path("profiles") / name;
      auto kind = entry_kind(data_root / rel);
      if (!kind) return std::unexpected(kind.error());
      if (!kind->is_folder()) {
        ++inv.skipped;
        continue;
      }
      for (auto file : kProfileFiles)
        if (auto r = w.add_named_file(rel / file); !r) return r;
      if (auto r = w.walk_folder(rel / "media", kMediaDepth); !r) return r;
    }
  } else if (!profiles->is_missing()) {
    ++inv.skipped;
  }

  // Local Storage is taken whole or not at all: any refusal inside it only
  // drops what it had added.
  const std::size_t files_before = inv.files.size();
  // Saved as well as the file count, because add_file raises the total even for the file it
  // refuses.
  const std::uint64_t bytes_before = inv.total_bytes;
  const std::uint64_t skipped_before = inv.skipped;
  if (auto r = w.walk_folder(kLocalStorage, kLocalStorageDepth); !r) {
    inv.files.resize(files_before);
    inv.total_bytes = bytes_before;
    // Skips counted inside the dropped tree are forgotten too; the whole tree counts as one.
    inv.skipped = skipped_before + 1;
  } else if (inv.files.size() > files_before) {
    inv.local_storage = true;
  }
  return {};
}

}  // namespace core::profile::import
