#pragma once
// Named secrets of the profiles: what a name may be, the failures, and the
// store interface every other part of the program calls.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace keystore {

// A secret's blob may hold at most 5 × 512 bytes (the credential manager's limit).
inline constexpr std::size_t kMaxSecret = 2560;
inline constexpr std::size_t kMaxName = 200;

struct KeystoreError {
  enum class Kind {
    InvalidName,         // name: the text; text: the reason
    TooLarge,            // size: the refused secret's length
    BackendUnavailable,  // name: the backend; text: the reason
    Backend,             // name: the target, prefix or lock concerned; text: the error
  };
  Kind kind = Kind::Backend;
  std::string name;
  std::string text;
  std::size_t size = 0;

  static KeystoreError invalid_name(std::string_view name, std::string_view reason);
  static KeystoreError too_large(std::size_t size);
  static KeystoreError backend_unavailable(std::string_view backend, std::string_view reason);
  static KeystoreError backend(std::string_view name, std::string_view error);

  friend bool operator==(const KeystoreError&, const KeystoreError&) = default;
};

// "invalid entry name vellum/A/b: allowed characters are ...", ...
std::string to_string(const KeystoreError& e);

enum class BackendKind { Wincred, WincredNs, DockerSecretFile, TestFile };
// "Wincred", "WincredNs", ...
std::string_view debug_name(BackendKind kind) noexcept;

// Which backend the configuration asks for; only the default exists here.
enum class KeystoreSpec { Default, CredentialManager, File };

// A secret name: "vellum/" or "vizariz/", an id, "/", and a non-empty entry,
// at most 200 bytes of a-z 0-9 and - _ . : / @ + = ~ , %.
std::expected<void, KeystoreError> check_name(std::string_view name);
// A list prefix: a root and at least one whole "<id>/" segment.
std::expected<void, KeystoreError> check_list_prefix(std::string_view prefix);
// Nothing when every byte is allowed in a name, else the reason text.
std::optional<std::string_view> check_charset(std::string_view text) noexcept;
// What every store checks before `set` touches anything: the name, then the size.
std::expected<void, KeystoreError> check_set(std::string_view name, std::size_t size);

// The credential store. Shared by reference (std::shared_ptr) and safe to call
// from any thread; every operation is synchronous and may wait up to 30 s for
// the cross-process lock, so async callers run it on the blocking pool.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The debug form: type name and fields, never a secret.
  virtual std::string debug() const = 0;
  virtual BackendKind kind() const noexcept = 0;
  // Creates the secret or replaces its value. The store keeps no copy of the
  // caller's bytes once it returns.
  virtual std::expected<void, KeystoreError> set(std::string_view name, std::span<const std::uint8_t> secret) = 0;
  // The secret's bytes, now the caller's (wiped when the buffer goes), or
  // nothing when no secret has that name.
  virtual std::expected<std::optional<base::SecretBytes>, KeystoreError> get(std::string_view name) = 0;
  // True when a secret was removed, false when there was none. (`delete` is
  // taken by the language.)
  virtual std::expected<bool, KeystoreError> remove(std::string_view name) = 0;
  // Every name that begins with the prefix, in ascending byte order.
  virtual std::expected<std::vector<std::string>, KeystoreError> list(std::string_view prefix) = 0;
};

}  // namespace keystore
