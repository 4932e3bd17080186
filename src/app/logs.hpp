#pragma once
// The process's log sinks, behind the base::log front.
//  - The console (standard error): every target's records at INFO and above,
//    time, level, message and fields, never coloured. Values are scrubbed as
//    in the file: a desktop start sends standard error to the user's journal,
//    which is kept on disk too.
//  - The file: only the program's own targets, only allow-listed fields,
//    values scrubbed of addresses and paths and cut, one CR LF line per
//    record in data/logs/brindle.log, rotated into brindle.1.log ...
//    brindle.4.log. Until the files open, lines wait in memory (200 at most);
//    the first failed write or rotation turns the file off for good.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "platform/posix_fd.hpp"

namespace app::logs {

inline constexpr std::size_t kMaxBufferedLines = 200;
// Characters, not bytes.
inline constexpr std::size_t kMaxValueChars = 240;
inline constexpr std::uint64_t kMaxFileBytes = 1'000'000;
inline constexpr int kRotatedFiles = 4;

// Scrubs one value: words holding a web or settings address end in "<url>",
// file paths become "<path>", control characters go, and the result is cut
// to 240 characters followed by "...".
std::string clean_value(std::string_view value);

// Whether a target is the program's own (the only ones the file takes).
bool is_own_target(std::string_view target);

// The file line of a record (without its line end), or none when the file
// does not take it. `unix_seconds` is the record's time.
std::optional<std::string> file_line(const base::log::Record& r, std::int64_t unix_seconds);
// The console line of a record, with its line feed.
std::string console_line(const base::log::Record& r, std::chrono::system_clock::time_point at);

// "brindle.log" in `folder`, counting the bytes it holds.
class RotatingFile {
 public:
  explicit RotatingFile(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // Writes the line and its CR LF, rotating first when they would take the
  // file past 1,000,000 bytes (an empty file takes any line whole).
  std::expected<void, std::error_code> write_line(std::string_view line);
  // The same for bytes that already end in CR LF.
  std::expected<void, std::error_code> write_ended(std::string_view bytes);
  std::expected<void, std::error_code> reopen();
  void close() { fd_.reset(); }
  std::uint64_t written() const { return written_; }

 private:
  std::expected<void, std::error_code> rotate();
  std::filesystem::path folder_;
  platform::posix::Fd fd_;
  std::uint64_t written_ = 0;
  std::string buf_;
};

// The file sink's state and its rules; one per process in the program, one
// per test in the tests.
class FileLayer {
 public:
  using Clock = std::function<std::int64_t()>;  // seconds since 1970
  explicit FileLayer(Clock clock = {});

  void on_record(const base::log::Record& r);
  // Creates data_dir/logs, opens brindle.log and writes the waiting lines.
  // Gives the logs folder; on failure the file stays closed.
  std::expected<std::filesystem::path, std::error_code> open_files(const std::filesystem::path& data_dir);
  // Drops the waiting lines and every later one.
  void disable_files();

  enum class State { buffering, file, off };
  State state() const;

 private:
  void dispatch(std::string_view ended);
  Clock clock_;
  mutable std::mutex mu_;
  std::variant<std::vector<std::string>, RotatingFile, std::monostate> sink_;
};

// The console sink: one write(2) per line on `fd`.
class ConsoleLayer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit ConsoleLayer(int fd = 2, Clock clock = {});
  void on_record(const base::log::Record& r);

 private:
  int fd_;
  Clock clock_;
};

// Installs both sinks as the process's log sink, at INFO.
void install();
// The process's file sink (what install() feeds).
std::expected<std::filesystem::path, std::error_code> open_files(const std::filesystem::path& data_dir);
void disable_files();

}  // namespace app::logs
