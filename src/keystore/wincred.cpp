#include "keystore/wincred.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/file_lock.hpp"
#include "platform/file_vault.hpp"

namespace keystore::wincred {
namespace {

using platform::VaultError;

constexpr int kDeleteTries = 4;

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("timed out after {} s", limit.count() / 1000);
  return fmt::format("timed out after {} ms", limit.count());
}

}  // namespace

WinCred::WinCred(Options options) : options_(std::move(options)) {}

std::string WinCred::debug() const {
  std::string prefix;
  for (char c : options_.prefix) {
    if (c == '"' || c == '\\') prefix.push_back('\\');
    prefix.push_back(c);
  }
  return fmt::format("WinCred {{ kind: {}, prefix: \"{}\" }}", debug_name(kind()), prefix);
}

std::expected<platform::LockGuard, KeystoreError> WinCred::lock() const {
  auto guard = options_.lock->acquire(options_.lock_limit);
  if (guard) return std::move(*guard);
  const auto& err = guard.error();
  return std::unexpected(KeystoreError::backend(
      options_.lock->name(),
      err.kind == platform::LockError::Kind::TimedOut ? limit_text(options_.lock_limit) : err.message));
}

std::expected<void, KeystoreError> WinCred::set(std::string_view name, std::span<const std::uint8_t> secret) {
  if (auto ok = check_set(name, secret.size()); !ok) return ok;
  auto held = lock();
  if (!held) return std::unexpected(held.error());
  const std::string target = options_.prefix + std::string(name);
  // A Windows credential of another persistence would be deleted first and
  // its user name, comment and alias carried over; a vault file has none.
  if (auto ok = options_.vault->write(target, secret); !ok)
    return std::unexpected(KeystoreError::backend(target, to_string(ok.error())));
  return {};
}

std::expected<std::optional<base::SecretBytes>, KeystoreError> WinCred::get(std::string_view name) {
  if (auto ok = check_name(name); !ok) return std::unexpected(ok.error());
  auto held = lock();
  if (!held) return std::unexpected(held.error());
  const std::string target = options_.prefix + std::string(name);
  auto blob = options_.vault->read(target);
  if (blob) return std::optional<base::SecretBytes>(std::move(*blob));
  if (blob.error().not_found()) return std::optional<base::SecretBytes>();
  return std::unexpected(KeystoreError::backend(target, to_string(blob.error())));
}

std::expected<bool, KeystoreError> WinCred::remove(std::string_view name) {
  if (auto ok = check_name(name); !ok) return std::unexpected(ok.error());
  auto held = lock();
  if (!held) return std::unexpected(held.error());
  const std::string target = options_.prefix + std::string(name);
  bool removed = false;
  if (auto ok = options_.vault->remove(target)) {
    removed = true;
  } else if (!ok.error().not_found()) {
    return std::unexpected(KeystoreError::backend(target, to_string(ok.error())));
  }
  auto rest = delete_all(target);
  if (!rest) return rest;
  return removed || *rest;
}

std::expected<bool, KeystoreError> WinCred::delete_all(const std::string& target) const {
  // With a prefix the target is not the name that was checked.
  if (!check_name(target)) return std::unexpected(KeystoreError::backend(target, "refusing to delete a target that is not ours"));
  // The Windows manager can keep several credentials under one target; take
  // them away one by one, a few times at most.
  for (int i = 0; i < kDeleteTries; ++i) {
    auto ok = options_.vault->remove(target);
    if (ok) continue;
    if (ok.error().not_found()) return i > 0;
    return std::unexpected(KeystoreError::backend(target, to_string(ok.error())));
  }
  auto present = exists(target);
  if (!present) return std::unexpected(present.error());
  if (*present) return std::unexpected(KeystoreError::backend(target, fmt::format("still present after {} deletes", kDeleteTries)));
  return true;
}

std::expected<bool, KeystoreError> WinCred::exists(const std::string& target) const {
  // Only presence matters: a vault file has no persistence to report. The
  // blob read here is wiped as it goes out of scope.
  auto blob = options_.vault->read(target);
  if (blob) return true;
  if (blob.error().not_found()) return false;
  return std::unexpected(KeystoreError::backend(target, to_string(blob.error())));
}

std::expected<std::vector<std::string>, KeystoreError> WinCred::list(std::string_view prefix) {
  if (auto ok = check_list_prefix(prefix); !ok) return std::unexpected(ok.error());
  const std::string full = options_.prefix + std::string(prefix);
  auto held = lock();
  if (!held) return std::unexpected(held.error());
  if (full.empty() || full.find('*') != std::string::npos)
    return std::unexpected(KeystoreError::backend(full, "refusing an empty or wildcard prefix"));
  auto found = options_.vault->enumerate(full);
  if (!found) {
    if (found.error().not_found()) return std::vector<std::string>();
    return std::unexpected(KeystoreError::backend(full, to_string(found.error())));
  }
  std::vector<std::string> names;
  names.reserve(found->size());
  // Vault entries are all of one type and their names are bytes already, so
  // there is no type to skip and no UTF-16 to decode.
  for (auto& target : *found) {
    // The vault may match without regard to case; this test does not.
    if (!target.starts_with(full)) continue;
    std::string name = target.substr(options_.prefix.size());
    if (check_name(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<std::shared_ptr<SecretStore>, KeystoreError> open(KeystoreSpec spec) {
  if (spec != KeystoreSpec::Default)
    return std::unexpected(KeystoreError::backend_unavailable(
        "docker-secret-file", "Windows hosts keep secrets in Credential Manager, never in files"));
  auto folder = platform::default_credential_folder();
  if (!folder) return std::unexpected(KeystoreError::backend("credential folder", folder.error()));
  // The lock file's name carries the user id where a mutex name would carry the SID.
  return std::make_shared<WinCred>(Options{
      .vault = platform::open_file_vault(std::move(*folder)),
      .lock = platform::open_file_lock(platform::default_lock_file()),
  });
}

}  // namespace keystore::wincred
