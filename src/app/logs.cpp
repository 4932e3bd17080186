#include "app/logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "proto/text.hpp"

namespace app::logs {
namespace {

using base::log::Level;
using base::log::Record;

// The only fields the file keeps: what helps a user's report without naming
// their hosts, folders or guilds.
constexpr std::array<std::string_view, 58> kFieldAllowList = {
    "message", "op",      "ms",       "code",     "server",   "kind",     "allowed",   "version",
    "test_hooks", "webview2", "relay_port", "ui_language", "deny_mic", "rect", "scheme", "outcome",
    "missed",  "reason",  "error",    "state",    "action",   "pct",      "active",    "lang",
    "zoom",    "flashed", "args",     "name",     "status",   "attempt",  "count",     "port",
    "host_state", "monitors", "restored", "files", "bytes",   "from",     "to",        "fixed",
    "removed", "pinned",  "mime",     "moved_in", "source",   "ok",       "account",   "community",
    "elapsed_ms", "system_dns_lookups", "changed", "sessions", "pid", "pids", "rolled_back", "has_link",
    "replaced", "restarted"};

// The allow-list by name length, so that a look-up compares a few names at most.
constexpr std::size_t kLongestField = 18;
struct ByLength {
  std::array<std::array<std::string_view, 12>, kLongestField + 1> names{};
  std::array<std::uint8_t, kLongestField + 1> count{};
};
constexpr ByLength kAllowByLength = [] {
  ByLength t;
  for (auto n : kFieldAllowList) t.names[n.size()][t.count[n.size()]++] = n;
  return t;
}();

bool allowed_field(std::string_view name) {
  if (name.size() > kLongestField) return false;
  const auto& bucket = kAllowByLength.names[name.size()];
  for (std::size_t i = 0; i < kAllowByLength.count[name.size()]; ++i)
    if (bucket[i][0] == name[0] && bucket[i] == name) return true;
  return false;
}

constexpr std::array<std::string_view, 5> kUrlMarkers = {"http://", "https://", "file:", "ms-settings:", "vmedia:"};
constexpr std::string_view kLogsFolder = "logs";
constexpr std::string_view kBaseName = "brindle";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A word of the value, with the positions (relative to it) where a control
// character was taken out: those count as word starts, so that removing one
// cannot join a word to an address or a path that it hid.
struct Word {
  std::string_view text;
  std::span<const std::uint32_t> breaks;  // ascending, relative to the value
  std::size_t offset;
  bool starts_at(std::size_t p) const {
    return p == 0 || std::binary_search(breaks.begin(), breaks.end(), static_cast<std::uint32_t>(offset + p));
  }
};

bool marker_at(std::string_view w, std::size_t p) {
  for (auto m : kUrlMarkers) {
    if (w.size() - p < m.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < m.size() && same; ++i) same = lower(w[p + i]) == m[i];
    if (same) return true;
  }
  return false;
}

// The earliest address marker that starts a word or follows a character
// other than a letter or digit ("see:https://", "git+https://"); a marker
// inside a word ("profile:") is none.
std::optional<std::size_t> find_marker(const Word& w) {
  const auto t = w.text;
  for (std::size_t p = 0; p < t.size(); ++p) {
    const char c = lower(t[p]);
    if (c != 'h' && c != 'f' && c != 'm' && c != 'v') continue;
    if (!w.starts_at(p) && is_alnum(t[p - 1])) continue;
    if (marker_at(t, p)) return p;
  }
  return std::nullopt;
}

bool unix_path_at(const Word& w, std::size_t k) {
  if (w.text[k] != '/') return false;
  if (w.starts_at(k)) return true;
  const char before = w.text[k - 1];
  return !(is_alnum(before) || before == '.' || before == '-' || before == '_');
}

// Appends the word after the path rules: from a drive path ("C:\", "C:/"),
// a network path ("\\") or a rooted path ("/home", "dir=/srv") on, the word
// is "<path>"; a word with any other backslash is "<path>" whole.
void append_path_scrubbed(std::string& out, const Word& w) {
  const auto t = w.text;
  for (std::size_t k = 0; k < t.size(); ++k) {
    const bool drive = k + 2 < t.size() && is_letter(t[k]) && t[k + 1] == ':' && (t[k + 2] == '\\' || t[k + 2] == '/');
    const bool network = t[k] == '\\' && k + 1 < t.size() && t[k + 1] == '\\';
    if (drive || network || unix_path_at(w, k)) {
      out.append(t.substr(0, k)).append("<path>");
      return;
    }
  }
  if (t.find('\\') != std::string_view::npos) out.append("<path>");
  else out.append(t);
}

void append_scrubbed_word(std::string& out, const Word& w) {
  if (auto p = find_marker(w)) {
    append_path_scrubbed(out, Word{w.text.substr(0, *p), w.breaks, w.offset});
    out.append("<url>");
    return;
  }
  append_path_scrubbed(out, w);
}

void append_level(std::string& out, Level l) {
  switch (l) {
    case Level::debug: out.append("DEBUG"); return;
    case Level::info: out.append("INFO "); return;
    case Level::warn: out.append("WARN "); return;
    case Level::error: out.append("ERROR"); return;
  }
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Zero-padded decimal of `width` digits.
void put_digits(char* at, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i, v /= 10) at[i] = static_cast<char>('0' + v % 10);
}

void append_utc(std::string& out, std::int64_t secs, std::optional<std::uint32_t> micros) {
  if (secs < 0) secs = 0;  // a clock before 1970 counts as 1970
  std::int64_t y;
  unsigned mo, d;
  civil_from_days(secs / 86400, y, mo, d);
  const auto rem = static_cast<std::uint64_t>(secs % 86400);
  char buf[28] = "0000-00-00T00:00:00";
  put_digits(buf, static_cast<std::uint64_t>(y), 4);
  put_digits(buf + 5, mo, 2);
  put_digits(buf + 8, d, 2);
  put_digits(buf + 11, rem / 3600, 2);
  put_digits(buf + 14, rem / 60 % 60, 2);
  put_digits(buf + 17, rem % 60, 2);
  std::size_t n = 19;
  if (micros) {
    buf[n++] = '.';
    put_digits(buf + n, *micros, 6);
    n += 6;
  }
  buf[n++] = 'Z';
  out.append(buf, n);
}

// Calls `f` with the value's text: a text as it is, anything else rendered
// into a small buffer, without allocating.
template <class F>
void with_value_text(const base::log::Value& v, F&& f) {
  if (const auto* s = std::get_if<std::string>(&v)) return f(std::string_view(*s));
  char buf[64];
  const auto end = std::visit(
      [&](const auto& x) -> char* {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) return fmt::format_to(buf, "{}", x ? "true" : "false");
        else if constexpr (std::is_same_v<T, std::string>) return buf;
        else if constexpr (std::is_integral_v<T>) return std::to_chars(buf, buf + sizeof buf, x).ptr;
        else return fmt::format_to_n(buf, sizeof buf, "{}", x).out;
      },
      v);
  f(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::error_code last_error() { return {errno, std::system_category()}; }

std::filesystem::path rotated_name(const std::filesystem::path& folder, int i) {
  return folder / fmt::format("{}.{}.log", kBaseName, i);
}
std::filesystem::path current_name(const std::filesystem::path& folder) {
  return folder / fmt::format("{}.log", kBaseName);
}

}  // namespace

namespace {

// Nothing in it for the scrub to change: printable ASCII without a quote at
// its ends, without a colon (every address marker and drive path has one),
// a slash or a backslash, and short enough to stand uncut.
// Written without early exits, so that the compiler takes many bytes a step.
bool printable_ascii(std::string_view v) {
  unsigned bad = 0;
  for (unsigned char c : v) bad |= static_cast<unsigned char>(c - 0x20) > 0x5e;
  return bad == 0;
}

bool needs_no_scrub(std::string_view v) {
  if (v.size() > kMaxValueChars) return false;
  if (!v.empty() && (v.front() == '"' || v.back() == '"')) return false;
  unsigned bad = 0;
  for (unsigned char c : v)
    bad |= (static_cast<unsigned char>(c - 0x20) > 0x5e) | (c == ':') | (c == '/') | (c == '\\');
  return bad == 0;
}

void append_clean(std::string& out, std::string_view value) {
  if (needs_no_scrub(value)) {
    out.append(value);
    return;
  }
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);

