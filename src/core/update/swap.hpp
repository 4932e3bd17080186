#pragma once
// Replacing the program files with an update's, putting the replaced ones
// back, and which names may take part. The replaced files are kept in
// `previous` beside the program with their record (`update.json`); the
// folders previous.new, previous.rb, previous.old, previous.foreign and
// previous.stuck mark the stages. A failure part-way is undone in reverse
// order; what cannot be put back is named.
#include "core/update/install_error.hpp"
#include "core/update/package.hpp"
#include "json/record.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace core::update::swap {

namespace fs = std::filesystem;

// The path itself when it may name a program file inside the portable
// folder (in a package below the product folder, or in a backup's record):
// 1 to 256 bytes, at most four parts split at '/', each 1 to 64 bytes of
// ASCII letters, digits, '-', '.' and '_', neither beginning nor ending with
// '.', no device name before a part's first '.', and a first part that is not
// one of the data, update or backup folders. None otherwise.
std::optional<std::string_view> check_relative_path(std::string_view path) noexcept;

// The record of a backup folder.
struct PreviousInfo {
  std::string version;      // the version whose files the folder holds
  std::string replaced_by;  // the version that replaced them
  std::vector<std::string> files;
  friend bool operator==(const PreviousInfo&, const PreviousInfo&) = default;
  friend constexpr auto json_record(json::tag<PreviousInfo>) {
    return json::record("PreviousInfo", json::field("version", &PreviousInfo::version),
                        json::field("replaced_by", &PreviousInfo::replaced_by),
                        json::field("files", &PreviousInfo::files));
  }
};

inline constexpr std::string_view kPrevious = "previous";
inline constexpr std::string_view kPreviousNew = "previous.new";
inline constexpr std::string_view kPreviousRb = "previous.rb";
inline constexpr std::string_view kPreviousOld = "previous.old";
inline constexpr std::string_view kPreviousForeign = "previous.foreign";
inline constexpr std::string_view kPreviousStuck = "previous.stuck";
inline constexpr std::string_view kRecord = "update.json";

// Renames that meet a file in use are tried again a while; every other
// failure is final at once.
struct RetryPolicy {
  int attempts = 41;
  std::chrono::milliseconds pause{150};
  std::function<bool(std::error_code)> busy;  // none: EBUSY
  std::function<void(std::chrono::milliseconds)> sleep;  // none: this thread sleeps
  // none: renameat2 with RENAME_NOREPLACE (an existing target is an error, never replaced)
  std::function<std::error_code(const fs::path&, const fs::path&)> rename;
};

// One rename that never replaces its target.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to);

// A file's move: the target's folders made, then the rename with retries.
std::error_code move_with_retry(const fs::path& from, const fs::path& to, const RetryPolicy& policy = {});
// A folder's rename with retries.
std::error_code rename_with_retry(const fs::path& from, const fs::path& to, const RetryPolicy& policy = {});

// How single files move; the updater step gives the real one, tests one that fails where they say.
class FileMover {
 public:
  virtual ~FileMover() = default;
  virtual std::error_code move_file(const fs::path& from, const fs::path& to) = 0;
};

class RetryingMover final : public FileMover {
 public:
  explicit RetryingMover(RetryPolicy policy = {}) : policy_(std::move(policy)) {}
  std::error_code move_file(const fs::path& from, const fs::path& to) override {
    return move_with_retry(from, to, policy_);
  }

 private:
  RetryPolicy policy_;
};

// Every file below the folder as a '/'-joined relative path; a link counts
// as a file and is not entered; a folder that cannot be read adds nothing.
std::vector<std::string> list_files(const fs::path& folder);

// Frees the backup slot `name`: gone, emptied, or moved aside to previous.stuck.
std::expected<void, InstallError> clear_backup_slot(const fs::path& portable, std::string_view name);

// update.json, two-space JSON, written in place.
std::error_code write_previous_info(const fs::path& folder, const PreviousInfo& info);
// None when missing or not a record; names that fail the path rule are dropped.
std::optional<PreviousInfo> read_previous_info(const fs::path& folder);

// Moves the portable folder's `names` into `backup`, then `source`'s into
// the portable folder; undoes what it did on a failure.
std::expected<void, InstallError> move_files(const fs::path& portable, const fs::path& source, const fs::path& backup,
                                             std::span<const std::string> names, FileMover& mover);

// The failure of move_files as the caller reports it: Incomplete while files
// stay in the backup folder, which is removed otherwise.
InstallError after_failed_move(const fs::path& backup, InstallError failure);

// `finished` becomes `previous`; every failure is ignored.
void promote_backup(const fs::path& portable, const fs::path& finished);

std::expected<void, InstallError> swap_in(const fs::path& portable, const fs::path& stage,
                                          std::span<const UnpackedFile> files, std::string_view old_version,
                                          std::string_view new_version, FileMover& mover);

// Puts back the files replaced by the update that installed `current`:
// the source is the backup (previous, then previous.new) whose record says
// it was replaced by `current`. Gives the version gone back to.
std::expected<std::string, InstallError> roll_back(const fs::path& portable, std::string_view current,
                                                   FileMover& mover);

}  // namespace core::update::swap
