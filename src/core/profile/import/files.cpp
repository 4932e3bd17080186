/*
 * File access for the profile import: what a path names, small text files, folder listings, probes
 * for a held lock or a running program, deletion and renames. Several functions start with
 * entry_kind, which reports a link as an error, and then open with O_NOFOLLOW so that a link put
 * there in between is refused too. Lookups whose caller can go on without an answer return an
 * empty optional or false; the others hand back an ImportOutcome or an error code.
 */
#include "core/profile/import/files.hpp"

#include "base/errno_code.hpp"
#include "core/profile/folders.hpp"
#include "proto/text.hpp"
#include "platform/posix_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

namespace core::profile::import {
namespace {

using base::errno_code;

using platform::posix::Fd;

// ASCII only and independent of the locale; bytes of multi-byte UTF-8 characters pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The reserved names of the old desktop system's files; a profile made
// there may still hold files that could not have been written under them.
bool device_name(std::string_view stem) {
  static constexpr std::array<std::string_view, 6> plain = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (auto n : plain)
    if (iequals(stem, n)) return true;
  // Matches com1 to com9 and lpt1 to lpt9 in either case; com0 and com10 are ordinary names.
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9')
    return iequals(stem.substr(0, 3), "com") || iequals(stem.substr(0, 3), "lpt");
  return false;
}

}  // namespace

// lstat describes the entry itself rather than a link's target. Callers get three answers: missing
// is a normal value, a link or an unreadable path is an error, and the rest is a kind. The size is
// filled in only for regular files.
std::expected<EntryKind, ImportOutcome> entry_kind(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    // A missing parent (ENOTDIR: a file on the way) also means nothing is there.
    if (err == ENOENT || err == ENOTDIR) return EntryKind{};
    return std::unexpected(ImportOutcome::unreadable(path, errno_code(err)));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(ImportOutcome::at(ImportCode::symlink, path));
  if (S_ISREG(st.st_mode)) return EntryKind{EntryKind::Kind::file, static_cast<std::uint64_t>(st.st_size)};
  if (S_ISDIR(st.st_mode)) return EntryKind{EntryKind::Kind::folder, 0};
  return EntryKind{EntryKind::Kind::other, 0};
}

std::expected<std::vector<std::string>, ImportOutcome> list_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ImportOutcome::unreadable(folder, errno_code(errno)));
  // On success the stream owns the descriptor and closedir closes it, so it is closed by hand only
  // when this call fails.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(ImportOutcome::unreadable(folder, errno_code(err)));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(ImportOutcome::unreadable(folder, errno_code(err)));
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (!proto::text::is_utf8(name)) continue;
    names.emplace_back(name);
  }
  // The order readdir gives is unspecified; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  if (name.front() == '.' || name.back() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  // The check uses the part before the first dot: con.txt is refused for con and com1.tar.gz for
  // com1, while console.txt passes.
  return !device_name(name.substr(0, name.find('.')));
}

std::optional<std::string> read_small_text(const fs::path& file) {
  constexpr std::size_t kLimit = 128;
  auto kind = entry_kind(file);
  if (!kind || !kind->is_file() || kind->size > kLimit) return std::nullopt;
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  // Checked again on the open descriptor, since the path may name something else by now than it
  // did for entry_kind.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The extra byte shows a file that has grown past the limit: 129 bytes read means too long, 128
  // is still accepted.
  char buf[kLimit + 1];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kLimit) return std::nullopt;
  std::string_view text(buf, got);
  if (!proto::text::is_utf8(text)) return std::nullopt;
  auto trimmed = proto::text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> read_profile_id(const fs::path& profile_dir) {
  auto id = read_small_text(profile_dir / "profile_id");
  if (!id || !is_valid_id(*id)) return std::nullopt;
  return id;
}

// An active-profile.txt holding p-x leads to profiles/p-x, but only if that folder exists. A
// missing, unreadable or invalid entry falls back to data_dir, so there is a usable path in each
// case.
fs::path active_profile_dir(const fs::path& data_dir) {
  auto id = read_small_text(data_dir / "active-profile.txt");
  if (!id || !is_valid_id(*id)) return data_dir;
  fs::path dir = data_dir / "profiles" / *id;
  auto kind = entry_kind(dir);
  if (kind && kind->is_folder()) return dir;
  return data_dir;
}

// Probes by trying to take the lock without waiting. The answer holds only for that moment, as a
// lock obtained here is given up on return.
std::expected<bool, ImportOutcome> lock_held(const fs::path& profile_dir) {
  const fs::path lock = profile_dir / "profile.lock";
  auto kind = entry_kind(lock);
  if (!kind) return std::unexpected(kind.error());
  if (kind->is_missing()) return false;
  if (!kind->is_file()) return std::unexpected(ImportOutcome::unreadable(lock, "not a regular file"));
  // Read access is enough for flock; the old folder is never opened for writing.
  Fd fd(::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // The file went away after the check above, which is the same as not being held.
    if (errno == ENOENT) return false;
    return std::unexpected(ImportOutcome::unreadable(lock, errno_code(errno)));
  }
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return false;  // released as the descriptor closes
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return true;
    return std::unexpected(ImportOutcome::unreadable(lock, errno_code(errno)));
  }
}

bool program_running(const fs::path& program) {
  auto kind = entry_kind(program);
  if (!kind || !kind->is_file()) return false;
  // No O_TRUNC and no write: the open alone tells, and is closed at once.
  Fd fd(::open(program.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Linux refuses to open a program for writing while it is being executed and reports ETXTBSY.
  // Other failures, such as missing permission, do not count as running.
  return fd.get() < 0 && errno == ETXTBSY;
}

void remove_tree(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (!ec) return;
  // A folder without write permission keeps its entries: open such folders
  // up (never following a link) and try once more.
  std::error_code walk;
  // The permission is added while the iterator stands on a folder, before increment tries to
  // descend into it.
  for (fs::recursive_directory_iterator it(folder, walk), end; !walk && it != end; it.increment(walk)) {
    std::error_code st;
    if (it->symlink_status(st).type() == fs::file_type::directory)
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, st);
  }
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
  fs::remove_all(folder, ec);
}

// Makes folders comparable by prefix: links resolved, ASCII letters lowered, one slash at the end.
// /data/App becomes /data/app/, which is no prefix of /data/app2/. A folder that does not exist
// has no key.
std::optional<std::string> folder_key(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  std::string key = canonical.string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  for (char& c : key) c = lower(c);
  if (key.empty() || key.back() != '/') key += '/';
  return key;
}

// Equal folders count as nested. If either cannot be resolved the answer is false.
bool folders_nested(const fs::path& a, const fs::path& b) {
  auto ka = folder_key(a);
  auto kb = folder_key(b);
  if (!ka || !kb) return false;
  return ka->starts_with(*kb) || kb->starts_with(*ka);
}

// The kernel checks and renames in one step, so nothing can appear at the target in between. An
// existing target gives an error and both entries stay as they were, which the import's swap and
// undo rely on.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return errno_code(errno);
  return {};
}

}  // namespace core::profile::import
