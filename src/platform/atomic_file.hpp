#pragma once
// Replacing a file's whole content in one step: a reader (or a crash) sees the
// old content or the new one, never a mix and never a half-written file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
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

// The prefix of the temporary names used for `file_name` ("<name>.tmp-").
std::string atomic_temp_prefix(std::string_view file_name);

// Whether `file_name` is one of those temporary names ("<name>.tmp-" and the
// random part): a file a writer stopped at the rename left behind.
bool is_atomic_temp_name(std::string_view file_name);

}  // namespace platform