  // Control characters go first: left in, one could hide an address from the
  // scrub that its removal then puts together again.
  std::string text;
  std::vector<std::uint32_t> breaks;
  std::string_view all = value;
  if (!printable_ascii(value)) {
    text.reserve(value.size());
    for (std::size_t pos = 0; pos < value.size();) {
      const char32_t c = proto::text::next_scalar(value, pos);
      if (proto::text::is_control(c)) {
        if (breaks.empty() || breaks.back() != text.size()) breaks.push_back(static_cast<std::uint32_t>(text.size()));
        continue;
      }
      proto::text::append_utf8(text, c);
    }
    all = text;
  }

  const std::size_t start_of_value = out.size();
  for (std::size_t start = 0;;) {
    const std::size_t space = all.find(' ', start);
    const std::size_t end = space == std::string_view::npos ? all.size() : space;
    append_scrubbed_word(out, Word{all.substr(start, end - start), breaks, start});
    if (space == std::string_view::npos) break;
    out.push_back(' ');
    start = space + 1;
  }

  if (out.size() - start_of_value > kMaxValueChars) {
    std::size_t pos = start_of_value, chars = 0;
    while (pos < out.size() && chars < kMaxValueChars) {
      proto::text::next_scalar(out, pos);
      ++chars;
    }
    if (pos < out.size()) {
      out.resize(pos);
      out.append("...");
    }
  }
}

}  // namespace

std::string clean_value(std::string_view value) {
  std::string out;
  append_clean(out, value);
  return out;
}

bool is_own_target(std::string_view t) {
  return t == "Brindle" || t.starts_with("Brindle::") || t == "vellum" || t.starts_with("vellum::") ||
         t.starts_with("vellum_");
}

namespace {

void append_file_line(std::string& line, const Record& r, std::int64_t unix_seconds) {
  append_utc(line, unix_seconds, std::nullopt);
  line.push_back(' ');
  append_level(line, r.level);
  line.push_back(' ');
  // A field named "message" stands in for the message.
  const base::log::Field* message_field = nullptr;
  for (const auto& f : r.fields)
    if (f.name == "message") message_field = &f;
  if (message_field) with_value_text(message_field->value, [&](std::string_view v) { append_clean(line, v); });
  else append_clean(line, r.message);
  for (const auto& f : r.fields) {
    if (f.name == "message" || !allowed_field(f.name)) continue;
    line.push_back(' ');
    line.append(f.name).push_back('=');
    with_value_text(f.value, [&](std::string_view v) { append_clean(line, v); });
  }
}

}  // namespace

std::optional<std::string> file_line(const Record& r, std::int64_t unix_seconds) {
  if (r.level < Level::info || !is_own_target(r.target)) return std::nullopt;
  std::string line;
  append_file_line(line, r, unix_seconds);
  return line;
}

std::string console_line(const Record& r, std::chrono::system_clock::time_point at) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  std::string line;
  line.reserve(160);
  append_utc(line, us >= 0 ? us / 1'000'000 : 0, static_cast<std::uint32_t>(us >= 0 ? us % 1'000'000 : 0));
  line.push_back(' ');
  append_level(line, r.level);
  line.push_back(' ');
  append_clean(line, r.message);
  for (const auto& f : r.fields) {
    line.push_back(' ');
    line.append(f.name).push_back('=');
    with_value_text(f.value, [&](std::string_view v) { append_clean(line, v); });
  }
  line.push_back('\n');
  return line;
}

