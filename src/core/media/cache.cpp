#include "core/media/cache.hpp"

#include <system_error>

namespace core::media {

std::shared_ptr<MediaCache> MediaCache::open(std::filesystem::path root) {
  return std::shared_ptr<MediaCache>(new MediaCache(std::move(root)));
}

void MediaCache::clear() {
  std::lock_guard lock(mu_);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

}  // namespace core::media
