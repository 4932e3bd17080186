#pragma once
// The per-user settings that Windows keeps in the registry (HKCU): 32-bit
// values and strings by key path and name. On Linux one JSON file in the user's config
// folder, rewritten whole through an atomic replace under a lock, so two
// processes never lose each other's changes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class UserRegistry {
 public:
  virtual ~UserRegistry() = default;
  // None when the key or the value does not exist.
  virtual std::expected<std::optional<std::uint32_t>, std::string> read_dword(std::string_view key,
                                                                              std::string_view name) = 0;
  virtual std::expected<void, std::string> write_dword(std::string_view key, std::string_view name,
                                                       std::uint32_t value) = 0;
  // Whether there was a value to delete.
  virtual std::expected<bool, std::string> delete_value(std::string_view key, std::string_view name) = 0;

  // None when the key or the value does not exist or the value is no string.
  virtual std::expected<std::optional<std::string>, std::string> read_string(std::string_view key,
                                                                             std::string_view name) = 0;
  enum class MissingKey { create, refuse };
  // False (nothing written) when the key is missing and is not to be created.
  virtual std::expected<bool, std::string> write_string(std::string_view key, std::string_view name,
                                                        std::string_view value, MissingKey missing) = 0;
  virtual std::expected<bool, std::string> has_key(std::string_view key) = 0;
};

// $XDG_CONFIG_HOME/brindle/registry.json (when absolute), else
// $HOME/.config/brindle/registry.json; none without either.
std::optional<std::filesystem::path> default_registry_file();

// The folder is created (0700) on the first write; the lock is "<file>.lock".
std::shared_ptr<UserRegistry> open_user_registry(std::filesystem::path file);

}  // namespace platform
