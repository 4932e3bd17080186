/*
 * Keeps secrets in a sorted map in memory, guarded by one mutex, and answers as a credential store
 * would. Set, get, remove and list follow one path: check the name or prefix, take the lock, let
 * enter count the call and look for an injected failure, and only then touch the map. The helpers
 * for tests take the same lock but skip the check and enter, so they are neither counted nor made
 * to fail.
 */
#include "keystore/testing/memory_store.hpp"

#include <fmt/format.h>

namespace keystore::testing {

std::string MemoryStore::debug() const {
  std::lock_guard lk(mu_);
  return fmt::format("MemoryStore {{ kind: {}, secrets: {} }}", debug_name(kind()), secrets_.size());
}

// The caller must hold mu_. Failures are tried in the order they were added and the first match
// wins; for a list, name is the prefix.
std::optional<KeystoreError> MemoryStore::enter(Op op, std::string_view name) {
  ++calls_[op];
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->op != op || (it->name && *it->name != name)) continue;
    // Copied before the erase below, which destroys the entry and invalidates the iterator.
    KeystoreError e = it->error;
    // With times at 2, the first match leaves 1 and the second erases the entry. A negative count
    // is never lowered, so that entry stays.
    if (it->times > 0 && --it->times == 0) failures_.erase(it);
    return e;
  }
  return std::nullopt;
}

std::expected<void, KeystoreError> MemoryStore::set(std::string_view name, std::span<const std::uint8_t> secret) {
  // Done before enter, so a refused call is not counted and uses up no injected failure.
  if (auto ok = check_set(name, secret.size()); !ok) return ok;
  std::lock_guard lk(mu_);
  if (auto f = enter(Op::Set, name)) return std::unexpected(*f);
  secrets_.insert_or_assign(std::string(name), base::SecretBytes(secret));
  return {};
}

std::expected<std::optional<base::SecretBytes>, KeystoreError> MemoryStore::get(std::string_view name) {
  if (auto ok = check_name(name); !ok) return std::unexpected(ok.error());
  std::lock_guard lk(mu_);
  if (auto f = enter(Op::Get, name)) return std::unexpected(*f);
  auto it = secrets_.find(std::string(name));
  if (it == secrets_.end()) return std::optional<base::SecretBytes>();
  return std::optional<base::SecretBytes>(it->second.clone());
}

std::expected<bool, KeystoreError> MemoryStore::remove(std::string_view name) {
  if (auto ok = check_name(name); !ok) return std::unexpected(ok.error());
  std::lock_guard lk(mu_);
  if (auto f = enter(Op::Remove, name)) return std::unexpected(*f);
  return secrets_.erase(std::string(name)) > 0;
}

std::expected<std::vector<std::string>, KeystoreError> MemoryStore::list(std::string_view prefix) {
  if (auto ok = check_list_prefix(prefix); !ok) return std::unexpected(ok.error());
  std::lock_guard lk(mu_);
  if (auto f = enter(Op::List, prefix)) return std::unexpected(*f);
  std::vector<std::string> out;
  // Names that share a prefix are neighbours in byte order, so the walk starts at the first
  // candidate and stops at the first mismatch.
  for (auto it = secrets_.lower_bound(std::string(prefix)); it != secrets_.end() && it->first.starts_with(prefix); ++it)
    out.push_back(it->first);
  return out;
}

void MemoryStore::fail(Op op, KeystoreError error, int times, std::optional<std::string> name) {
  std::lock_guard lk(mu_);
  failures_.push_back({op, std::move(error), times, std::move(name)});
}

KeystoreError MemoryStore::backend_error(std::string_view name, std::string_view text) {
  return KeystoreError::backend(name, text);
}

KeystoreError MemoryStore::lock_timeout() {
  return KeystoreError::backend("/tmp/vellum-credman-0.lock", "timed out after 30 s");
}

void MemoryStore::put(std::string_view name, std::span<const std::uint8_t> secret) {
  std::lock_guard lk(mu_);
  secrets_.insert_or_assign(std::string(name), base::SecretBytes(secret));
}

void MemoryStore::put(std::string_view name, std::string_view text) {
  // No lock here: the overload called takes it, and one thread may not lock mu_ twice.
  put(name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<std::uint8_t>> MemoryStore::peek(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = secrets_.find(std::string(name));
  if (it == secrets_.end()) return std::nullopt;
  auto s = it->second.span();
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

bool MemoryStore::contains(std::string_view name) const {
  std::lock_guard lk(mu_);
  return secrets_.contains(std::string(name));
}

std::vector<std::string> MemoryStore::names() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [n, _] : secrets_) out.push_back(n);
  return out;
}

std::size_t MemoryStore::calls(Op op) const {
  std::lock_guard lk(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace keystore::testing
