/*
 * Takes an import from the chosen folder to a staged copy in three calls that must run in order.
 * check_old_folder finds the data root and profile, applies the refusals and fills an ImportCheck
 * with the inventory; copy_folder copies exactly those files into a partial folder and flushes
 * them; write_ready_marker adds the marker and renames the folder to its pending name. Because the
 * marker and the rename come last, a folder under the pending name was fully copied first. A
 * failure in the last two steps removes the partial folder.
 */
#include "core/profile/import/stage.hpp"

#include "base/errno_code.hpp"
#include "core/profile/folders.hpp"
#include "core/profile/import/files.hpp"
#include "platform/posix_fd.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace core::profile::import {
namespace {

constexpr std::size_t kCopyBuffer = 8 * 1024;
// The explicit length keeps the closing NUL, which is part of the 16 bytes compared.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
constexpr std::uint64_t kMinDatabase = 512;

using base::errno_code;

using platform::posix::Fd;

// A regular file of at least 512 bytes that begins with SQLite's header.
std::expected<bool, ImportOutcome> looks_like_database(const fs::path& file) {
  auto kind = entry_kind(file);
  if (!kind) return std::unexpected(kind.error());
  if (!kind->is_file() || kind->size < kMinDatabase) return false;
  // O_NONBLOCK keeps the open from hanging if a FIFO took the file's place after entry_kind
  // looked.
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(ImportOutcome::unreadable(file, errno_code(errno)));
  char head[16];
  std::size_t got = 0;
  // A read may return fewer bytes than asked for. If the file ends early, `got` stays below 16 and
  // the comparison is false.
  while (got < sizeof head) {
    const ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ImportOutcome::unreadable(file, errno_code(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(head, got) == kSqliteHeader;
}

// Opens a file below the old data folder for reading, refusing a link at
// any step of the relative path (not only the last one), so that nothing
// swapped in since the inventory leads the copy outside the folder.
int open_beneath(int root, const fs::path& rel) {
  // Zeroed first, because openat2 refuses a call with stray values in fields that do not apply,
  // such as a mode without O_CREAT.
  open_how how{};
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
  // Only ENOSYS leads to the fallback; any other failure returns -1 with errno intact for copy_one
  // to read.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // An older kernel: only the last step is guarded.
  return ::openat(root, rel.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// Copies one inventory entry and insists on the size recorded there. It may leave a half-written
// destination behind on failure; copy_folder then removes the whole staging folder.
std::expected<void, ImportOutcome> copy_one(int root, const fs::path& data_root, const InventoryFile& f,
                                            const fs::path& dst_root) {
  const fs::path src = data_root / f.path;
  const fs::path dst = dst_root / f.path;
  auto kind = entry_kind(src);
  if (!kind) return std::unexpected(kind.error());
  if (!kind->is_file()) return std::unexpected(ImportOutcome::copy_failed(src, "not a plain file any more"));

  std::error_code ec;
  fs::create_directories(dst.parent_path(), ec);
  if (ec) return std::unexpected(ImportOutcome::copy_failed(dst.parent_path(), ec));

  Fd in(open_beneath(root, f.path));
  if (in.get() < 0) {
    // Saved at once, since building the outcome may change errno. ELOOP means a link was met,
    // EXDEV that the path would have left the root.
    const int err = errno;
    if (err == ELOOP || err == EXDEV) return std::unexpected(ImportOutcome::at(ImportCode::symlink, src));
    return std::unexpected(ImportOutcome::copy_failed(src, errno_code(err)));
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(ImportOutcome::copy_failed(src, errno_code(errno)));
  // What was opened, not what the path showed a moment ago, must be a file.
  if (!S_ISREG(st.st_mode)) return std::unexpected(ImportOutcome::copy_failed(src, "not a plain file any more"));
  // Reads wait for data again from here on.
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);

  // O_EXCL demands that the file does not exist yet, which holds because copy_folder starts from
  // an emptied staging folder. Mode 0600 leaves the copy to its owner alone.
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(ImportOutcome::copy_failed(dst, errno_code(errno)));

  const auto length = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t copied = 0;
  char buf[kCopyBuffer];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ImportOutcome::copy_failed(src, errno_code(errno)));
    if (n == 0) break;
    std::size_t off = 0;
    // A write may take only part of the buffer, so it goes on from `off` until all n bytes are
    // out.
    while (off < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out.get(), buf + off, static_cast<std::size_t>(n) - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(ImportOutcome::copy_failed(dst, errno_code(errno)));
      off += static_cast<std::size_t>(w);
    }
    copied += static_cast<std::uint64_t>(n);
  }
  // Both sizes count: a file listed with 10 bytes that grew to 12 before the open gives copied and
  // length 12, yet is refused against the listed 10, so the marker's totals stay true.
  if (copied != length || copied != f.size)
    return std::unexpected(ImportOutcome::copy_failed(src, "the file changed while copying"));
  return {};
}

std::expected<void, std::error_code> write_marker(const fs::path& file, std::string_view text) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(errno_code(errno));
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t w = ::write(fd.get(), text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return std::unexpected(errno_code(errno));
    off += static_cast<std::size_t>(w);
  }
  // The marker's bytes must be on the disk before the caller's rename shows the folder as ready.
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_code(errno));
  return {};
}

// With whole_filesystem, everything pending on the file system that holds the folder is flushed;
// without it, only the folder's own entries, which is enough for a rename.
std::expected<void, std::error_code> sync_folder(const fs::path& folder, bool whole_filesystem) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_code(errno));
  if ((whole_filesystem ? ::syncfs(fd.get()) : ::fsync(fd.get())) != 0) return std::unexpected(errno_code(errno));
  return {};
}

