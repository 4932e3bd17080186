#include "platform/download_mark.hpp"

#include <sys/xattr.h>

#include <cerrno>

namespace platform {

std::expected<void, std::error_code> mark_downloaded(const std::filesystem::path& path, std::string_view url) {
  // The file itself, never what a symbolic link left there would point at.
  if (::lsetxattr(path.c_str(), kOriginUrlAttribute, url.data(), url.size(), 0) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

}  // namespace platform
