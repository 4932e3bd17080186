#pragma once
// A per-user vault of named secrets: raw bytes under an exact target name.
// The caller serialises access (see NamedLock); the vault itself keeps no
// state between calls.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace platform {

struct VaultError {
  enum class Kind {
    NotFound,   // no credential has that target name
    TooLong,    // the target name or the blob exceeds the vault's limits
    BadFormat,  // a stored credential could not be read back
    Failure,    // the system refused (file system, permissions, ...)
  };
  Kind kind = Kind::Failure;
  std::string message;

  bool not_found() const noexcept { return kind == Kind::NotFound; }
  static VaultError missing() { return {Kind::NotFound, "no entry"}; }
  // "<what>: <system text> (errno <n>)"
  static VaultError from_errno(std::string_view what, int err);

  friend bool operator==(const VaultError&, const VaultError&) = default;
};

// The description a caller passes on.
inline const std::string& to_string(const VaultError& e) noexcept { return e.message; }

class CredentialVault {
 public:
  // Limits of one credential, as the Windows credential manager sets them.
  static constexpr std::size_t kMaxBlob = 2560;
  static constexpr std::size_t kMaxTarget = 512;

  virtual ~CredentialVault() = default;

  // The blob under exactly this target; NotFound when there is none.
  virtual std::expected<base::SecretBytes, VaultError> read(std::string_view target) = 0;
  // Creates or replaces the credential in one step: a reader sees the old
  // blob or the new one, never a mix.
  virtual std::expected<void, VaultError> write(std::string_view target, std::span<const std::uint8_t> blob) = 0;
  // NotFound when there was nothing to remove.
  virtual std::expected<void, VaultError> remove(std::string_view target) = 0;
  // Target names that begin with the prefix, in no particular order. A vault
  // may match more loosely than byte for byte (the Windows one ignores case),
  // so callers filter again. Nothing found is an empty list or NotFound.
  virtual std::expected<std::vector<std::string>, VaultError> enumerate(std::string_view prefix) = 0;
};

}  // namespace platform
