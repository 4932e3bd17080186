/*
 * Keeps a two-level map, key path to value name to value, in one JSON file. Reads load and parse
 * the file anew on each call and take no lock, relying on the atomic replace to show them either
 * the old or the new contents whole. Changes go through update, which holds the file lock while it
 * loads, edits and rewrites, so that concurrent writers build on each other's results. Nothing is
 * cached between calls, so several handles on the same file agree.
 */
#include "platform/user_registry.hpp"

#include "json/json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_lock.hpp"
#include "platform/posix_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

namespace platform {

namespace {

// Ten seconds; a writer that cannot get the lock in that time returns an error instead of waiting
// on.
constexpr std::chrono::milliseconds kLockLimit{10'000};

// A value is a number (a 32-bit value) or a string.
using Values = std::map<std::string, json::Value>;
using Keys = std::map<std::string, Values>;

class FileRegistry final : public UserRegistry {
 public:
  explicit FileRegistry(std::filesystem::path file)
      : file_(std::move(file)), lock_(open_file_lock(file_.string() + ".lock")) {}

  std::expected<std::optional<std::uint32_t>, std::string> read_dword(std::string_view key,
                                                                      std::string_view name) override {
    // A failed load is passed on as an error, so callers can tell it from a value that does not
    // exist.
    auto keys = load();
    if (!keys) return std::unexpected(std::move(keys.error()));
    const auto k = keys->find(std::string(key));
    if (k == keys->end()) return std::optional<std::uint32_t>{};
    const auto v = k->second.find(std::string(name));
    if (v == k->second.end()) return std::optional<std::uint32_t>{};
    // A value of another kind reads as none, as a string does for a DWORD.
    if (v->second.kind() != json::Kind::u64 || v->second.as_u64() > UINT32_MAX) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v->second.as_u64()));
  }

  std::expected<std::optional<std::string>, std::string> read_string(std::string_view key,
                                                                     std::string_view name) override {
    auto keys = load();
    if (!keys) return std::unexpected(std::move(keys.error()));
    const auto k = keys->find(std::string(key));
    if (k == keys->end()) return std::optional<std::string>{};
    const auto v = k->second.find(std::string(name));
    if (v == k->second.end() || !v->second.is_string()) return std::optional<std::string>{};
    return std::optional<std::string>(v->second.as_string());
  }

  std::expected<bool, std::string> write_string(std::string_view key, std::string_view name, std::string_view value,
                                                MissingKey missing) override {
    // update reports just success or failure, so this flag carries out whether the key was there
    // or could be created.
    bool written = false;
    auto done = update([&](Keys& keys) {
      auto k = keys.find(std::string(key));
      if (k == keys.end()) {
        // Returning false makes update skip the write; the caller then gets false, not an error.
        if (missing == MissingKey::refuse) return false;
        k = keys.emplace(std::string(key), Values{}).first;
      }
      // Replaces whatever the name held before, a number included.
      k->second[std::string(name)] = json::Value(std::string(value));
      written = true;
      return true;
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return written;
  }

  std::expected<bool, std::string> has_key(std::string_view key) override {
    auto keys = load();
    if (!keys) return std::unexpected(std::move(keys.error()));
    return keys->contains(std::string(key));
  }

  std::expected<void, std::string> write_dword(std::string_view key, std::string_view name,
                                               std::uint32_t value) override {
    return update([&](Keys& keys) {
      // Both subscripts insert what is missing, so a number's key is always created; there is no
      // refuse option as for strings.
      keys[std::string(key)][std::string(name)] = json::Value(static_cast<std::uint64_t>(value));
      return true;
    });
  }

  std::expected<bool, std::string> delete_value(std::string_view key, std::string_view name) override {
    bool found = false;
    auto done = update([&](Keys& keys) {
      const auto k = keys.find(std::string(key));
      if (k == keys.end()) return false;
      found = k->second.erase(std::string(name)) > 0;
      // A key goes away with its last value, after which has_key gives false and a refusing
      // write_string no longer writes to it.
      if (k->second.empty()) keys.erase(k);
      // When there was nothing to delete, the file is not rewritten.
      return found;
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return found;
  }

 private:
  // The whole file; an absent file is empty. A file that does not read is an
  // error rather than empty, so that a write never throws away its values.
  std::expected<Keys, std::string> load() const {
    // With O_NOFOLLOW a symbolic link in place of the file fails to open and is reported as an
    // error.
    posix::Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
      if (errno == ENOENT) return Keys{};
      return std::unexpected(posix::errno_text("open " + file_.string(), errno));
    }
    std::string text;
    char buf[4096];
    for (;;) {
      const long n = posix::read_up_to(fd.get(), buf, sizeof buf);
      if (n < 0) return std::unexpected(posix::errno_text("read " + file_.string(), static_cast<int>(-n)));
      text.append(buf, static_cast<std::size_t>(n));
      // A short count is taken as the end of the file. A file of exactly 4096 bytes fills the
      // buffer once, and the next round reads 0 and stops.
      if (n < static_cast<long>(sizeof buf)) break;
    }
    auto keys = json::from_json<Keys>(text);
    if (!keys) return std::unexpected(fmt::format("{} is not readable: {}", file_.string(), keys.error().message()));
    return std::move(*keys);
  }

  // Runs change on a freshly loaded map and writes the map back if change returns true. A false
  // return is still a success, with the file left as it was.
  template <class F>
  std::expected<void, std::string> update(F change) {
    // The lock file lives beside the settings, so the folder comes first.
    std::error_code ec;
    const auto dir = file_.parent_path();
    // create_directories returns true when it made the folder, so one that already existed keeps
    // its mode. The chmod applies to the last folder of the path, not to parents made along the
    // way.
    if (std::filesystem::create_directories(dir, ec) && !ec) ::chmod(dir.c_str(), 0700);
    if (ec) return std::unexpected(fmt::format("create {}: {}", dir.string(), ec.message()));
    auto held = lock_->acquire(kLockLimit);
    if (!held) return std::unexpected(held.error().message);
    // Must come after the lock is taken: a map loaded earlier could miss another writer's change,
    // and writing it back would undo that change.
    auto keys = load();
    if (!keys) return std::unexpected(std::move(keys.error()));
    if (!change(*keys)) return {};
    AtomicWriteOptions options;
    options.mode = 0600;
    if (auto w = write_file_atomic(file_, json::to_json_indented(*keys), options); !w)
      return std::unexpected(fmt::format("write {}: {}", file_.string(), w.error().message()));
    return {};
  }

  std::filesystem::path file_;
  std::shared_ptr<NamedLock> lock_;
};

}  // namespace

std::optional<std::filesystem::path> default_registry_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty path is passed over as if the variable were unset, and HOME is tried next.
  if (config != nullptr && std::filesystem::path(config).is_absolute())
    return std::filesystem::path(config) / "brindle" / "registry.json";
  const char* home = std::getenv("HOME");
  if (home != nullptr && std::filesystem::path(home).is_absolute())
    return std::filesystem::path(home) / ".config" / "brindle" / "registry.json";
  return std::nullopt;
}

std::shared_ptr<UserRegistry> open_user_registry(std::filesystem::path file) {
  return std::make_shared<FileRegistry>(std::move(file));
}

}  // namespace platform
