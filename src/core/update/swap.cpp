/*
 * Exchanges the program's files for another version's and can bring the replaced version back. A
 * swap clears a backup folder, writes a record into it, moves the old files aside and the new ones
 * in, and finally gives the backup its lasting name. Rolling back runs the same steps with the
 * earlier backup as its source, so it leaves a backup too. Files are moved by a FileMover passed
 * in, and a failed move is undone in reverse; what cannot be undone is reported by name. The
 * records drive it all: they tell which backup belongs to the installed version and which files it
 * covers.
 */
#include "core/update/swap.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <thread>

namespace core::update::swap {
namespace {

// Not implied by the limits below: four parts of 64 bytes with three slashes make 259.
constexpr std::size_t kMaxPathBytes = 256;
// Deep enough for the program's own layout, shallow enough to stay readable.
constexpr std::size_t kMaxParts = 4;
constexpr std::size_t kMaxPartBytes = 64;

// Names that Windows opens as devices whatever follows their first dot; kept
// on every system so that one package installs the same everywhere.
constexpr std::array<std::string_view, 24> kDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3",   "com4",   "com5", "com6", "com7", "com8",
    "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6",   "lpt7",   "lpt8", "lpt9", "conin$", "conout$"};

// The folders beside the program that belong to the data and to the updater.
constexpr std::array<std::string_view, 9> kReservedFirstParts = {
    "data",        "updates",     "webview2",     "previous",        "previous.new",
    "previous.rb", "previous.old", "previous.stuck", "previous.foreign"};

// ASCII only and independent of the locale, which is enough because safe_char lets no other
// letters through.
constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_no_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool safe_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool part_allowed(std::string_view part) noexcept {
  if (part.empty() || part.size() > kMaxPartBytes) return false;
  // Refuses "." and ".." along with hidden names. Windows drops a dot at the end, so "a." and "a"
  // would be the same file there.
  if (part.front() == '.' || part.back() == '.') return false;
  for (char c : part)
    if (!safe_char(c)) return false;
  // Only the text before the first dot counts: "con.txt" and "CON.tar.gz" are refused,
  // "console.txt" passes. Without a dot the stem is the whole part.
  auto stem = part.substr(0, part.find('.'));
  for (auto d : kDeviceNames)
    if (equals_no_case(stem, d)) return false;
  return true;
}

}  // namespace

// Gives the path back unchanged when each part between slashes is allowed. A leading, trailing or
// doubled slash makes an empty part, which part_allowed refuses, so absolute paths fail here too.
// Backslash and colon fail in safe_char.
std::optional<std::string_view> check_relative_path(std::string_view path) noexcept {
  if (path.empty() || path.size() > kMaxPathBytes) return std::nullopt;
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    auto end = path.find('/', start);
    auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // "a/b/c/d" is the deepest path that passes; a fifth part is refused before it is looked at.
    if (++parts > kMaxParts || !part_allowed(part)) return std::nullopt;
    // Reserved only at the top: "Data/x" is refused, "lib/data" passes.
    if (parts == 1)
      for (auto r : kReservedFirstParts)
        if (equals_no_case(part, r)) return std::nullopt;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return path;
}

namespace {

// update.json is a list of at most a few hundred short names.
constexpr std::uintmax_t kMaxRecordBytes = 1024 * 1024;

bool busy_default(std::error_code e) { return e == std::errc::device_or_resource_busy; }

bool exists_here(const fs::path& p) {
  std::error_code ec;
  // Looks at the name itself, so a link whose target is gone still counts as taken.
  return fs::exists(fs::symlink_status(p, ec));
}

fs::path join(const fs::path& folder, std::string_view relative) { return folder / fs::path(relative); }

// The backup's files without its top-level record.
std::vector<std::string> backup_files(const fs::path& folder) {
  auto files = list_files(folder);
  std::erase(files, std::string(kRecord));
  return files;
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

InstallError backup_error(std::error_code io, std::string detail = {}) {
  InstallError e{InstallError::Kind::Backup, {}, {}, io, {}, std::move(detail)};
  return e;
}

InstallError incomplete(std::error_code io, std::vector<std::string> names, std::string detail = {}) {
  return InstallError{InstallError::Kind::Incomplete, {}, {}, io, std::move(names), std::move(detail)};
}

// Moves the noted names back, latest first; gives the ones that stayed.
std::vector<std::string> undo(const fs::path& from, const fs::path& to, const std::vector<std::string>& moved,
                              FileMover& mover) {
  std::vector<std::string> left;
  // move_file gives an error code, so a true value means that the file stayed where it was.
  for (auto it = moved.rbegin(); it != moved.rend(); ++it)
    if (mover.move_file(join(from, *it), join(to, *it))) left.push_back(*it);
  return left;
}

}  // namespace

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  // The kernel checks the target and renames in one step. An existing target gives EEXIST and is
  // left as it is, so a file can't be lost by being overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return {errno, std::generic_category()};
}

