/*
 * Replaces a file's content by filling a temporary file in the same folder and renaming it over
 * the target. AtomicFile::create opens the folder and the temporary file, write appends to it, and
 * commit syncs, closes and renames, in that order. The state they share is the descriptor fd_:
 * while it is not negative the temporary file is still pending, and a discard or the destructor
 * removes it. write_file_atomic runs the whole sequence for content already in memory.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <array>
#include <cerrno>
#include <string>

#include "base/hex.hpp"
#include "platform/posix_fd.hpp"

namespace platform {
namespace {

using posix::Fd;

std::error_code errno_code(int err) { return {err, std::system_category()}; }

// Eight bytes give 16 hex digits; both the making and the recognising of temporary names depend on
// this size.
constexpr std::size_t kSuffixBytes = 8;

std::string random_suffix() {
  std::array<unsigned char, kSuffixBytes> raw{};
  randombytes_buf(raw.data(), raw.size());
  return base::hex_lower(raw);
}

}  // namespace

std::string atomic_temp_prefix(std::string_view file_name) {
  std::string p(file_name);
  p += ".tmp-";
  return p;
}

// Checks the name from its end: 16 lowercase hex digits, the mark before them, and at least one
// character before that. "a.tmp-0123456789abcdef" has 22 characters and passes, while the same
// name without the "a" has 21 and fails the length test, which also keeps the substr offsets below
// from wrapping around.
bool is_atomic_temp_name(std::string_view file_name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr std::size_t kSuffixChars = 2 * kSuffixBytes;
  if (file_name.size() <= kMark.size() + kSuffixChars) return false;  // the name before the mark is never empty
  const std::string_view suffix = file_name.substr(file_name.size() - kSuffixChars);
  if (file_name.substr(file_name.size() - kSuffixChars - kMark.size(), kMark.size()) != kMark) return false;
  return std::all_of(suffix.begin(), suffix.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::expected<AtomicFile, std::error_code> AtomicFile::create(const std::filesystem::path& path,
                                                             AtomicWriteOptions options) {
  // Runs once per process, ahead of the first randombytes_buf call in random_suffix.
  [[maybe_unused]] static const int sodium = sodium_init();
  const auto name = path.filename();
  // A path such as "dir/" has an empty filename, so there is no name to rename onto.
  if (name.empty() || name == "." || name == "..") return std::unexpected(errno_code(EISDIR));
  auto folder = path.parent_path();
  // A bare file name has no parent path, and opening an empty path would fail.
  if (folder.empty()) folder = ".";

  // Everything happens relative to one open folder, so the temporary file,
  // the rename and the folder sync all meet the same folder.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno_code(errno));

  const std::string prefix = atomic_temp_prefix(name.native());
  std::string temp;
  Fd fd;
  // A clash of 64 random bits is next to impossible; a few tries cover a
  // name planted on purpose.
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    temp = prefix + random_suffix();
    fd = Fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     static_cast<mode_t>(options.mode)));
    // Only a name clash is worth another try with a new suffix; other errors end the loop at once.
    if (!fd && errno != EEXIST) return std::unexpected(errno_code(errno));
  }
  if (!fd) return std::unexpected(errno_code(EEXIST));
  // Ownership of both descriptors passes to the AtomicFile, whose destructor closes them.
  const int d = dir.release(), f = fd.release();
  return AtomicFile(d, f, std::move(temp), name.native());
}

AtomicFile::AtomicFile(int dir, int fd, std::string temp, std::string name) noexcept
    : dir_(dir), fd_(fd), temp_(std::move(temp)), name_(std::move(name)) {}

// The source is left with -1 in both descriptors, so its destructor neither closes them nor
// unlinks the temporary file that now belongs to the new object.
AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : dir_(std::exchange(o.dir_, -1)),
      fd_(std::exchange(o.fd_, -1)),
      temp_(std::move(o.temp_)),
      name_(std::move(o.name_)),
      written_(o.written_) {}

AtomicFile::~AtomicFile() {
  // Must come before the folder is closed, because the unlink is relative to dir_.
  discard();
  if (dir_ >= 0) ::close(dir_);
}

void AtomicFile::discard() noexcept {
  // Nothing to remove once commit has taken the descriptor, or after a move or an earlier discard.
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlinkat(dir_, temp_.c_str(), 0);
}

std::expected<void, std::error_code> AtomicFile::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return std::unexpected(errno_code(EBADF));
  if (int err = posix::write_all(fd_, bytes.data(), bytes.size())) return std::unexpected(errno_code(err));
  // Only a hint: a file system that cannot start the write-out early still
  // syncs everything on commit.
  ::sync_file_range(fd_, static_cast<off_t>(written_), static_cast<off_t>(bytes.size()), SYNC_FILE_RANGE_WRITE);
  // The running total is the offset of the next piece: after writes of 100 and 50 bytes, the
  // second hint covers 50 bytes from offset 100.
  written_ += bytes.size();
  return {};
}

std::expected<void, std::error_code> AtomicFile::commit() {
  if (fd_ < 0) return std::unexpected(errno_code(EBADF));
  // The error arrives by value, so the close and unlink in discard cannot overwrite it through
  // errno.
  auto fail = [&](int err) {
    discard();
    return std::unexpected(errno_code(err));
  };
  // The data has to reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (::fsync(fd_) != 0) return fail(errno);
  // From here the object counts as finished: later calls to write or commit give EBADF, and
  // discard does nothing, so the failure paths below unlink the temporary file themselves.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlinkat(dir_, temp_.c_str(), 0);
    return std::unexpected(errno_code(err));
  }
  if (::renameat(dir_, temp_.c_str(), dir_, name_.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir_, temp_.c_str(), 0);
    return std::unexpected(errno_code(err));
  }
  // The new content is in place; the folder sync makes the rename itself
  // durable. File systems that cannot sync a folder say EINVAL.
  if (::fsync(dir_) != 0 && errno != EINVAL) return std::unexpected(errno_code(errno));
  return {};
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> content,
                                                       AtomicWriteOptions options) {
  auto file = AtomicFile::create(path, options);
  if (!file) return std::unexpected(file.error());
  // On a failed write the early return destroys `file`, which removes the temporary file.
  if (auto w = file->write(content); !w) return w;
  return file->commit();
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                                       AtomicWriteOptions options) {
  return write_file_atomic(
      path, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()), options);
}

}  // namespace platform
