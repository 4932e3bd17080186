/*
 * Keeps images on disk under their SHA-256 and holds recently used ones in memory. get asks the
 * memory tier first, then reads, hashes and type-checks the file; put checks the hash, writes the
 * file if needed and then fills memory. Both end in note_use, which keeps total_ equal to the
 * bytes held in recent_ and evicts from the front. The mutex guards those two and is released
 * around file work, so two threads may load one item at once. trim works on the disk alone and
 * leaves memory as it is.
 */
#include "core/media/cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <tuple>

#include "base/log.hpp"
#include "core/media/rules.hpp"

namespace core::media {

namespace {

constexpr std::string_view kLogTarget = "vellum_core::media";
constexpr std::string_view kTmpSuffix = ".tmp";

// One process-wide counter: with the process id it makes every temporary
// name unique, so two stores of one item never write the same file.
std::atomic<std::uint64_t> tmp_counter{0};

// "avatar/<sha>" without an allocation: the longest folder name, a slash, 64 digits.
class Key {
 public:
  // Copies without a length check: sha must be the 64 digits that is_sha256_hex has passed, or the
  // copy could run past the buffer. "attachment" fills the 10 characters set aside for the folder.
  Key(MediaKind kind, std::string_view sha) {
    const auto folder = kind_folder(kind);
    std::memcpy(buf_.data(), folder.data(), folder.size());
    buf_[folder.size()] = '/';
    std::memcpy(buf_.data() + folder.size() + 1, sha.data(), sha.size());
    len_ = folder.size() + 1 + sha.size();
  }
  std::string_view view() const noexcept { return {buf_.data(), len_}; }

 private:
  std::array<char, 10 + 1 + 64> buf_;
  std::size_t len_;
};

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Closes now and reports the close's own failure (a late write error).
  int close() noexcept {
    const int r = ::close(fd_);
    // Stops the destructor from closing the same number again, which by then could belong to a
    // file opened by another thread.
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// Has to run before another system call can change errno. In the return statements below it is
// evaluated before the Fd's destructor closes the file.
std::error_code last_error() { return {errno, std::system_category()}; }

// The whole file; none when it cannot be opened or read or is no regular file.
std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  std::uint8_t more[4096];  // a file that grew since fstat: its tail lands here first
  for (;;) {
    // Once the buffer is full, reading goes on into `more` until a read gives 0. With 10 bytes at
    // fstat and 12 now, the reads give 10, 2 and 0; an empty file starts out full.
    const bool full = got == bytes.size();
    const ssize_t n = full ? ::read(fd.get(), more, sizeof more) : ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (full) bytes.insert(bytes.end(), more, more + n);
    got += static_cast<std::size_t>(n);
  }
  // Cuts the unused end off if the file became shorter after fstat.
  bytes.resize(got);
  return bytes;
}

std::error_code write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // No fsync: a file torn by a crash no longer hashes to its name, is never
  // served, and is written again by the next store.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return last_error();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  if (fd.close() != 0) return last_error();
  return {};
}

bool same_file_present(const std::filesystem::path& path, std::size_t size, std::string_view sha) {
  struct stat st {};
  // The size is compared first, so a file of another length is turned down without being read. One
  // of the right length is still hashed, because a damaged file must be replaced.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size)
    return false;
  const auto bytes = read_file(path);
  return bytes && bytes->size() == size && sha256_hex(*bytes) == sha;
}

}  // namespace

std::string_view kind_folder(MediaKind kind) noexcept {
  return kind == MediaKind::Avatar ? "avatar" : "attachment";
}

// ---- RecentList

std::optional<MediaBlob>& RecentList::touch(std::string_view key) {
  auto it = slots_.find(key);
  if (it == slots_.end()) {
    it = slots_.emplace(std::string(key), Slot{}).first;
    // Set after the emplace because the order stores the address of the key inside the table. Such
    // addresses stay valid when an unordered_map rehashes.
    it->second.place = order_.insert(order_.end(), &it->first);
  } else {
    // splice moves the node itself, so the iterator kept in the slot stays valid.
    order_.splice(order_.end(), order_, it->second.place);
  }
  return it->second.blob;
}

