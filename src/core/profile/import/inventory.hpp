#pragma once
// The exact list of files an import copies out of an old data folder: a
// fixed set of names, and folder trees walked with name, depth and size
// rules. Everything else is left out and counted; a link stops the
// inventory, except inside the web view's Local Storage, which is taken
// whole or not at all.
#include "core/profile/import/outcome.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

namespace core::profile::import {

// What the import check passes: the copy fits well within a portable
// folder, and is refused before a byte is copied when it would not.
inline constexpr std::uint64_t kMaxImportFiles = 100'000;
inline constexpr std::uint64_t kMaxImportBytes = 0x200000000;  // 8 GiB

struct InventoryFile {
  std::filesystem::path path;  // relative to the old data folder
  std::uint64_t size = 0;
  friend bool operator==(const InventoryFile&, const InventoryFile&) = default;
};

struct Inventory {
  std::vector<InventoryFile> files;
  std::uint64_t max_files = kMaxImportFiles;
  std::uint64_t max_bytes = kMaxImportBytes;
  std::uint64_t total_bytes = 0;  // saturating
  std::uint64_t skipped = 0;
  bool local_storage = false;  // at least one Local Storage file was taken
};

// Adds a file: the size is counted even when the file is then refused with
// `too_big` {files + 1, total}.
std::expected<void, ImportOutcome> add_file(Inventory& inv, std::filesystem::path rel, std::uint64_t size);

// Fills `inv` (empty, with its limits) from the old data folder, or gives
// the first refusal (`symlink`, `unreadable`, `too_big`).
std::expected<void, ImportOutcome> take_inventory(const std::filesystem::path& data_root, Inventory& inv);

}  // namespace core::profile::import
