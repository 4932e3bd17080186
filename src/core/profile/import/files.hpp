#pragma once
// The file-system looks of the import. Every look is at the entry itself:
// a link is never followed, and only a regular file counts as a file (a
// FIFO, socket or device is never opened).
#include "core/profile/import/outcome.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::profile::import {

namespace fs = std::filesystem;

// The web view's Local Storage below a data folder: where the web-view
// host's browser keeps it (its user-data folder is webview2/EBWebView).
inline const fs::path kLocalStorage = fs::path("webview2") / "EBWebView" / "Default" / "Local Storage";
inline constexpr std::string_view kPendingName = "import-pending";
inline constexpr std::string_view kPartialName = "import-pending.partial";
inline constexpr std::string_view kReadyName = "READY";
// The old install's program file, beside its `data` folder.
inline constexpr std::string_view kOldProgramFile = "brindle";

struct EntryKind {
  enum class Kind { missing, file, folder, other };
  Kind kind = Kind::missing;
  std::uint64_t size = 0;  // file

  bool is_file() const noexcept { return kind == Kind::file; }
  bool is_folder() const noexcept { return kind == Kind::folder; }
  bool is_missing() const noexcept { return kind == Kind::missing; }
};

// lstat of the path: missing, a regular file with its size, a folder, or
// something else (FIFO, socket, device); a link refuses `symlink`, any other
// failure `unreadable`.
std::expected<EntryKind, ImportOutcome> entry_kind(const fs::path& path);

// The names of the folder's entries that are valid UTF-8, sorted by their
// bytes; `unreadable` {folder, error} when it cannot be read.
std::expected<std::vector<std::string>, ImportOutcome> list_folder(const fs::path& folder);

// 1 to 128 bytes of ASCII letters, digits, '-', '.' and '_', not beginning or
// ending with '.', and no device name of the old desktop system before the
// first '.' (con, prn, aux, nul, com1-9, lpt1-9, conin$, conout$).
bool safe_entry_name(std::string_view name);

// The trimmed UTF-8 text of a regular file of at most 128 bytes; none when
// missing, larger, unreadable, not UTF-8 or empty.
std::optional<std::string> read_small_text(const fs::path& file);
// The `profile_id` marker of a profile folder when it passes the id rule.
std::optional<std::string> read_profile_id(const fs::path& profile_dir);
// The folder under `profiles` named by `active-profile.txt` when that is a
// valid id and a folder (not a link); otherwise the data folder itself.
fs::path active_profile_dir(const fs::path& data_dir);

// Whether another process holds the folder's `profile.lock` (the flock that
// lock_folder takes); `unreadable` when the probe itself fails. A missing
// lock file is not held.
std::expected<bool, ImportOutcome> lock_held(const fs::path& profile_dir);

// Whether running the program file at `program` is in progress: opening it
// for writing fails with ETXTBSY. Nothing is written.
bool program_running(const fs::path& program);

// Removes a folder with all it holds; links are removed, not followed.
void remove_tree(const fs::path& folder);

// The comparison key of a folder: its canonical path, lower-cased, with one
// trailing '/'; none when it cannot be made canonical.
std::optional<std::string> folder_key(const fs::path& folder);
// The same folder, or one inside the other; never for a path without a key.
bool folders_nested(const fs::path& a, const fs::path& b);

// Renames without replacing anything at the destination (renameat2 with
// RENAME_NOREPLACE).
std::error_code rename_no_replace(const fs::path& from, const fs::path& to);

}  // namespace core::profile::import
