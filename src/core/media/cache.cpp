#include "core/media/cache.hpp"

namespace core::media {

std::shared_ptr<MediaCache> MediaCache::open(std::filesystem::path root) {
  return std::shared_ptr<MediaCache>(new MediaCache(std::move(root)));
}

}  // namespace core::media
