#include "core/profile/folders.hpp"

#include "base/hex.hpp"
#include "base/log.hpp"
#include "platform/atomic_file.hpp"
#include "proto/text.hpp"
#include "proto/ulid.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>

namespace core::profile {
namespace {

std::optional<std::string> read_text_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return s;
}

std::optional<std::string> read_trimmed(const fs::path& p) {
  auto text = read_text_file(p);
  if (!text || !proto::text::is_utf8(*text)) return std::nullopt;
  return std::string(proto::text::trim(*text));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

fs::path active_profile_dir(const fs::path& data_dir) {
  auto id = read_trimmed(data_dir / "active-profile.txt");
  if (!id || !is_valid_id(*id)) return data_dir;
  fs::path dir = data_dir / "profiles" / *id;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return dir;
  return data_dir;
}

fs::path data_dir_of(const fs::path& profile_dir) {
  fs::path dir = profile_dir;
  // "a/profiles/p-x/" has an empty last element; look at the folder itself.
  if (!dir.empty() && !dir.has_filename()) dir = dir.parent_path();
  fs::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return profile_dir;
  if (!ascii_iequals(parent.filename().string(), "profiles")) return profile_dir;
  fs::path grand = parent.parent_path();
  if (grand.empty() || grand == parent) return profile_dir;
  return grand;
}

std::optional<std::string> read_id_marker(const fs::path& profile_dir) {
  auto id = read_trimmed(profile_dir / "profile_id");
  if (!id || id->empty()) return std::nullopt;
  return id;
}

std::optional<std::string> folder_profile_id(const fs::path& profile_dir) {
  auto id = read_id_marker(profile_dir);
  if (!id || !is_valid_id(*id)) return std::nullopt;
  return id;
}

std::string new_profile_id() {
  std::string id = "p-" + proto::ulid::Ulid::generate().to_text();
  for (char& c : id)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return id;
}

bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string new_nonce() {
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  return base::hex_lower(raw);
}

std::string keystore_name(std::string_view profile_id, std::string_view entry) {
  std::string name = "vellum/";
  name += profile_id;
  name += '/';
  name += entry;
  return name;
}

std::expected<std::optional<base::SecretBytes>, CoreError> keystore_get(keystore::SecretStore& store,
                                                                        std::string_view name) {
  auto got = store.get(name);
  if (!got) return std::unexpected(core_error_from_keystore(got.error()));
  if (!*got) return std::optional<base::SecretBytes>();
  // The copy has exactly the secret's length; the store's buffer, spare
  // capacity included, is wiped when `got` goes.
  return std::optional<base::SecretBytes>(base::SecretBytes((*got)->span()));
}

std::expected<void, CoreError> keystore_set(keystore::SecretStore& store, std::string_view name,
                                            std::span<const std::uint8_t> bytes) {
  if (auto r = store.set(name, bytes); !r) return std::unexpected(core_error_from_keystore(r.error()));
  return {};
}

std::expected<void, CoreError> write_file_replacing(const fs::path& final_path, std::string_view content) {
  if (auto r = platform::write_file_atomic(final_path, content); !r) return std::unexpected(core_error_from_io(r.error()));
  return {};
}

std::expected<void, CoreError> write_active_profile(const fs::path& data_dir, std::string_view id) {
  return write_file_replacing(data_dir / "active-profile.txt", id);
}

std::expected<std::string, CoreError> new_profile(const fs::path& current_profile_dir) {
  fs::path data_dir = data_dir_of(current_profile_dir);
  std::string id = new_profile_id();
  std::error_code ec;
  fs::create_directories(data_dir / "profiles" / id, ec);
  if (ec) return std::unexpected(core_error_from_io(ec));
  if (auto r = write_active_profile(data_dir, id); !r) return std::unexpected(r.error());
  base::log::info("vellum_core::profile", "new profile folder prepared");
  return id;
}

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FolderLock, CoreError> lock_folder(const fs::path& profile_dir) {
  std::error_code ec;
  fs::create_directories(profile_dir, ec);
  if (ec) return std::unexpected(core_error_from_io(ec));
  // O_CLOEXEC: the program restarts itself and starts an updater; an
  // inherited descriptor would keep the lock alive in the child.
  // A link planted in its place (even a dangling one, which would create its
  // target) is refused by O_NOFOLLOW, a FIFO or device by the type check
  // (O_NONBLOCK keeps the open itself from waiting on one), and a file of
  // another user because its owner could take the lock away from us.
  fs::path lock_path = profile_dir / "profile.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(core_error_from_io(std::error_code(errno, std::generic_category())));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(core_error_from_io(std::error_code(err, std::generic_category())));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected(CoreError::internal(S_ISREG(st.st_mode) ? "profile.lock is not owned by this user"
                                                                    : "profile.lock is not a regular file"));
  }
  // flock covers the whole file and belongs to this open file description, so
  // a second open in this process is refused just like another process.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(CoreError::make(CoreErrorCode::ProfileLocked, std::string(kProfileLockedDetail)));
    return std::unexpected(core_error_from_io(std::error_code(err, std::generic_category())));
  }
  return FolderLock(fd);
}

bool is_in_use_error(const std::error_code& ec) {
  // Access denied, sharing and lock violations on the desktop system this
  // was first written for; their nearest errno values here.
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return false;
  switch (ec.value()) {
    case EACCES:
    case EBUSY:
    case ETXTBSY:
      return true;
    default:
      return false;
  }
}

std::uint64_t now_unix_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace core::profile