// --- RotatingFile ---

std::expected<void, std::error_code> RotatingFile::reopen() {
  const auto path = current_name(folder_);
  // No link is followed: a planted one would send the log elsewhere.
  platform::posix::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!fd) return std::unexpected(last_error());
  struct stat st{};
  written_ = ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  fd_ = std::move(fd);
  return {};
}

std::expected<void, std::error_code> RotatingFile::rotate() {
  fd_.reset();
  std::error_code ignored;
  std::filesystem::remove(rotated_name(folder_, kRotatedFiles), ignored);
  for (int i = kRotatedFiles - 1; i >= 1; --i) {
    const auto from = rotated_name(folder_, i);
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0) continue;  // a gap in the numbers is skipped
    if (::rename(from.c_str(), rotated_name(folder_, i + 1).c_str()) != 0) return std::unexpected(last_error());
  }
  const auto current = current_name(folder_);
  struct stat st{};
  if (::lstat(current.c_str(), &st) == 0 && ::rename(current.c_str(), rotated_name(folder_, 1).c_str()) != 0)
    return std::unexpected(last_error());
  return reopen();
}

std::expected<void, std::error_code> RotatingFile::write_line(std::string_view line) {
  buf_.assign(line).append("\r\n");
  return write_ended(buf_);
}

