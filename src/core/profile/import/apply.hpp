#pragma once
// Putting a staged import in place at start, before anything opens the
// profile: the current profile's entries go into a backup folder
// `before-import-<secs>` (never removed by the program), the staged ones
// take their place, every move is undone when one fails, and the web
// view's Local Storage is carried over.
#include "core/profile/import/outcome.hpp"
#include "keystore/keystore.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace core::profile::import {

namespace fs = std::filesystem;

// The process that staged the import has just restarted and may still be
// ending: its profile lock is waited for this long.
inline constexpr std::chrono::milliseconds kOldProcessWait{8000};
// Local Storage files it may still hold are waited for at most this long.
inline constexpr std::chrono::milliseconds kLocalStorageWait{3000};
inline constexpr std::chrono::milliseconds kApplyPoll{100};

struct ImportApplied {
  std::string profile_id;
  fs::path backup;
  std::uint64_t moved_in = 0;  // the Local Storage folder counts as one
};

// One move of the apply, kept so that it can be undone.
struct Move {
  fs::path from;
  fs::path to;
};

// What the apply does to the file system, replaceable by tests.
struct ApplyHooks {
  // A rename that never replaces an existing entry.
  std::function<std::error_code(const fs::path& from, const fs::path& to)> rename;
  std::chrono::milliseconds poll = kApplyPoll;

  static ApplyHooks standard();
};

// A relative path as one name: its parts joined with '-'.
std::string join_parts(const fs::path& rel);

// "before-import-<secs>", or the first free "-2" … "-999" after it; the
// plain name again when all of them exist.
fs::path backup_folder_name(const fs::path& data_dir, std::uint64_t now_secs);

// Moves the named entries: the current one into the backup, the staged one
// into its place (a missing staged `shell.json` leaves the current one).
// Stops at the first failure; the moves made so far are in `moves`.
std::error_code swap_in(const std::vector<fs::path>& names, const fs::path& staged_data, const fs::path& data_dir,
                        const fs::path& backup, std::vector<Move>& moves, std::uint64_t& moved_in,
                        const ApplyHooks& hooks);

// Moves the staged Local Storage into place, trying again until `limit`;
// whether it did.
bool carry_local_storage(const fs::path& data_dir, const fs::path& staged_data, const fs::path& backup,
                         std::chrono::milliseconds limit, const ApplyHooks& hooks);

// Deletes the credential entries of a replaced profile that was never bound
// to an account; failures are dropped.
void forget_replaced_keys(keystore::SecretStore& store, std::string_view profile_id);

// The apply with an opened store: none when nothing is staged.
std::expected<std::optional<ImportApplied>, ImportOutcome> switch_to_staged(const fs::path& data_dir,
                                                                            keystore::SecretStore& store,
                                                                            std::uint64_t now_secs,
                                                                            std::chrono::milliseconds wait,
                                                                            const ApplyHooks& hooks = ApplyHooks::standard());

using OpenStore = std::function<std::expected<std::shared_ptr<keystore::SecretStore>, keystore::KeystoreError>()>;

// The whole apply at start, logging its outcome; none when nothing was
// applied. The credential store is opened only when `import-pending` exists.
std::optional<ImportApplied> apply_pending(const fs::path& data_dir, const OpenStore& open_store,
                                           std::chrono::milliseconds wait = kOldProcessWait,
                                           const ApplyHooks& hooks = ApplyHooks::standard());
std::optional<ImportApplied> apply_pending(const fs::path& data_dir, keystore::KeystoreSpec spec);

}  // namespace core::profile::import
