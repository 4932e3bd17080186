#pragma once
// The media cache's handle as the core holds it. Only its place exists so
// far: opening records the folder and neither walks nor trims it yet.
#include <cstdint>
#include <filesystem>
#include <memory>

namespace core::media {

inline constexpr std::uint64_t kCacheBudget = 2ull * 1024 * 1024 * 1024;

class MediaCache {
 public:
  // Never fails the core's opening: a folder that cannot be walked is left as it is.
  static std::shared_ptr<MediaCache> open(std::filesystem::path root);

  const std::filesystem::path& root() const noexcept { return root_; }

 private:
  explicit MediaCache(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

}  // namespace core::media