std::expected<void, std::error_code> RotatingFile::write_ended(std::string_view bytes) {
  const std::uint64_t size = bytes.size();
  if (written_ != 0 && written_ + size > kMaxFileBytes)
    if (auto r = rotate(); !r) return r;
  if (!fd_)
    if (auto r = reopen(); !r) return r;
  // Line and line end in one write.
  if (int err = platform::posix::write_all(fd_.get(), bytes.data(), bytes.size()); err != 0)
    return std::unexpected(std::error_code(err, std::system_category()));
  written_ += size;
  return {};
}

// --- FileLayer ---

FileLayer::FileLayer(Clock clock) : clock_(clock ? std::move(clock) : Clock(system_seconds)) {}

void FileLayer::on_record(const Record& r) {
  if (r.level < Level::info || !is_own_target(r.target)) return;
  // Composed outside the lock, in this thread's own buffer.
  thread_local std::string line;
  line.clear();
  append_file_line(line, r, clock_());
  line.append("\r\n");
  dispatch(line);
}

void FileLayer::dispatch(std::string_view ended) {
  std::lock_guard lock(mu_);
  if (auto* waiting = std::get_if<std::vector<std::string>>(&sink_)) {
    if (waiting->size() < kMaxBufferedLines) waiting->emplace_back(ended.substr(0, ended.size() - 2));
  } else if (auto* file = std::get_if<RotatingFile>(&sink_)) {
    if (!file->write_ended(ended)) sink_ = std::monostate{};  // the failure ends file logging, quietly
  }
}

std::expected<std::filesystem::path, std::error_code> FileLayer::open_files(const std::filesystem::path& data_dir) {
  const auto folder = data_dir / kLogsFolder;
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(ec);
  if (::mkdir(folder.c_str(), kFolderMode) != 0) {
    const auto err = last_error();
    struct stat st{};
    if (err.value() != EEXIST) return std::unexpected(err);
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  RotatingFile file(folder);
  if (auto r = file.reopen(); !r) return std::unexpected(r.error());

  std::lock_guard lock(mu_);
  auto* waiting = std::get_if<std::vector<std::string>>(&sink_);
  if (!waiting) return std::unexpected(std::make_error_code(std::errc::operation_canceled));  // turned off for good
  auto lines = std::move(*waiting);
  waiting->clear();
  for (const auto& l : lines)
    if (auto r = file.write_line(l); !r) return std::unexpected(r.error());
  sink_ = std::move(file);
  return folder;
}

void FileLayer::disable_files() {
  std::lock_guard lock(mu_);
  sink_ = std::monostate{};
}

FileLayer::State FileLayer::state() const {
  std::lock_guard lock(mu_);
  switch (sink_.index()) {
    case 0: return State::buffering;
    case 1: return State::file;
    default: return State::off;
  }
}

// --- ConsoleLayer ---

ConsoleLayer::ConsoleLayer(int fd, Clock clock)
    : fd_(fd), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

void ConsoleLayer::on_record(const Record& r) {
  if (r.level < Level::info) return;
  const auto line = console_line(r, clock_());
  // One write per line: lines of several threads never mix.
  (void)platform::posix::write_all(fd_, line.data(), line.size());
}

// --- the process's sinks ---

namespace {

FileLayer& process_file_layer() {
  static FileLayer layer;
  return layer;
}

class ProcessSink : public base::log::Sink {
 public:
  void write(const Record& r) override {
    console_.on_record(r);
    process_file_layer().on_record(r);
  }

 private:
  ConsoleLayer console_;
};

}  // namespace

void install() {
  base::log::set_sink(std::make_shared<ProcessSink>());
  base::log::set_level(Level::info);
}

std::expected<std::filesystem::path, std::error_code> open_files(const std::filesystem::path& data_dir) {
  return process_file_layer().open_files(data_dir);
}

void disable_files() { process_file_layer().disable_files(); }

}  // namespace app::logs