const MediaBlob* RecentList::touch_held(std::string_view key) {
  auto it = slots_.find(key);
  if (it == slots_.end() || !it->second.blob) return nullptr;
  order_.splice(order_.end(), order_, it->second.place);
  return &*it->second.blob;
}

std::optional<MediaBlob>* RecentList::find(std::string_view key) {
  auto it = slots_.find(key);
  return it == slots_.end() ? nullptr : &it->second.blob;
}

const std::optional<MediaBlob>* RecentList::find(std::string_view key) const {
  auto it = slots_.find(key);
  return it == slots_.end() ? nullptr : &it->second.blob;
}

bool RecentList::pop_front(std::optional<MediaBlob>& blob) {
  if (order_.empty()) return false;
  auto it = slots_.find(*order_.front());
  order_.pop_front();
  blob = std::move(it->second.blob);
  // Last, since erasing destroys the key string that the order pointed to and the blob that was
  // just moved out. Erasing by iterator needs no second lookup.
  slots_.erase(it);
  return true;
}

std::vector<std::string> RecentList::keys() const {
  std::vector<std::string> out;
  out.reserve(order_.size());
  for (const auto* k : order_) out.push_back(*k);
  return out;
}

void RecentList::clear() noexcept {
  order_.clear();
  slots_.clear();
}

// ---- MediaCache

std::shared_ptr<MediaCache> MediaCache::open(std::filesystem::path root) {
  std::shared_ptr<MediaCache> cache(new MediaCache(std::move(root)));
  cache->trim(kCacheBudget);
  return cache;
}

std::optional<MediaBlob> MediaCache::get(MediaKind kind, std::string_view sha256) {
  if (!is_sha256_hex(sha256)) return std::nullopt;
  const Key key(kind, sha256);
  {
    std::lock_guard lock(mu_);
    if (const auto* blob = recent_.touch_held(key.view())) return *blob;
  }
  auto bytes = read_file(root_ / kind_folder(kind) / sha256);
  // The hash is checked on each load from disk, so a file changed or cut short since it was stored
  // counts as missing.
  if (!bytes || sha256_hex(*bytes) != sha256) return std::nullopt;
  const auto mime = detect_image_mime(*bytes);
  if (!mime) return std::nullopt;  // the cache hands out images only
  auto blob = MediaBlob::of(std::string(*mime), std::move(*bytes));
  std::lock_guard lock(mu_);
  note_use(key.view(), blob);
  return blob;
}

std::expected<void, CoreError> MediaCache::put(MediaKind kind, std::string_view sha256, MediaBlob blob) {
  // The name is checked first, which keeps a text that is not a hash out of the paths below and
  // saves hashing the bytes for it.
  if (!is_sha256_hex(sha256) || sha256_hex(blob.view()) != sha256)
    return std::unexpected(CoreError::bad_request("media bytes do not match their sha256"));
  const auto dir = root_ / kind_folder(kind);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(core_error_from_io(ec));
  const auto final_path = dir / sha256;
  if (!same_file_present(final_path, blob.size(), sha256)) {
    // In the same folder as the final file, because rename cannot cross file systems. The .tmp
    // ending is what trim looks for when it removes leftovers.
    const auto tmp = dir / fmt::format("{}.{}.{}.tmp", sha256, ::getpid(), tmp_counter.fetch_add(1));
    ec = write_file(tmp, blob.view());
    // rename replaces the target in one step, so a reader sees the old file or the complete new
    // one. errno is saved in ec before the unlink below can change it.
    if (!ec && ::rename(tmp.c_str(), final_path.c_str()) != 0) ec = last_error();
    if (ec) {
      ::unlink(tmp.c_str());
      return std::unexpected(core_error_from_io(ec));
    }
  }
  const Key key(kind, sha256);
  std::lock_guard lock(mu_);
  note_use(key.view(), blob);
  return {};
}

