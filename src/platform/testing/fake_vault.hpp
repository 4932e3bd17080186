#pragma once
// In-memory stand-ins for the credential vault and the named lock, for tests
// that need to observe or break what the store does with them.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/credential_vault.hpp"
#include "platform/named_lock.hpp"

namespace platform::testing {

// Behaves like the Windows credential manager where that matters to a store:
// enumerate matches the prefix without regard to case and answers NotFound
// when nothing matches, and a target may hold several credentials at once
// (each remove takes one away).
class FakeVault final : public CredentialVault {
 public:
  enum class Op { Read, Write, Remove, Enumerate };

  std::expected<base::SecretBytes, VaultError> read(std::string_view target) override;
  std::expected<void, VaultError> write(std::string_view target, std::span<const std::uint8_t> blob) override;
  std::expected<void, VaultError> remove(std::string_view target) override;
  std::expected<std::vector<std::string>, VaultError> enumerate(std::string_view prefix) override;

  // The next `times` calls of `op` (negative: every call) fail with `error`.
  void fail(Op op, VaultError error, int times = 1);
  // Puts a credential in place without counting a call.
  void put(std::string_view target, std::span<const std::uint8_t> blob, int copies = 1);
  std::optional<std::vector<std::uint8_t>> peek(std::string_view target) const;
  int copies(std::string_view target) const;
  std::size_t calls(Op op) const;
  // The prefixes enumerate was asked for, in order.
  std::vector<std::string> enumerated() const;

 private:
  struct Entry {
    base::SecretBytes blob;
    int copies = 1;
  };
  struct Failure {
    VaultError error;
    int times;
  };
  std::optional<VaultError> take_failure(Op op);

  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::map<Op, Failure> failures_;
  std::map<Op, std::size_t> calls_;
  std::vector<std::string> enumerated_;
};

// A lock that really excludes, and records how it is used.
class FakeLock final : public NamedLock {
 public:
  explicit FakeLock(std::string name = "fake-lock") : name_(std::move(name)) {}

  const std::string& name() const noexcept override { return name_; }
  std::expected<LockGuard, LockError> acquire(std::chrono::milliseconds limit) override;

  // While set, every acquire fails at once with this error, as if the wait ran out.
  void fail(std::optional<LockError> error);
  std::size_t acquisitions() const;
  bool held() const;
  // The limits acquire was given.
  std::vector<std::chrono::milliseconds> limits() const;

 private:
  class Hold;
  std::string name_;
  std::timed_mutex lock_;
  mutable std::mutex mu_;
  std::optional<LockError> failure_;
  std::size_t acquisitions_ = 0;
  bool held_ = false;
  std::vector<std::chrono::milliseconds> limits_;
};

}  // namespace platform::testing
