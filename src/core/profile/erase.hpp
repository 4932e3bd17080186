#pragma once
// Removing a profile from this computer: the outcome of a forget, the
// decision whether the folder is an older copy, the sweep of the profile's
// credential-store entries and the erasure of its files.
#include "core/error.hpp"
#include "core/profile/store.hpp"
#include "keystore/keystore.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace core::media {
class MediaCache;
}

namespace core::profile {

namespace asio = boost::asio;

struct ForgetOutcome {
  enum class Kind { Profile, OlderCopyFiles };
  Kind kind = Kind::Profile;
  bool revoked = false;  // Profile only: the account instance deleted this device

  static ForgetOutcome profile(bool revoked) { return {Kind::Profile, revoked}; }
  static ForgetOutcome older_copy_files() { return {Kind::OlderCopyFiles, false}; }
  // What the pages are answered: true only when this device was revoked.
  bool reply() const noexcept { return kind == Kind::Profile && revoked; }
  friend bool operator==(const ForgetOutcome&, const ForgetOutcome&) = default;
};

// "Profile { revoked: true }", "Profile { revoked: false }", "OlderCopyFiles"
std::string to_string(const ForgetOutcome& o);

// The profile's own files, deleted in this order; the folder and anything
// else in it stay.
inline constexpr std::array<std::string_view, 6> kProfileFiles = {
    "profile.db", "profile.db-wal", "profile.db-shm", "profile_id", "guild-hosts.json", "guild-hosts.json.tmp"};

// A file still held open is tried again for this long from its first
// attempt, with pauses doubling from the first to the longest.
inline constexpr std::chrono::milliseconds kDeleteWindow{3'000};
inline constexpr std::chrono::milliseconds kFirstPause{10};
inline constexpr std::chrono::milliseconds kLongestPause{250};

// How the erasure removes a file and passes time; tests replace them.
struct EraseHooks {
  using Clock = std::chrono::steady_clock;
  // Deletes one file (never a folder, never through a link); a missing file
  // is a success.
  std::function<std::error_code(const std::filesystem::path&)> remove_file;
  std::function<Clock::time_point()> now;
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;

  static EraseHooks standard();
};

// Whether the folder is an older copy of its profile, whose credential-store
// entries belong to the copy in use elsewhere. A healthy store asks the
// generation; a damaged one asks its generation when the open settled one,
// else whether the profile's `folder` entry names another folder.
asio::awaitable<std::expected<bool, CoreError>> is_older_copy(std::shared_ptr<keystore::SecretStore> keystore,
                                                              std::shared_ptr<const ProfileStore> store,
                                                              std::filesystem::path folder);

// Deletes every credential-store entry under the profile's prefix in the
// order of the listing; single deletions that fail are passed over. Only a
// failed listing fails (`internal` with the store's text).
asio::awaitable<std::expected<void, CoreError>> sweep_credentials(std::shared_ptr<keystore::SecretStore> keystore,
                                                                  std::string profile_id);

// Deletes the six files in order, then every temporary file the atomic
// writer left in the folder; the first that cannot go stops it with
// `internal` "cannot delete <name>: <system text>".
asio::awaitable<std::expected<void, CoreError>> delete_profile_files(std::filesystem::path folder,
                                                                     const EraseHooks& hooks);

// The end both roads share: marks the store forgotten, closes its database,
// deletes the files, empties the media cache and logs the outcome.
asio::awaitable<std::expected<ForgetOutcome, CoreError>> erase_files(std::shared_ptr<ProfileStore> store,
                                                                     std::filesystem::path folder,
                                                                     std::shared_ptr<media::MediaCache> media,
                                                                     ForgetOutcome outcome, const EraseHooks& hooks);

}  // namespace core::profile
