/*
 * Unpacks the product folder of a package into an open destination folder, and separately answers
 * whether a package names the program file. unpack_package reads the directory, then takes each
 * entry through the name checks, extraction, writing and hashing before it turns to the next. The
 * first failure ends the run with an InstallError. The presence of the program file is checked
 * after the loop, so a package without it has already been written out by then.
 */
#include "core/update/package.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_set>

#include "base/errno_code.hpp"
#include "base/hex.hpp"
#include "core/update/product.hpp"
#include "core/update/swap.hpp"
#include "platform/posix_fd.hpp"

namespace core::update {
namespace zip {
namespace {

using platform::posix::Fd;

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
// The program file is started by the updater and by the user.
constexpr mode_t kProgramMode = 0755;

using base::errno_code;

// Folds A to Z only; other bytes, including those of UTF-8 sequences, stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Creates rel's missing folders below root and then rel itself, exclusively:
// neither a folder on the way nor the file may be a link.
std::error_code write_new_file(int root, std::string_view rel, std::span<const std::uint8_t> bytes, mode_t mode) {
  // Owns the descriptor that `at` borrows, so it has to live until the file below has been opened.
  Fd folder;
  int at = root;
  std::size_t start = 0;
  for (auto slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', start)) {
    const std::string part(rel.substr(start, slash - start));
    // EEXIST is expected, since an earlier entry may have made the folder. The openat that follows
    // decides whether the existing thing is a real folder: it fails on a link or a plain file.
    if (::mkdirat(at, part.c_str(), kFolderMode) != 0 && errno != EEXIST) return errno_code(errno);
    Fd next(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return errno_code(errno);
    folder = std::move(next);
    at = folder.get();
    start = slash + 1;
  }
  const std::string name(rel.substr(start));
  Fd file(::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) return errno_code(errno);
  if (int err = platform::posix::write_all(file.get(), bytes.data(), bytes.size())) return errno_code(err);
  // Some file systems report a failed write only on close, so its result counts as part of the
  // write.
  if (file.close() != 0) return errno_code(errno);
  return {};
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  return base::hex_lower(digest);
}

}  // namespace

std::expected<std::vector<UnpackedFile>, InstallError> unpack_package(std::span<const std::uint8_t> package,
                                                                      const std::filesystem::path& dest) {
  auto archive = read_entries(package);
  if (!archive) return std::unexpected(InstallError::from_zip(archive.error()));

  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(InstallError::unpack(errno_code(errno)));

  std::vector<UnpackedFile> files;
  std::unordered_set<std::string> seen;
  for (const auto& entry : archive->entries) {
    const std::string_view name = entry.name;
    // Other top-level folders and the folder records themselves are no files of ours.
    if (name.size() <= kProductFolder.size() || !name.starts_with(kProductFolder) || name.ends_with('/')) continue;
    // "Brindle/lib/x.so" loses its 8 character prefix and is checked and written as "lib/x.so".
    const auto rel = swap::check_relative_path(name.substr(kProductFolder.size()));
    if (!rel) return std::unexpected(InstallError::bad_name(entry.name));
    // Two names one folder cannot tell apart would land on one file.
    if (!seen.insert(ascii_lower(*rel)).second) return std::unexpected(InstallError::bad_name(entry.name));

    // Extraction comes before the file is created, so a damaged entry leaves no file of its own
    // behind.
    auto bytes = extract_entry(*archive, entry);
    if (!bytes) return std::unexpected(InstallError::from_zip(bytes.error()));
    const mode_t mode = *rel == kProgramFile ? kProgramMode : kFileMode;
    if (auto err = write_new_file(root.get(), *rel, *bytes, mode)) return std::unexpected(InstallError::unpack(err));
    files.push_back({std::string(*rel), sha256_hex(*bytes), bytes->size()});
  }
  if (std::none_of(files.begin(), files.end(), [](const UnpackedFile& f) { return f.path == kProgramFile; }))
    return std::unexpected(InstallError::no_program());
  std::sort(files.begin(), files.end(), [](const UnpackedFile& a, const UnpackedFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace zip

bool package_has_exe(std::span<const std::uint8_t> package) {
  auto archive = zip::read_entries(package);
  if (!archive) return false;
  return std::any_of(archive->entries.begin(), archive->entries.end(), [](const zip::ZipEntry& e) {
    std::string_view name = e.name;
    // The length test makes prefix and suffix meet exactly: 8 + 7 = 15 characters.
    // "Brindle/bin/brindle" has both ends right but 19 characters, so it does not count.
    return name.size() == kProductFolder.size() + kProgramFile.size() && name.starts_with(kProductFolder) &&
           name.ends_with(kProgramFile);
  });
}

}  // namespace core::update
