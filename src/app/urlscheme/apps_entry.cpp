/*
 * Reads and updates the installed copy's entry through the user registry, and tells whether a
 * folder written there is a given one. Strings pass through one reader that drops whatever the
 * system's registry could not have held, so a damaged value looks like a missing one to the
 * callers. The store shares ownership of the registry and works on a single key.
 */
#include "app/urlscheme/apps_entry.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "proto/text.hpp"

namespace app::urlscheme {
namespace {

// The stored size bounds of a registry string, its NUL included.
constexpr std::size_t kMinStoredBytes = 2;
constexpr std::size_t kMaxStoredBytes = 65536;

// Bytes the text takes as UTF-16 with its terminating NUL.
std::size_t stored_size(std::string_view utf8) {
  // Starts at 1 for the NUL. A character above 0xFFFF takes two units, so one such character gives
  // (1 + 2) * 2 = 6 bytes.
  std::size_t units = 1;
  for (std::size_t pos = 0; pos < utf8.size();) units += proto::text::next_scalar(utf8, pos) > 0xFFFF ? 2 : 1;
  return units * 2;
}

// Trims again after the quotes are gone, since blanks may stand inside them: " \" /opt/x \" "
// becomes "/opt/x".
std::string_view trim_quotes(std::string_view s) {
  s = proto::text::trim(s);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return proto::text::trim(s);
}

class RegistryAppsEntry final : public AppsEntryStore {
 public:
  RegistryAppsEntry(std::shared_ptr<platform::UserRegistry> registry, std::string key)
      : registry_(std::move(registry)), key_(std::move(key)) {}

  std::optional<AppsEntry> read_entry() override {
    auto present = registry_->has_key(key_);
    // A look-up that fails is treated like an absent key.
    if (!present || !*present) return std::nullopt;
    return AppsEntry{read_string(*registry_, key_, "InstallLocation"), read_string(*registry_, key_, "DisplayVersion")};
  }

  std::expected<void, std::string> set_display_version(std::string_view version) override {
    auto written = registry_->write_string(key_, "DisplayVersion", version, platform::UserRegistry::MissingKey::refuse);
    // Two separate answers: an error means the write failed, while false means that the key does
    // not exist and was not created.
    if (!written) return std::unexpected("RegSetValueExW failed: " + written.error());
    if (!*written) return std::unexpected("RegOpenKeyExW failed: " + std::to_string(ENOENT));
    return {};
  }

 private:
  std::shared_ptr<platform::UserRegistry> registry_;
  std::string key_;
};

}  // namespace

std::optional<std::string> read_string(platform::UserRegistry& registry, std::string_view key, std::string_view name) {
  auto value = registry.read_string(key, name);
  if (!value || !*value) return std::nullopt;
  // Must come before the size is worked out, which walks the text character by character as UTF-8.
  if (!proto::text::is_utf8(**value)) return std::nullopt;
  const std::size_t size = stored_size(**value);
  if (size < kMinStoredBytes || size > kMaxStoredBytes) return std::nullopt;
  return std::move(*value);
}

std::unique_ptr<AppsEntryStore> registry_apps_entry(std::shared_ptr<platform::UserRegistry> registry, std::string key) {
  return std::make_unique<RegistryAppsEntry>(std::move(registry), std::move(key));
}

bool same_folder(std::string_view a, const std::filesystem::path& b) {
  const std::string_view folder = trim_quotes(a);
  if (folder.empty()) return false;
  struct stat sa {}, sb {};
  if (::stat(std::string(folder).c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // An inode number is unique only within its device, so both must agree. Two spellings of one
  // folder, such as a path through a link, therefore match.
  return S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace app::urlscheme
