#pragma once
// Where a profile lives on disk, how it is named, and the lock that keeps a
// second process off its folder.
#include "base/secret.hpp"
#include "core/error.hpp"
#include "keystore/keystore.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace core::profile {

namespace fs = std::filesystem;

// The active profile folder: the folder under `profiles` named by
// `active-profile.txt`, or the data folder itself.
fs::path active_profile_dir(const fs::path& data_dir);

// The data folder holding a profile folder (the folder above `profiles`), or
// the folder itself.
fs::path data_dir_of(const fs::path& profile_dir);

// The trimmed text of the `profile_id` marker; absent when missing, unreadable,
// not UTF-8 or empty. Not checked against the id rule.
std::optional<std::string> read_id_marker(const fs::path& profile_dir);

// The marker's id when it is a valid profile id; read on every call.
std::optional<std::string> folder_profile_id(const fs::path& profile_dir);

// "p-" and a new ULID in lower case.
std::string new_profile_id();
bool is_valid_id(std::string_view id);

// 16 random bytes as 32 lower-case hexadecimal digits.
std::string new_nonce();

// "vellum/<id>/<entry>"
std::string keystore_name(std::string_view profile_id, std::string_view entry);

// A profile's credential-store entry: absent, or its bytes in a buffer of
// exactly their length (the store's own buffer is wiped as it goes).
std::expected<std::optional<base::SecretBytes>, CoreError> keystore_get(keystore::SecretStore& store,
                                                                        std::string_view name);
std::expected<void, CoreError> keystore_set(keystore::SecretStore& store, std::string_view name,
                                            std::span<const std::uint8_t> bytes);

// Replaces a file's whole content in one step (see platform::write_file_atomic).
std::expected<void, CoreError> write_file_replacing(const fs::path& path, std::string_view content);

// Writes `active-profile.txt` in the data folder through a temporary file and a rename.
std::expected<void, CoreError> write_active_profile(const fs::path& data_dir, std::string_view id);

// Prepares an empty profile folder beside the current one and makes it the
// active profile; the next start creates the profile in it. Gives the new id.
std::expected<std::string, CoreError> new_profile(const fs::path& current_profile_dir);

// The held lock on `profile.lock`. Released when destroyed.
class FolderLock {
 public:
  FolderLock() = default;
  explicit FolderLock(int fd) noexcept : fd_(fd) {}
  FolderLock(FolderLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FolderLock& operator=(FolderLock&& o) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();
  bool held() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline constexpr std::string_view kProfileLockedDetail = "another process uses this profile folder";

// Creates the folder when missing and takes the exclusive lock without
// waiting: `profile_locked` when another holder has it, `internal` otherwise.
std::expected<FolderLock, CoreError> lock_folder(const fs::path& profile_dir);

// A file that cannot be removed yet because something still has it open or locked.
bool is_in_use_error(const std::error_code& ec);

// Whole seconds since 1970; 0 for a clock set before it.
std::uint64_t now_unix_secs();

}  // namespace core::profile
