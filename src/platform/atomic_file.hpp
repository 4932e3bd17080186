#pragma once
// Replacing a file's whole content in one step: a reader (or a crash) sees the
// old content or the new one, never a mix and never a half-written file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

struct AtomicWriteOptions {
  // Permission bits of the new file (the umask still applies).
  unsigned mode = 0644;
};

// Writes `content` to a fresh temporary file beside `path` (a unique name,
// created exclusively and never through a symbolic link), syncs it, renames
// it over `path` and syncs the folder. The folder must exist. On any failure
// before the rename the temporary file is removed and `path` is left as it
// was; a failed sync of the folder after it is reported too, with the new
// content already in place. A symbolic link at `path` is replaced, not followed.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                                       AtomicWriteOptions options = {});
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> content,
                                                       AtomicWriteOptions options = {});

// The same, for content that comes in pieces: the temporary file is made by
// `create`, takes the pieces with `write` and becomes `path` on `commit`.
// Gone without a commit (or after a failed one), it removes the temporary
// file and leaves `path` as it was.
class AtomicFile {
 public:
  static std::expected<AtomicFile, std::error_code> create(const std::filesystem::path& path,
                                                           AtomicWriteOptions options = {});
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  // Appends the bytes, and starts writing them out to the disk without
  // waiting, so that the sync of the commit has little left to do.
  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes);
  // Syncs, renames over the path and syncs the folder (see write_file_atomic).
  std::expected<void, std::error_code> commit();

 private:
  AtomicFile(int dir, int fd, std::string temp, std::string name) noexcept;
  void discard() noexcept;

  int dir_ = -1;
  int fd_ = -1;
  std::string temp_, name_;
  std::uint64_t written_ = 0;
};

// The prefix of the temporary names used for `file_name` ("<name>.tmp-").
std::string atomic_temp_prefix(std::string_view file_name);

// Whether `file_name` is one of those temporary names ("<name>.tmp-" and the
// random part): a file a writer stopped at the rename left behind.
bool is_atomic_temp_name(std::string_view file_name);

}  // namespace platform
