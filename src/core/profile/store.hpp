#pragma once
// The open profile: its id, database pool, store generation, cached binding,
// storage key and health. Shared by every task that works on the profile.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "core/view/status.hpp"
#include "core/error.hpp"
#include "core/profile/db.hpp"
#include "core/profile/records.hpp"
#include "keystore/keystore.hpp"

namespace core::profile {

namespace asio = boost::asio;

// The byte values are fixed. Within a process the health only gets worse:
// ok, then older_copy, then damaged, then forgotten.
enum class ProfileHealth : std::uint8_t { ok = 0, damaged = 1, older_copy = 2, forgotten = 3 };

class ProfileStore {
 public:
  // A store that opened with its storage key: health ok, generation 0.
  static std::shared_ptr<ProfileStore> new_shared(std::string id, Pool pool, base::SecretBytes storage_key);
  // A store that cannot be trusted and has no key: every sealed value is out of reach.
  static std::shared_ptr<ProfileStore> new_damaged(std::string id, Pool pool);

  const std::string& id() const noexcept { return id_; }
  const Pool& pool() const noexcept { return pool_; }
  bool has_storage_key() const noexcept { return key_.has_value(); }

  ProfileHealth health() const;
  // Keeps the worse of the current and the given health.
  void set_health(ProfileHealth h);
  // Passes only a healthy store: `profile_older_copy` or `profile_damaged` otherwise.
  std::expected<void, CoreError> check_usable() const;

  std::uint64_t generation() const noexcept { return generation_.load(); }
  void set_generation(std::uint64_t g) noexcept { generation_.exchange(g); }

  // The profile's state as the pages see it; `session_held` says whether a
  // login is in memory.
  view::ProfileStatus status(bool session_held) const;

  std::optional<Binding> binding() const;
  void set_binding(std::optional<Binding> b);

  bool is_replaced() const noexcept { return replaced_.load(); }
  // The in-memory mark only; profile::set_replaced keeps the row in step.
  void set_replaced_flag(bool replaced) noexcept { replaced_.store(replaced); }

  // Seals under the store's key for one table and row; `profile_damaged` without a key.
  std::expected<std::vector<std::uint8_t>, CoreError> seal(std::string_view table, std::string_view row,
                                                           std::span<const std::uint8_t> plaintext) const;
  // `profile_damaged`, with no detail, for a missing key or a value that does not open.
  std::expected<base::SecretBytes, CoreError> unseal(std::string_view table, std::string_view row,
                                                     std::span<const std::uint8_t> sealed) const;

  ProfileStore(std::string id, Pool pool, std::optional<base::SecretBytes> key, ProfileHealth health);

 private:
  const std::string id_;
  const Pool pool_;
  const std::optional<base::SecretBytes> key_;  // wiped when the last holder lets go
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> replaced_{false};
  mutable std::mutex health_mu_;
  ProfileHealth health_;
  mutable std::mutex binding_mu_;
  std::optional<Binding> binding_;
};

// The credential store's generation record: none when absent or not a record.
std::optional<GenRecord> parse_gen_record(const std::optional<base::SecretBytes>& entry);
std::string gen_record_json(const GenRecord& r);

// A bound profile logs in only with its own account: the full handle, or the
// bare user name, byte for byte.
std::expected<void, CoreError> check_same_account(const ProfileStore& store, std::string_view typed_handle);

// Whether another copy of the profile has moved the generation since this one opened.
asio::awaitable<std::expected<bool, CoreError>> read_generation(std::shared_ptr<keystore::SecretStore> keystore,
                                                                std::shared_ptr<const ProfileStore> store);

// Before every write of account data: refuses, and marks the store an older
// copy, once the credential store's generation is no longer the one this
// process raised.
asio::awaitable<std::expected<void, CoreError>> check_generation(std::shared_ptr<keystore::SecretStore> keystore,
                                                                 std::shared_ptr<ProfileStore> store);

// Makes a new profile in a folder whose database is open and migrated.
asio::awaitable<std::expected<std::shared_ptr<ProfileStore>, CoreError>> create_store(
    std::string id, std::filesystem::path folder, std::shared_ptr<keystore::SecretStore> keystore, Pool pool);

// Opens the profile in `folder`: identifies it, creates it when the folder
// holds none, checks and raises the store generation and checks the binding.
// A profile that cannot be trusted opens with a worse health, not a failure.
asio::awaitable<std::expected<std::shared_ptr<ProfileStore>, CoreError>> open_store(
    std::filesystem::path folder, std::shared_ptr<keystore::SecretStore> keystore, DbOptions db_options = {});

// Compares the binding kept in the database with the credential store's copy;
// sets the cached binding when they agree, marks the store damaged when not.
asio::awaitable<std::expected<void, CoreError>> check_binding(std::shared_ptr<ProfileStore> store,
                                                              std::shared_ptr<keystore::SecretStore> keystore);

// Binds a fresh profile to its account: the sealed meta row, then the
// credential store's copy, then the cached binding. A profile bound to the
// same account is left as it is; one bound to another refuses with
// `profile_bound_other`.
asio::awaitable<std::expected<void, CoreError>> store_binding(std::shared_ptr<ProfileStore> store,
                                                              std::shared_ptr<keystore::SecretStore> keystore,
                                                              Binding binding);

// Marks the device replaced (the `replaced` row holding "1") or clears the
// mark (the row removed); the in-memory flag follows only once the row did.
asio::awaitable<std::expected<void, CoreError>> set_replaced(std::shared_ptr<ProfileStore> store, bool replaced);

// The folder's path as the `folder` entry holds it: each byte that is not
// UTF-8 becomes U+FFFD.
std::string folder_entry_text(const std::filesystem::path& folder);

// The credential store's limit for one value, and so for the `folder` entry.
inline constexpr std::size_t kFolderEntryLimit = 2560;

}  // namespace core::profile
