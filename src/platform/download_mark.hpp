#pragma once
// Marking a file as downloaded from the internet, so that the desktop and
// other programs can tell where it came from. On Linux this is the
// freedesktop extended attribute `user.xdg.origin.url`, which browsers and
// download tools set on what they save.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace platform {

inline constexpr char kOriginUrlAttribute[] = "user.xdg.origin.url";

// Sets the file's origin attribute to `url` (no credential may be in it).
// Fails with the system's error, for example ENOTSUP on a file system
// without user attributes.
std::expected<void, std::error_code> mark_downloaded(const std::filesystem::path& path, std::string_view url);

}  // namespace platform
