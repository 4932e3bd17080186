/*
 * Keeps the updater's files on disk: the result record, the log and the staged package with its
 * manifest. Writers go through write_atomic, except for the log, which is appended to. Manifest
 * and result are read through read_capped, which bounds what is taken into memory. write_staged
 * and verify_staged form a pair: the first stores package and manifest, and the second checks both
 * again from disk before it hands out a StagedUpdate.
 */
#include "core/update/records.hpp"

#include "json/record.hpp"
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace core::update {

namespace fs = std::filesystem;

namespace {

constexpr const char* kResult = "result.json";
constexpr const char* kLog = "update.log";
constexpr const char* kLatest = "latest.json";

// Call it right after the failing call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// At most `limit` bytes of a regular file; a longer file is an error
// (EFBIG) unless `over_ok`, when limit + 1 bytes come back so the caller
// can refuse it by its own rule.
std::expected<std::string, std::error_code> read_capped(const fs::path& path, std::size_t limit, bool over_ok) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  // Closes the descriptor on every return below. The returned error is built before this
  // destructor runs, so close cannot disturb its errno.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Refuses a long file before reading it. The size can still change afterwards, so the count of
  // bytes read is tested again at the end.
  if (static_cast<std::uintmax_t>(st.st_size) > limit && !over_ok)
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  std::string out;
  // The extra byte tells a full file from a longer one. With a limit of 10, a 12 byte file gives
  // 11 bytes when over_ok is set and EFBIG when it is not.
  const std::size_t want = limit + 1;
  out.resize(want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, out.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  if (got > limit && !over_ok) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::expected<void, std::error_code> write_atomic(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  return platform::write_file_atomic(path, bytes);
}

std::expected<void, std::error_code> write_atomic(const fs::path& path, std::string_view text) {
  return write_atomic(path, bytes_of(text));
}

std::expected<void, std::error_code> write_result(const UpdatePaths& paths, const UpdateResult& result) {
  return write_atomic(paths.dir / kResult, json::to_json(result));
}

// A missing, oversized or unparsable record gives nullopt, and the caller cannot tell these apart.
std::optional<UpdateResult> read_result(const UpdatePaths& paths) {
  auto text = read_capped(paths.dir / kResult, kMaxResultBytes, false);
  if (!text) return std::nullopt;
  auto r = json::from_json<UpdateResult>(*text);
  if (!r) return std::nullopt;
  if (r->notes) r->notes = r->notes->cleaned();
  return std::move(*r);
}

void remove_result(const UpdatePaths& paths) noexcept {
  std::error_code ec;
  // The error is dropped, so removing a result that is not there is no failure.
  fs::remove(paths.dir / kResult, ec);
}

void append_log(const UpdatePaths& paths, std::int64_t ms, std::string_view message) noexcept {
  try {
    std::error_code ec;
    fs::create_directories(paths.dir, ec);
    const auto file = paths.dir / kLog;
    struct stat st {};
    // A log past the limit is deleted whole, and the open below starts a new one. The test comes
    // before the append, so the file can exceed the limit by the last line written.
    if (::lstat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kMaxLogBytes)
      ::unlink(file.c_str());
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    std::string line = std::to_string(ms);
    line += ' ';
    // Keeps one entry to one line: a "\r\n" inside the message becomes two spaces.
    for (char c : message) line += (c == '\r' || c == '\n') ? ' ' : c;
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  } catch (...) {
    // Out of memory while building a log line: the line is lost, nothing else.
  }
}

std::expected<void, std::error_code> write_staged(const UpdatePaths& paths, std::string_view manifest_text,
                                                  std::span<const std::uint8_t> package, std::string_view file_name) {
  std::error_code ec;
  fs::create_directories(paths.staged, ec);
  if (ec) return std::unexpected(ec);
  clear_dir(paths.staged);
  // The manifest is written last. If the work stops after the package, there is no manifest yet,
  // and verify_staged reports NotStaged instead of finding half an update.
  if (auto r = write_atomic(paths.staged / file_name, package); !r) return r;
  return write_atomic(paths.staged / kLatest, manifest_text);
}

std::expected<StagedUpdate, StagedRefusal> verify_staged(const UpdatePaths& paths, std::span<const VerifyingKey> keys,
                                                         const manifest::Version& running) {
  using K = StagedRefusal::Kind;
  using VK = manifest::VerifyError::Kind;
  // A missing file means NotStaged, whether it is the manifest or the package; other read errors
  // keep their code as Io.
  const auto io = [](std::error_code e) {
    return std::unexpected(e == std::errc::no_such_file_or_directory ? StagedRefusal{K::NotStaged, {}, {}}
                                                                      : StagedRefusal{K::Io, {}, e});
  };
  const auto refused = [](manifest::VerifyError e) { return std::unexpected(StagedRefusal{K::Refused, e, {}}); };

  // One byte past the envelope limit is enough for verify_signed to refuse it.
  auto text = read_capped(paths.staged / kLatest, manifest::kMaxEnvelopeBytes, true);
  if (!text) return io(text.error());
  auto verified = manifest::verify_signed(bytes_of(*text), keys);
  if (!verified) return refused(verified.error());
  // An equal version is refused too, so the running version cannot be installed over itself.
  if (!(verified->version > running)) return refused({VK::NotNewer, {}});
  // The file name comes from the manifest, so it is used only after the signature check has
  // passed.
  auto package = paths.staged / verified->manifest.file;
  auto digest = manifest::hash_file(package);
  if (!digest) return io(digest.error());
  // Size goes before digest, so a truncated package is reported as SizeMismatch.
  if (digest->size != verified->manifest.size) return refused({VK::SizeMismatch, {}});
  if (digest->sha256 != verified->manifest.sha256) return refused({VK::ShaMismatch, {}});
  return StagedUpdate{std::move(*verified), std::move(package)};
}

void clear_staged(const UpdatePaths& paths) noexcept { clear_dir(paths.staged); }

// A file of exactly `limit` bytes is still returned; one byte more gives EFBIG.
std::expected<std::string, std::error_code> read_small_file(const fs::path& path, std::size_t limit) {
  return read_capped(path, limit, false);
}

}  // namespace core::update
