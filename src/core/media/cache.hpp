#pragma once
// The media cache's handle as the core holds it. Only its place exists so
// far: opening records the folder and neither walks nor trims it yet.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

namespace core::media {

inline constexpr std::uint64_t kCacheBudget = 2ull * 1024 * 1024 * 1024;

class MediaCache {
 public:
  // Never fails the core's opening: a folder that cannot be walked is left as it is.
  static std::shared_ptr<MediaCache> open(std::filesystem::path root);

  const std::filesystem::path& root() const noexcept { return root_; }

  // Forgets every stored item and removes the cache folder with everything
  // in it; a folder that cannot be removed is left as it is.
  void clear();

 private:
  explicit MediaCache(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
  std::mutex mu_;
};

}  // namespace core::media