void MediaCache::note_use(std::string_view key, const MediaBlob& blob) {
  // The old blob's size comes off first, or storing an item twice would count it twice. This
  // happens when two threads load the same item.
  if (auto* slot = recent_.find(key); slot && *slot) {
    total_ -= (*slot)->size();
    slot->reset();  // the key keeps its place in the order
  }
  // Above 64 MiB nothing is held. A key that was already known stays in the order with an empty
  // slot; a new one is not added.
  if (blob.size() > kMemoryBudget) return;
  total_ += blob.size();
  recent_.touch(key) = blob;
  // With 40 MiB held, adding 30 MiB gives 70, so the front item goes and 30 remain. The new blob
  // is at the back and fits the budget alone, so it is not evicted itself. Popping an empty slot
  // frees nothing and the loop goes on.
  while (total_ > kMemoryBudget) {
    std::optional<MediaBlob> evicted;
    if (!recent_.pop_front(evicted)) break;
    if (evicted) total_ -= evicted->size();
  }
}

void MediaCache::clear() {
  {
    std::lock_guard lock(mu_);
    recent_.clear();
    total_ = 0;
  }
  std::error_code ec;
  // The error is dropped. The folder is made again by the next put.
  std::filesystem::remove_all(root_, ec);
}

std::uint64_t MediaCache::memory_total() const {
  std::lock_guard lock(mu_);
  return total_;
}

bool MediaCache::in_memory(MediaKind kind, std::string_view sha256) const {
  if (!is_sha256_hex(sha256)) return false;
  const Key key(kind, sha256);
  std::lock_guard lock(mu_);
  // find and not touch_held, so that asking does not change what is evicted next. A known key with
  // an empty slot counts as not in memory.
  const auto* slot = recent_.find(key.view());
  return slot && *slot;
}

std::size_t MediaCache::trim(std::uint64_t limit) {
  struct Noted {
    int kind;  // the order of deletion: attachments first
    timespec mtime;
    std::string name;
    std::uint64_t size;
  };
  std::size_t removed = 0;
  std::uint64_t total = 0;
  std::vector<Noted> files;
  std::array<int, 2> dirs{-1, -1};
  const MediaKind order[2] = {MediaKind::Attachment, MediaKind::Avatar};
  for (int k = 0; k < 2; ++k) {
    const auto path = root_ / kind_folder(order[k]);
    const int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) continue;  // a folder that cannot be listed is skipped
    dirs[k] = dfd;
    // closedir closes the descriptor the stream was given. The duplicate leaves dfd open for the
    // deletions further down.
    DIR* d = ::fdopendir(::dup(dfd));
    if (!d) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Saves a stat where the file system reports the type. Where it reports DT_UNKNOWN, the
      // S_ISREG test below decides.
      if (e->d_type == DT_DIR || e->d_type == DT_LNK) continue;
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode)) continue;  // sub-folders and links are neither counted nor deleted
      if (name.ends_with(kTmpSuffix)) {
        // Done whatever the limit is, and the file's size is not added to the total.
        if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
        continue;
      }
      total += static_cast<std::uint64_t>(st.st_size);
      // The name is copied because the next readdir may overwrite the entry.
      files.push_back({k, st.st_mtim, std::string(name), static_cast<std::uint64_t>(st.st_size)});
    }
    ::closedir(d);
  }
  if (total > limit) {
    // Sorted by kind, then age; name and size only settle ties. With a limit of 100, attachments
    // of 60 (older) and 50 and an avatar of 30 make 140: deleting the 60 leaves 80 and the loop
    // stops.
    std::ranges::sort(files, [](const Noted& a, const Noted& b) {
      return std::tie(a.kind, a.mtime.tv_sec, a.mtime.tv_nsec, a.name, a.size) <
             std::tie(b.kind, b.mtime.tv_sec, b.mtime.tv_nsec, b.name, b.size);
    });
    for (const auto& f : files) {
      if (total <= limit) break;
      // A file that cannot be deleted stays in the total, so the loop goes on to the next one to
      // make up for it.
      if (::unlinkat(dirs[f.kind], f.name.c_str(), 0) == 0) {
        total -= f.size;
        ++removed;
      }
    }
  }
  for (int fd : dirs)
    if (fd >= 0) ::close(fd);
  if (removed > 0) base::log::info(kLogTarget, "media cache trimmed", {{"count", removed}});
  return removed;
}

}  // namespace core::media
