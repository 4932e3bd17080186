#pragma once
// The credential store: each secret is one credential of the platform's
// per-user vault, and every operation holds the per-user lock that all of the
// program's processes (the app, the updater step, the forget run) share, so
// none of them reads a secret another is half-way through replacing.
#include <chrono>
#include <memory>
#include <string>

#include "keystore/keystore.hpp"
#include "platform/credential_vault.hpp"
#include "platform/named_lock.hpp"

namespace keystore::wincred {

inline constexpr std::chrono::milliseconds kLockLimit{30'000};

struct Options {
  std::shared_ptr<platform::CredentialVault> vault;
  std::shared_ptr<platform::NamedLock> lock;
  // How long an operation waits for the lock before it fails.
  std::chrono::milliseconds lock_limit = kLockLimit;
  // Put before every name to form the target; empty in every store the program opens.
  std::string prefix{};
};

class WinCred final : public SecretStore {
 public:
  explicit WinCred(Options options);

  // WinCred { kind: Wincred, prefix: "" }
  std::string debug() const override;
  BackendKind kind() const noexcept override { return BackendKind::Wincred; }
  std::expected<void, KeystoreError> set(std::string_view name, std::span<const std::uint8_t> secret) override;
  std::expected<std::optional<base::SecretBytes>, KeystoreError> get(std::string_view name) override;
  std::expected<bool, KeystoreError> remove(std::string_view name) override;
  std::expected<std::vector<std::string>, KeystoreError> list(std::string_view prefix) override;

  const std::string& prefix() const noexcept { return options_.prefix; }

 private:
  std::expected<platform::LockGuard, KeystoreError> lock() const;
  // Removes every credential under the target; whether anything went.
  std::expected<bool, KeystoreError> delete_all(const std::string& target) const;
  std::expected<bool, KeystoreError> exists(const std::string& target) const;

  Options options_;
};

// The store over the platform's vault folder and per-user lock. Only the
// default backend exists; any other choice is BackendUnavailable.
std::expected<std::shared_ptr<SecretStore>, KeystoreError> open(KeystoreSpec spec = KeystoreSpec::Default);

}  // namespace keystore::wincred