std::error_code rename_with_retry(const fs::path& from, const fs::path& to, const RetryPolicy& p) {
  std::error_code last;
  // At least one try, even with `attempts` at 0 or below. Pauses lie only between tries: 3
  // attempts sleep at most twice.
  for (int attempt = 0; attempt < std::max(1, p.attempts); ++attempt) {
    if (attempt > 0) {
      if (p.sleep) {
        p.sleep(p.pause);
      } else {
        std::this_thread::sleep_for(p.pause);
      }
    }
    last = p.rename ? p.rename(from, to) : rename_no_replace(from, to);
    if (!last) return {};
    // Only a busy file is worth waiting for; any other error goes back at once. The policy's own
    // test replaces the default when it is set.
    if (!(p.busy ? p.busy(last) : busy_default(last))) return last;
  }
  return last;
}

std::error_code move_with_retry(const fs::path& from, const fs::path& to, const RetryPolicy& p) {
  std::error_code ec;
  // The rename does not create folders, so "lib/x.so" needs `lib` at the target first.
  fs::create_directories(to.parent_path(), ec);
  if (ec) return ec;
  return rename_with_retry(from, to, p);
}

std::vector<std::string> list_files(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e;
    // A link, to a folder too, is a file here: never entered.
    if (fs::is_directory(it->symlink_status(e))) continue;
    // Paths are given relative to the folder and with forward slashes, the same form that the
    // records hold.
    auto rel = it->path().lexically_relative(folder);
    if (rel.empty() || rel.native().starts_with("..")) continue;
    out.push_back(rel.generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<void, InstallError> clear_backup_slot(const fs::path& portable, std::string_view name) {
  const auto slot = portable / name;
  if (!exists_here(slot)) return {};
  // A folder with nothing but its record has no program files left to lose and can be deleted.
  if (backup_files(slot).empty()) {
    remove_tree(slot);
    return {};
  }
  // Files still in the slot may be the only copy of an older version, so they are moved to
  // kPreviousStuck and not deleted. That place holds one such folder; when it is taken, the update
  // stops before it has moved anything.
  if (exists_here(portable / kPreviousStuck)) {
    return std::unexpected(backup_error(std::make_error_code(std::errc::file_exists),
                                        std::string(name) + " still holds files from an earlier failed update and " +
                                            std::string(kPreviousStuck) + " is taken"));
  }
  if (auto e = rename_with_retry(slot, portable / kPreviousStuck)) return std::unexpected(backup_error(e));
  return {};
}

std::error_code write_previous_info(const fs::path& folder, const PreviousInfo& info) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ec;
  const std::string text = json::to_json_indented(info);
  // O_NOFOLLOW makes the call fail when the record's name is a link, so the text never lands in
  // the link's target.
  const int fd = ::open((folder / kRecord).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return {errno, std::generic_category()};
  std::size_t done = 0;
  // A write may take only part of the text, so the rest is sent until all of it is out.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code e(errno, std::generic_category());
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts as well.
  if (::close(fd) != 0) return {errno, std::generic_category()};
  return {};
}

std::optional<PreviousInfo> read_previous_info(const fs::path& folder) {
  const auto file = folder / kRecord;
  std::error_code ec;
  const auto st = fs::symlink_status(file, ec);
  // Checked before reading: a link, a folder or a file over the limit is no record. The last `ec`
  // is the one set by file_size.
  if (ec || !fs::is_regular_file(st) || fs::file_size(file, ec) > kMaxRecordBytes || ec) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return std::nullopt;
  auto info = json::from_json<PreviousInfo>(text.str());
  if (!info) return std::nullopt;
  // roll_back joins these names to the program's folder, so a name such as "../x" must not get
  // through. The bad name is dropped; the rest of the record stays in use.
  std::erase_if(info->files, [](const std::string& f) { return !check_relative_path(f); });
  return std::move(*info);
}

// Works in two passes: all old files go aside first, then the new ones come in. Each pass notes
// what it has moved, so a failure undoes just that. Incomplete lists the old files that could not
// be put back; Backup and MoveIn tell which pass failed when all of them returned.
std::expected<void, InstallError> move_files(const fs::path& portable, const fs::path& source, const fs::path& backup,
                                             std::span<const std::string> names, FileMover& mover) {
  std::error_code ec;
  fs::create_directories(backup, ec);
  if (ec) return std::unexpected(backup_error(ec));

  std::vector<std::string> aside;
  for (const auto& name : names) {
    if (!exists_here(join(portable, name))) continue;  // new in this version
    if (auto e = mover.move_file(join(portable, name), join(backup, name))) {
      auto left = undo(backup, portable, aside, mover);
      if (!left.empty()) return std::unexpected(incomplete(e, std::move(left)));
      return std::unexpected(backup_error(e));
    }
    aside.push_back(name);
  }

  std::vector<std::string> moved_in;
  for (const auto& name : names) {
    // Matters when rolling back. Say a and b are recorded but the older version had only a: both
    // go aside, only a comes in, and b is gone from the program's folder as it should be.
    if (!exists_here(join(source, name))) continue;
    if (auto e = mover.move_file(join(source, name), join(portable, name))) {
      // The new files have to leave first, because the old ones return to the same names.
      undo(portable, source, moved_in, mover);
      auto left = undo(backup, portable, aside, mover);
      if (!left.empty()) return std::unexpected(incomplete(e, std::move(left)));
      return std::unexpected(InstallError{InstallError::Kind::MoveIn, {}, {}, e, {}, {}});
    }
    moved_in.push_back(name);
  }
  return {};
}

// Decides by what the backup still holds. With only the record left it is deleted and the failure
// passes through unchanged. With files left the folder stays, and the failure becomes Incomplete
// with their names and the first failure's text as detail.
InstallError after_failed_move(const fs::path& backup, InstallError failure) {
  auto left = backup_files(backup);
  if (left.empty()) {
    remove_tree(backup);
    return failure;
  }
  if (failure.kind == InstallError::Kind::Incomplete) return failure;
  return incomplete(failure.io, std::move(left), to_string(failure));
}

// Runs after the files are in place, so nothing here is reported as a failed update. On an early
// return the backup keeps its temporary name; roll_back looks under kPreviousNew as well for that
// reason.
void promote_backup(const fs::path& portable, const fs::path& finished) {
  const auto previous = portable / kPrevious;
  if (exists_here(previous)) {
    if (!read_previous_info(previous)) {
      // Not ours to delete: kept aside, once.
      if (exists_here(portable / kPreviousForeign)) return;
      if (rename_with_retry(previous, portable / kPreviousForeign)) return;
    } else {
      // The rename does not replace an existing target, so the name has to be free first.
      remove_tree(portable / kPreviousOld);
      if (rename_with_retry(previous, portable / kPreviousOld)) remove_tree(previous);
    }
  }
  // The older backup is dropped only once the new one has taken its place.
  if (!rename_with_retry(finished, previous)) remove_tree(portable / kPreviousOld);
}

std::expected<void, InstallError> swap_in(const fs::path& portable, const fs::path& stage,
                                          std::span<const UnpackedFile> files, std::string_view old_version,
                                          std::string_view new_version, FileMover& mover) {
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const auto& f : files) names.push_back(f.path);
  if (auto r = clear_backup_slot(portable, kPreviousNew); !r) return r;
  const auto backup = portable / kPreviousNew;
  // Written before the first move, so a swap that is cut short leaves a backup that says which
  // versions and files it belongs to.
  if (auto e = write_previous_info(backup, PreviousInfo{std::string(old_version), std::string(new_version), names}))
    return std::unexpected(backup_error(e));
  if (auto r = move_files(portable, stage, backup, names, mover); !r)
    return std::unexpected(after_failed_move(backup, std::move(r.error())));
  promote_backup(portable, backup);
  return {};
}

std::expected<std::string, InstallError> roll_back(const fs::path& portable, std::string_view current,
                                                   FileMover& mover) {
  // Only the backup that the installed version replaced: an older one would
  // bring back another version, or a mix of two.
  std::optional<PreviousInfo> record;
  fs::path source;
  // After an update from 0.1.3 to 0.1.4 the record has version 0.1.3 and replaced_by 0.1.4, so it
  // matches only while 0.1.4 is installed. The first match wins, with kPrevious tried first.
  for (auto name : {kPrevious, kPreviousNew}) {
    auto info = read_previous_info(portable / name);
    if (info && info->replaced_by == current) {
      record = std::move(info);
      source = portable / name;
      break;
    }
  }
  if (!record) return std::unexpected(InstallError{InstallError::Kind::NoPrevious, {}, {}, {}, {}, {}});
  if (auto r = clear_backup_slot(portable, kPreviousRb); !r) return std::unexpected(std::move(r.error()));
  const auto backup = portable / kPreviousRb;
  // The versions trade places, since this backup will hold the version being left. In the example
  // it is 0.1.4 replaced by 0.1.3, so a second roll_back would return to 0.1.4.
  if (auto e = write_previous_info(backup, PreviousInfo{record->replaced_by, record->version, record->files}))
    return std::unexpected(backup_error(e));
  if (auto r = move_files(portable, source, backup, record->files, mover); !r)
    return std::unexpected(after_failed_move(backup, std::move(r.error())));
  // Its files have been moved out by now. When the source was kPrevious, this also frees that name
  // for promote_backup.
  remove_tree(source);
  promote_backup(portable, backup);
  return record->version;
}

}  // namespace core::update::swap
