#pragma once
// The media cache: fetched and uploaded images kept on disk under the
// profile folder, one file per item named by the SHA-256 of its bytes, with
// a small in-memory tier of recently used items in front of it. An item is
// served only when its bytes still hash to its name and are an image.
//
// Every operation does file I/O: callers run them on the blocking pool.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/view/common.hpp"
#include "core/error.hpp"

namespace core::media {

using MediaKind = view::MediaKind;

// A kind's folder name, also the first part of its memory keys.
std::string_view kind_folder(MediaKind kind) noexcept;

// One cached item. The bytes are shared and never change, so handing a blob
// out costs a reference, not a copy.
struct MediaBlob {
  std::string mime;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;

  static MediaBlob of(std::string mime, std::vector<std::uint8_t> bytes) {
    return {std::move(mime), std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))};
  }
  std::span<const std::uint8_t> view() const noexcept {
    return bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>{};
  }
  std::size_t size() const noexcept { return bytes ? bytes->size() : 0; }
};

// The disk total the cache is brought back to at every start.
inline constexpr std::uint64_t kCacheBudget = 2ull * 1024 * 1024 * 1024;
// The memory tier's total, and the largest blob it keeps (a larger one lives on disk only).
inline constexpr std::uint64_t kMemoryBudget = 64ull * 1024 * 1024;

// The memory tier's order and contents in one table: every key it knows
// with its place in the recently-used order (least recent at the front) and
// its blob when one is held. A key keeps its place after its blob is dropped
// (a blob too large to keep); it leaves only from the front. Touching a key
// moves it to the back in constant time; a key stands in the order once.
class RecentList {
 public:
  // Marks the key as most recently used, adding it when new; answers its blob slot.
  std::optional<MediaBlob>& touch(std::string_view key);
  // The key's blob, marked as most recently used, when one is held; null
  // otherwise, with the order unchanged (one probe: the hit path).
  const MediaBlob* touch_held(std::string_view key);
  // The key's blob slot, untouched; null for an unknown key.
  std::optional<MediaBlob>* find(std::string_view key);
  const std::optional<MediaBlob>* find(std::string_view key) const;
  // Removes the least recent key and hands back its blob, if it held one;
  // false when the order is empty.
  bool pop_front(std::optional<MediaBlob>& blob);
  std::vector<std::string> keys() const;  // least to most recent
  std::size_t size() const noexcept { return order_.size(); }
  void clear() noexcept;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Order = std::list<const std::string*>;  // points at the table's own keys
  struct Slot {
    std::optional<MediaBlob> blob;
    Order::iterator place;
  };
  Order order_;
  std::unordered_map<std::string, Slot, Hash, std::equal_to<>> slots_;
};

class MediaCache {
 public:
  // `root` is the profile folder's "media" folder; it is created by the first
  // store, never here. Trims the disk part to kCacheBudget; never fails.
  static std::shared_ptr<MediaCache> open(std::filesystem::path root);

  const std::filesystem::path& root() const noexcept { return root_; }

  // The item, from memory or else from its file (re-hashed and re-detected);
  // nothing for a bad name, a missing or unreadable file, content that does
  // not hash to its name, or content that is no PNG, JPEG, GIF or WebP.
  std::optional<MediaBlob> get(MediaKind kind, std::string_view sha256);

  // Stores the blob under its name on disk (written to a temporary name and
  // renamed into place; an equal file already there is kept) and in memory.
  std::expected<void, CoreError> put(MediaKind kind, std::string_view sha256, MediaBlob blob);

  // Forgets every item and removes the whole folder; reports nothing.
  void clear();

  // Deletes leftover temporary files, then the oldest attachments, then the
  // oldest avatars, until the kind folders hold at most `limit` bytes.
  // Answers the number of files removed.
  std::size_t trim(std::uint64_t limit);

  // The memory tier's byte total and whether it holds a key ("avatar/<sha>").
  std::uint64_t memory_total() const;
  bool in_memory(MediaKind kind, std::string_view sha256) const;

 private:
  explicit MediaCache(std::filesystem::path root) : root_(std::move(root)) {}

  // With mu_ held.
  void note_use(std::string_view key, const MediaBlob& blob);

  std::filesystem::path root_;
  mutable std::mutex mu_;  // never held during file I/O
  RecentList recent_;
  std::uint64_t total_ = 0;  // bytes of the blobs held; keys and MIME texts are not counted
};

}  // namespace core::media