std::optional<std::uint64_t> unix_secs_or_none() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives none, where the cast would turn -1 into a huge number.
  if (s.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(s.count());
}

}  // namespace

// The inventory walk, the longest step, comes last, so the other refusals are given before it. The
// first refusal met is the one returned.
std::expected<ImportCheck, ImportOutcome> check_old_folder(const fs::path& chosen, const fs::path& data_dir,
                                                           keystore::SecretStore& store, std::uint64_t max_files,
                                                           std::uint64_t max_bytes) {
  auto chosen_kind = entry_kind(chosen);
  if (!chosen_kind) return std::unexpected(chosen_kind.error());
  // A missing path also ends here; a link was already refused by entry_kind.
  if (!chosen_kind->is_folder()) return std::unexpected(ImportOutcome::at(ImportCode::not_a_folder, chosen));

  // The old program folder (it holds `data`), or the old data folder itself.
  fs::path data_root;
  auto data = entry_kind(chosen / "data");
  if (!data) return std::unexpected(data.error());
  // A `data` folder decides at once, even if marker files lie beside it.
  if (data->is_folder()) {
    data_root = chosen / "data";
  } else {
    auto marker = entry_kind(chosen / "profile_id");
    if (!marker) return std::unexpected(marker.error());
    // Either marker file is enough to take the chosen folder as the data folder.
    bool holds_data = marker->is_file();
    if (!holds_data) {
      auto active = entry_kind(chosen / "active-profile.txt");
      if (!active) return std::unexpected(active.error());
      holds_data = active->is_file();
    }
    if (holds_data) {
      data_root = chosen;
    } else {
      // One level too high is told apart from a wrong folder: Brindle/data below the choice gives
      // maybe_parent, anything else not_brindle.
      auto inner = entry_kind(chosen / "Brindle");
      if (!inner) return std::unexpected(inner.error());
      if (inner->is_folder()) {
        auto inner_data = entry_kind(chosen / "Brindle" / "data");
        if (!inner_data) return std::unexpected(inner_data.error());
        if (inner_data->is_folder()) return std::unexpected(ImportOutcome::at(ImportCode::maybe_parent, chosen));
      }
      return std::unexpected(ImportOutcome::at(ImportCode::not_brindle, chosen));
    }
  }

  // Both are compared: with /old chosen and this install's data in /old/new, the data root
  // /old/data is only a neighbour, but /old contains it.
  if (folders_nested(data_root, data_dir) || folders_nested(chosen, data_dir))
    return std::unexpected(ImportOutcome::plain(ImportCode::same_folder));

  ImportCheck check;
  check.chosen = chosen;
  check.data_root = data_root;
  check.old_profile = active_profile_dir(data_root);
  auto id = read_profile_id(check.old_profile);
  // The marker test above does not prove an id: active-profile.txt alone, or a profile_id that
  // fails the id rule, gets this far.
  if (!id) return std::unexpected(ImportOutcome::at(ImportCode::not_brindle, chosen));
  check.profile_id = *id;

  auto db = looks_like_database(check.old_profile / "profile.db");
  if (!db) return std::unexpected(db.error());
  if (!*db) return std::unexpected(ImportOutcome::at(ImportCode::not_brindle, chosen));

  // An install here without a readable id gives none, which never equals the old id, so it passes.
  if (read_profile_id(active_profile_dir(data_dir)) == check.profile_id)
    return std::unexpected(ImportOutcome::plain(ImportCode::already_here));

  auto held = lock_held(check.old_profile);
  if (!held) return std::unexpected(held.error());
  // Either sign is enough, the held lock or the busy program file.
  if (*held || program_running(chosen / kOldProgramFile))
    return std::unexpected(ImportOutcome::plain(ImportCode::old_running));

  // Both entries must exist. A failing store gives `keystore`; a store that answers but has no
  // such entry gives `other_pc`.
  for (std::string_view entry : {"storage-key", "generation"}) {
    auto got = store.get(keystore_name(check.profile_id, entry));
    if (!got) return std::unexpected(ImportOutcome::with_text(ImportCode::keystore, keystore::to_string(got.error())));
    if (!*got) return std::unexpected(ImportOutcome::plain(ImportCode::other_pc));
    // The secret's buffer is wiped as `got` goes.
  }

  // Set before the walk, since add_file compares against them as it goes.
  check.inventory.max_files = max_files;
  check.inventory.max_bytes = max_bytes;
  if (auto inv = take_inventory(data_root, check.inventory); !inv) return std::unexpected(inv.error());
  return check;
}

