#pragma once
// An in-memory credential store for the tests of the code that uses one. It
// checks names and sizes exactly as the real store does, and lets a test make
// chosen operations fail.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keystore/keystore.hpp"

namespace keystore::testing {

class MemoryStore final : public SecretStore {
 public:
  enum class Op { Set, Get, Remove, List };

  std::string debug() const override;
  BackendKind kind() const noexcept override { return BackendKind::TestFile; }
  std::expected<void, KeystoreError> set(std::string_view name, std::span<const std::uint8_t> secret) override;
  std::expected<std::optional<base::SecretBytes>, KeystoreError> get(std::string_view name) override;
  std::expected<bool, KeystoreError> remove(std::string_view name) override;
  std::expected<std::vector<std::string>, KeystoreError> list(std::string_view prefix) override;

  // The next `times` calls of `op` (negative: every call) that pass the name
  // check fail with `error` and change nothing. With `name`, only calls for
  // that exact name (or list prefix) count.
  void fail(Op op, KeystoreError error, int times = 1, std::optional<std::string> name = std::nullopt);
  // A backend failure as the real store reports one: "credential store error on <name>: <text>".
  static KeystoreError backend_error(std::string_view name, std::string_view text = "injected failure");
  // The real store's answer when another process keeps the lock too long.
  static KeystoreError lock_timeout();

  // Direct access that bypasses checks, injected failures and call counts.
  void put(std::string_view name, std::span<const std::uint8_t> secret);
  void put(std::string_view name, std::string_view text);
  std::optional<std::vector<std::uint8_t>> peek(std::string_view name) const;
  bool contains(std::string_view name) const;
  std::vector<std::string> names() const;
  std::size_t calls(Op op) const;

 private:
  struct Failure {
    Op op;
    KeystoreError error;
    int times;
    std::optional<std::string> name;
  };
  // Counts the call and hands back the failure it should meet, if any.
  std::optional<KeystoreError> enter(Op op, std::string_view name);

  mutable std::mutex mu_;
  std::map<std::string, base::SecretBytes> secrets_;  // std::string orders by bytes
  std::vector<Failure> failures_;
  std::map<Op, std::size_t> calls_;
};

}  // namespace keystore::testing
