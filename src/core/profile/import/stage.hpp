#pragma once
// The staged import: checking the chosen old folder, copying its profile
// into `import-pending.partial` of this install's data folder, and
// publishing the complete copy as `import-pending` with its `READY` marker.
// Nothing of the old folder is written, nothing of the running profile is
// touched.
#include "core/profile/import/inventory.hpp"
#include "core/profile/import/outcome.hpp"
#include "json/record.hpp"
#include "keystore/keystore.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace core::profile::import {

struct ImportCheck {
  std::filesystem::path chosen;
  std::filesystem::path data_root;    // the old data folder
  std::filesystem::path old_profile;  // its active profile folder
  std::string profile_id;
  Inventory inventory;
};

// The marker of a complete staged copy.
struct Ready {
  std::string profile_id;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> staged_at;  // seconds since 1970; null before it
  friend bool operator==(const Ready&, const Ready&) = default;
  friend constexpr auto json_record(json::tag<Ready>) {
    return json::record("Ready", json::field("profile_id", &Ready::profile_id), json::field("files", &Ready::files),
                        json::field("bytes", &Ready::bytes), json::field("staged_at", &Ready::staged_at));
  }
};

struct Staged {
  std::string profile_id;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const Staged&, const Staged&) = default;
};

// Whether the chosen folder holds a profile that may be imported here, and
// what to copy. `store` is this account's credential store.
std::expected<ImportCheck, ImportOutcome> check_old_folder(const std::filesystem::path& chosen,
                                                           const std::filesystem::path& data_dir,
                                                           keystore::SecretStore& store,
                                                           std::uint64_t max_files = kMaxImportFiles,
                                                           std::uint64_t max_bytes = kMaxImportBytes);

// Copies the inventory into a fresh `import-pending.partial/data`, every
// byte on the disk before it returns; gives the staging folder. A refusal
// leaves no staging folder.
std::expected<std::filesystem::path, ImportOutcome> copy_folder(const ImportCheck& check,
                                                                const std::filesystem::path& data_dir);

// Writes `READY` into the staging folder and publishes it as
// `import-pending` (replacing an earlier one). A refusal removes the
// staging folder.
std::expected<Staged, ImportOutcome> write_ready_marker(const std::filesystem::path& data_dir,
                                                        const std::filesystem::path& staging,
                                                        const ImportCheck& check);

}  // namespace core::profile::import