// Returns the staging path, which write_ready_marker needs next; until then nothing stands under
// the pending name.
std::expected<fs::path, ImportOutcome> copy_folder(const ImportCheck& check, const fs::path& data_dir) {
  const fs::path staging = data_dir / kPartialName;
  // Remains of an interrupted run must go first, or copy_one's O_EXCL would fail on them.
  remove_tree(staging);
  const fs::path dst_root = staging / "data";
  auto refuse = [&](ImportOutcome o) -> std::expected<fs::path, ImportOutcome> {
    remove_tree(staging);
    return std::unexpected(std::move(o));
  };
  std::error_code ec;
  fs::create_directories(dst_root, ec);
  if (ec) return refuse(ImportOutcome::copy_failed(dst_root, ec));

  // Held open during the whole copy, so each relative path is resolved from this same folder even
  // if its path is renamed meanwhile.
  Fd root(::open(check.data_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) {
    const int err = errno;
    if (err == ELOOP) return refuse(ImportOutcome::at(ImportCode::symlink, check.data_root));
    return refuse(ImportOutcome::unreadable(check.data_root, errno_code(err)));
  }
  for (const auto& f : check.inventory.files)
    if (auto r = copy_one(root.get(), check.data_root, f, dst_root); !r) return refuse(std::move(r.error()));
  // One flush of the file system instead of one per file: every byte and
  // folder entry copied is on the disk before the marker can be written.
  if (auto synced = sync_folder(dst_root, true); !synced) return refuse(ImportOutcome::copy_failed(dst_root, synced.error()));
  return staging;
}

std::expected<Staged, ImportOutcome> write_ready_marker(const fs::path& data_dir, const fs::path& staging,
                                                        const ImportCheck& check) {
  // The totals come from the inventory; they fit the copy because copy_one refused any file of
  // another size.
  const Ready ready{check.profile_id, check.inventory.files.size(), check.inventory.total_bytes, unix_secs_or_none()};
  const fs::path pending = data_dir / kPendingName;
  auto fail = [&](const std::error_code& ec) -> std::expected<Staged, ImportOutcome> {
    remove_tree(staging);
    return std::unexpected(ImportOutcome::copy_failed(staging, ec));
  };
  if (auto w = write_marker(staging / kReadyName, json::to_json(ready)); !w) return fail(w.error());
  auto existing = entry_kind(pending);
  // An earlier pending import is given up only now that the new one is complete with its marker.
  // An entry that cannot be looked at, such as a link, is removed too; remove_all takes the link,
  // not its target.
  if (!existing || !existing->is_missing()) {
    std::error_code ec;
    fs::remove_all(pending, ec);
    if (ec) return fail(ec);
  }
  std::error_code ec;
  // Both names lie in data_dir, so the folder changes its name in one step and is never seen half
  // moved.
  fs::rename(staging, pending, ec);
  if (ec) return fail(ec);
  // The rename itself reaches the disk too.
  (void)sync_folder(data_dir, false);
  return Staged{ready.profile_id, ready.files, ready.bytes};
}

}  // namespace core::profile::import
