/*
 * Keeps each credential in its own file inside a private folder: the file name is the SHA-256 of
 * the target in hex, and the content is a short header, the target name and the raw blob.
 * Operations open and check the folder, then work relative to that descriptor, so replacing the
 * folder's path midway does not redirect them. Writing goes through a synced temporary file that
 * is renamed into place; writing, removing and listing also sweep temporaries left by a crash.
 * That sweep relies on the caller holding the lock for the whole call.
 */
#include "platform/file_vault.hpp"

#include "base/hex.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/posix_fd.hpp"

namespace platform {
namespace {

using posix::Fd;
using posix::errno_text;

// parse_header and write put the length at fixed offsets 4 and 5, which holds only while this is
// four characters long.
constexpr std::string_view kMagic = "bcv1";
constexpr std::size_t kHeader = kMagic.size() + 2;
constexpr std::size_t kHashHex = 2 * crypto_hash_sha256_BYTES;
// The dot and the dash are not hex digits, so a temporary name can never pass for a credential's
// file name.
constexpr std::string_view kTempPrefix = ".tmp-";

// An empty variable counts as unset, so callers need only test for null.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// An empty string passes, so callers check the length themselves.
bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string hex(std::span<const unsigned char> bytes) { return base::hex_lower(bytes); }

// Parses "bcv1" + length + name; gives the name, or nothing when the bytes
// are not the start of a credential file.
std::optional<std::string_view> parse_header(std::string_view data) {
  if (data.size() < kHeader || data.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  // The length is big-endian: bytes 0x01 0x2c give 1 * 256 + 44 = 300. Without the casts, a byte
  // from 0x80 up could sign-extend and spoil the result.
  std::size_t len = (static_cast<unsigned char>(data[4]) << 8) | static_cast<unsigned char>(data[5]);
  // The data may be just the start of a file, as in enumerate, so the whole name must be present
  // but nothing is required of the blob after it.
  if (len == 0 || len > CredentialVault::kMaxTarget || data.size() < kHeader + len) return std::nullopt;
  // This is a view into data and is valid only as long as that buffer.
  return data.substr(kHeader, len);
}

// An empty name is refused because parse_header rejects a zero length, so such a credential could
// not be read back.
std::expected<void, VaultError> check_target(std::string_view target) {
  if (target.empty()) return std::unexpected(VaultError{VaultError::Kind::Failure, "empty target name"});
  if (target.size() > CredentialVault::kMaxTarget)
    return std::unexpected(VaultError{VaultError::Kind::TooLong,
                                      fmt::format("target name longer than {} bytes", CredentialVault::kMaxTarget)});
  return {};
}

// Creates every missing component of `dir` with mode 0700; existing ones are
// left as they are.
int make_folders(const std::filesystem::path& dir) {
  std::filesystem::path sofar;
  for (const auto& part : dir) {
    sofar /= part;
    // The root needs no creating, and a trailing slash in the path yields an empty last component.
    if (part == "/" || part.empty()) continue;
    // EEXIST is also what mkdir reports when something other than a folder has the name;
    // open_folder then fails on it through O_DIRECTORY.
    if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// The names in a folder, "." and ".." left out; an errno on failure.
std::expected<std::vector<std::string>, int> folder_entries(int dirfd) {
  // closedir also closes the descriptor the stream was built on, so the listing uses a duplicate
  // and the caller's dirfd stays open.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int err = errno;
    ::close(dup);
    return std::unexpected(err);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  ::rewinddir(d);  // the duplicate shares the offset of earlier listings
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      return names;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
}

class FileVault final : public CredentialVault {
 public:
  FileVault(std::filesystem::path folder, FileVaultHooks hooks)
      : folder_(std::move(folder)), hooks_(std::move(hooks)) {}

  std::expected<base::SecretBytes, VaultError> read(std::string_view target) override {
    if (auto ok = check_target(target); !ok) return std::unexpected(ok.error());
    auto dir = open_folder(false);
    if (!dir) return std::unexpected(dir.error());
    // O_NOFOLLOW refuses a link in the file's place. O_NONBLOCK keeps the open from hanging on a
    // FIFO, so that the file type check below is reached.
    Fd fd(::openat(dir->get(), credential_file_name(target).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
      if (errno == ENOENT) return std::unexpected(VaultError::missing());
      return std::unexpected(VaultError::from_errno("open credential file", errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(VaultError::from_errno("stat credential file", errno));
    // 6 + 512 + 2560 = 3078 bytes, the largest file write can produce. Testing the size before
    // allocating also bounds the buffer.
    constexpr auto kMaxFile = kHeader + kMaxTarget + kMaxBlob;
    if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kMaxFile)
      return std::unexpected(bad_file());
    // One byte more than the file should hold, to notice a file that grew.
    base::SecretBytes content(static_cast<std::size_t>(st.st_size) + 1);
    long got = posix::read_up_to(fd.get(), content.data(), content.size());
    if (got < 0) return std::unexpected(VaultError::from_errno("read credential file", static_cast<int>(-got)));
    std::string_view data(reinterpret_cast<const char*>(content.data()), static_cast<std::size_t>(got));
    auto name = parse_header(data);
    // The stored name must equal the target, so a file moved or copied into another credential's
    // place counts as damaged.
    if (!name || *name != target || data.size() > kMaxFile) return std::unexpected(bad_file());
    auto blob = data.substr(kHeader + name->size());
    return base::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()));
  }

  std::expected<void, VaultError> write(std::string_view target, std::span<const std::uint8_t> blob) override {
    if (auto ok = check_target(target); !ok) return std::unexpected(ok.error());
    // Tested before open_folder, so a refused blob does not even create the folder.
    if (blob.size() > kMaxBlob)
      return std::unexpected(
          VaultError{VaultError::Kind::TooLong, fmt::format("blob longer than {} bytes", kMaxBlob)});
    auto dir = open_folder(true);
    if (!dir) return std::unexpected(dir.error());

    // The whole file in one buffer, wiped when it goes.
    base::SecretBytes content(kHeader + target.size() + blob.size());
    std::memcpy(content.data(), kMagic.data(), kMagic.size());
    // High byte first, as parse_header expects. check_target caps the size at 512, stored as 0x02
    // 0x00, so two bytes are enough.
    content.data()[4] = static_cast<std::uint8_t>(target.size() >> 8);
    content.data()[5] = static_cast<std::uint8_t>(target.size() & 0xff);
    std::memcpy(content.data() + kHeader, target.data(), target.size());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!blob.empty()) std::memcpy(content.data() + kHeader + target.size(), blob.data(), blob.size());

    const std::string final_name = credential_file_name(target);
    std::array<unsigned char, 8> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    // Carrying the final name lets remove_stale_temps find the leftovers of this one credential.
    // The random part, 16 hex digits, keeps a leftover from colliding with the O_EXCL create
    // below.
    const std::string temp_name = fmt::format("{}{}-{}", kTempPrefix, final_name, hex(nonce));

    Fd fd(::openat(dir->get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(VaultError::from_errno("create temporary credential file", errno));
    // The exit for failures once the temporary file exists. The error number arrives as an
    // argument, read before the close and unlink here can change errno. With keep_temp the file
    // stays behind, as it would after a crash.
    auto fail = [&](std::string_view what, int err) {
      fd.reset();
      if (!hooks_.keep_temp) ::unlinkat(dir->get(), temp_name.c_str(), 0);
      return std::unexpected(VaultError::from_errno(what, err));
    };
    // The umask may have taken bits away; the mode must be exact.
    if (::fchmod(fd.get(), 0600) != 0) return fail("chmod temporary credential file", errno);
    if (int err = posix::write_all(fd.get(), content.data(), content.size())) return fail("write credential file", err);
    // The data must reach the disk before the rename; otherwise a power loss could leave the final
    // name on an empty or partial file.
    if (::fsync(fd.get()) != 0) return fail("sync credential file", errno);
    // Lets a hook force a failure at the last point before the new file takes over; a nonzero
    // result is used as an errno.
    if (hooks_.fail)
      if (int err = hooks_.fail(FileVaultHooks::Step::TempSynced)) return fail("rename credential file", err);
    // close can still report a write error, so it is checked while the old credential is in place.
    if (fd.close() != 0) return fail("close credential file", errno);
    if (::renameat(dir->get(), temp_name.c_str(), dir->get(), final_name.c_str()) != 0)
      return fail("rename credential file", errno);
    ::fsync(dir->get());
    // After the rename this call's own temporary name is gone, so only older leftovers can match.
    remove_stale_temps(dir->get(), final_name);
    return {};
  }

  std::expected<void, VaultError> remove(std::string_view target) override {
    if (auto ok = check_target(target); !ok) return std::unexpected(ok.error());
    auto dir = open_folder(false);
    if (!dir) return std::unexpected(dir.error());
    const std::string name = credential_file_name(target);
    // A temporary file left by a crash may hold the secret too.
    remove_stale_temps(dir->get(), name);
    // The sweep above has already run, so leftovers go even when the credential itself is absent
    // and the answer is NotFound.
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0) {
      if (errno == ENOENT) return std::unexpected(VaultError::missing());
      return std::unexpected(VaultError::from_errno("remove credential file", errno));
    }
    ::fsync(dir->get());
    return {};
  }

  std::expected<std::vector<std::string>, VaultError> enumerate(std::string_view prefix) override {
    std::vector<std::string> out;
    auto dir = open_folder(false);
    if (!dir) {
      // A folder that does not exist yet means an empty vault here, whereas read and remove pass
      // NotFound on.
      if (dir.error().not_found()) return out;
      return std::unexpected(dir.error());
    }
    auto files = folder_entries(dir->get());
    if (!files) return std::unexpected(VaultError::from_errno("read credential folder", files.error()));
    // Enough for the header and the longest name; blob bytes caught in it are wiped.
    base::SecretBytes head(kHeader + kMaxTarget);
    for (const auto& file : *files) {
      // With the caller holding the lock no write is under way, so a
      // temporary file is what a crashed writer left, perhaps with a secret
      // that no listed name would lead a sweep to: it goes now.
      if (is_temp_name(file)) {
        ::unlinkat(dir->get(), file.c_str(), 0);
        continue;
      }
      if (file.size() != kHashHex || !is_lower_hex(file)) continue;  // strangers
      Fd fd(::openat(dir->get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!fd) {
        // The entry may have vanished since the listing, or be a symbolic link (ELOOP). Both are
        // skipped, while other errors fail the call instead of returning a list that is silently
        // short.
        if (errno == ENOENT || errno == ELOOP) continue;
        return std::unexpected(VaultError::from_errno("open credential file", errno));
      }
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return std::unexpected(VaultError::from_errno("stat credential file", errno));
      if (!S_ISREG(st.st_mode)) continue;
      long got = posix::read_up_to(fd.get(), head.data(), head.size());
      if (got < 0) return std::unexpected(VaultError::from_errno("read credential file", static_cast<int>(-got)));
      // A file whose header does not parse is left out of the list, while read reports the same
      // file as BadFormat.
      auto name = parse_header({reinterpret_cast<const char*>(head.data()), static_cast<std::size_t>(got)});
      // A file copied under another credential's name is not that credential.
      if (name && credential_file_name(*name) == file && name->starts_with(prefix)) out.emplace_back(*name);
      // name points into this buffer, so the wipe has to follow the copy into out.
      base::wipe(head.data(), head.size());
    }
    return out;
  }

 private:
  static VaultError bad_file() { return {VaultError::Kind::BadFormat, "credential file is damaged"}; }

  // The folder, checked: ours, a real folder, and private. NotFound when it
  // does not exist and `create` is false.
  std::expected<Fd, VaultError> open_folder(bool create) const {
    if (create) {
      if (int err = make_folders(folder_))
        return std::unexpected(VaultError::from_errno(fmt::format("create credential folder {}", folder_.string()), err));
    }
    // The checks below use this descriptor, so they apply to the very folder the caller goes on to
    // use.
    Fd fd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      // After make_folders a missing folder is a real failure, so NotFound is given only when
      // nothing was to be created.
      if (errno == ENOENT && !create) return std::unexpected(VaultError::missing());
      return std::unexpected(VaultError::from_errno(fmt::format("open credential folder {}", folder_.string()), errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return std::unexpected(VaultError::from_errno(fmt::format("stat credential folder {}", folder_.string()), errno));
    // Ownership comes before the mode: run as root, the fchmod below would otherwise change
    // another user's folder.
    if (st.st_uid != ::geteuid())
      return std::unexpected(VaultError{VaultError::Kind::Failure,
                                        fmt::format("credential folder {} is not owned by this user", folder_.string())});
    // A folder with other permissions is corrected, not refused: 0755 becomes 0700.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
      return std::unexpected(VaultError::from_errno(fmt::format("chmod credential folder {}", folder_.string()), errno));
    return fd;
  }

  // ".tmp-<file name>-<hex>", as write() names its temporary files.
  static bool is_temp_name(std::string_view f) {
    if (!f.starts_with(kTempPrefix)) return false;
    f.remove_prefix(kTempPrefix.size());
    // Needs 64 digits, a dash and at least one more digit; the size test makes index 64 valid. The
    // match is strict because enumerate deletes whatever passes.
    if (f.size() < kHashHex + 2 || !is_lower_hex(f.substr(0, kHashHex)) || f[kHashHex] != '-') return false;
    return is_lower_hex(f.substr(kHashHex + 1));
  }

  // Deletes ".tmp-<name>-*" files: with the caller holding the lock, any such
  // file is what a crashed writer left.
  static void remove_stale_temps(int dirfd, std::string_view name) {
    auto files = folder_entries(dirfd);
    if (!files) return;
    for (const auto& f : *files) {
      // Each substr runs only after the part before it has matched, so its position is never past
      // the end, where it would throw.
      std::string_view rest = f;
      if (rest.starts_with(kTempPrefix) && rest.substr(kTempPrefix.size()).starts_with(name) &&
          rest.substr(kTempPrefix.size() + name.size()).starts_with('-'))
        ::unlinkat(dirfd, f.c_str(), 0);
    }
  }

  std::filesystem::path folder_;
  FileVaultHooks hooks_;
};

}  // namespace

// ENOENT becomes Failure here, so callers that want NotFound test for it first.
VaultError VaultError::from_errno(std::string_view what, int err) {
  return {err == ENAMETOOLONG ? Kind::TooLong : Kind::Failure, errno_text(what, err)};
}

// Tries BRINDLE_CREDENTIAL_DIR, XDG_DATA_HOME, HOME and then the user's password entry. A relative
// path in the first is an error, but in the others it is passed over. Nothing is created here.
std::expected<std::filesystem::path, std::string> default_credential_folder() {
  if (const char* dir = env("BRINDLE_CREDENTIAL_DIR")) {
    std::filesystem::path p(dir);
    if (!p.is_absolute()) return std::unexpected(fmt::format("BRINDLE_CREDENTIAL_DIR is not an absolute path: {}", dir));
    return p;
  }
  if (const char* data = env("XDG_DATA_HOME"); data != nullptr && std::filesystem::path(data).is_absolute())
    return std::filesystem::path(data) / "brindle" / "credentials";
  std::string home;
  if (const char* h = env("HOME"); h != nullptr && std::filesystem::path(h).is_absolute()) {
    home = h;
  } else {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with found left null when the user has no entry, so both are tested.
    // pw_dir points into buf, hence the copy into home.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && std::filesystem::path(found->pw_dir).is_absolute())
      home = found->pw_dir;
  }
  if (home.empty()) return std::unexpected(std::string("no home folder for the credential folder"));
  return std::filesystem::path(home) / ".local" / "share" / "brindle" / "credentials";
}

std::shared_ptr<CredentialVault> open_file_vault(std::filesystem::path folder, FileVaultHooks hooks) {
  // A function-local static is initialised once even when threads race, so this runs before the
  // first vault hashes or draws random bytes.
  [[maybe_unused]] static const int sodium = sodium_init();
  return std::make_shared<FileVault>(std::move(folder), std::move(hooks));
}

// Hashing turns a target of whatever length, slashes included, into 64 characters that form one
// path component. It cannot be reversed, which is why the file also stores the target and
// enumerate has to open each one.
std::string credential_file_name(std::string_view target) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(target.data()), target.size());
  return hex(digest);
}

}  // namespace platform
