/*
 * Checks the log sinks by driving FileLayer, RotatingFile and ConsoleLayer directly, then through
 * install() and the base::log calls. Records built by rec() go into a layer running on a fixed
 * clock, and the bytes that land in a temporary folder or a pipe are compared with literal text.
 * OpenLayer and Console hold that setup; tests that need the folder before it is opened build
 * their own FileLayer. Only the last test touches process-wide state, descriptor 2 and the
 * installed sink, and it has to put both back.
 */
#include "app/logs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/testing/scoped_env.hpp"
#include "platform/testing/temp_dir.hpp"

namespace app::logs::brindle_case_app_logs_test {
namespace {

using base::log::Field;
using base::log::Level;
using base::log::Record;
using platform::testing::TempDir;
namespace fs = std::filesystem;

// A whole second, so the console's six-digit fraction is predictably .000000.
constexpr std::int64_t kAt = 1772355907;  // 2026-03-01T09:05:07Z
constexpr std::string_view kStamp = "2026-03-01T09:05:07Z";

Record rec(Level l, std::string target, std::string message, std::vector<Field> fields = {}) {
  return Record{l, std::move(target), std::move(message), std::move(fields)};
}

// A file that does not exist reads as an empty string, the same as an empty file, so comparing
// with "" does not tell the two apart.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits on the CR LF pair only: a lone line feed stays inside its line, and an unfinished last
// line fails the expectation. Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (std::size_t end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2)
    out.push_back(text.substr(pos, end - pos));
  EXPECT_EQ(pos, text.size()) << "text after the last CR LF";
  return out;
}

// A file layer on a fixed clock whose files are open in a fresh data folder.
struct OpenLayer {
  TempDir dir;
  FileLayer layer{[] { return kAt; }};
  fs::path logs = dir / "data" / "logs";
  OpenLayer() { EXPECT_TRUE(layer.open_files(dir / "data").has_value()); }
  std::string text() const { return read(logs / "brindle.log"); }
};

// What a console layer writes, through a pipe.
struct Console {
  int fds[2] = {-1, -1};
  std::unique_ptr<ConsoleLayer> layer;
  Console() {
    // The write end stays open in this process, so a blocking read would hang once the pipe was
    // empty. With O_NONBLOCK it returns -1 instead, which is what ends the loop in drain().
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    // Built here rather than as a plain member because the descriptor is known only after pipe2().
    layer = std::make_unique<ConsoleLayer>(fds[1], [] { return std::chrono::system_clock::from_time_t(kAt); });
  }
  ~Console() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Empties the pipe: a second call returns only what was written since the first.
  std::string drain() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST(Logs, CleanValue) {
  const std::string letters300(300, 'a');
  std::string accents300;
  // Two bytes per character, so the 240 characters kept are the first 480 bytes. A cut that
  // counted bytes would keep only 120 characters.
  for (int i = 0; i < 300; ++i) accents300 += "\xc3\xa9";
  // Inputs paired with exact results. 240 characters pass untouched while 300 are cut and get the
  // dots. Removed control characters leave no space behind, outer quotes go however many there
  // are, and a byte that is not valid UTF-8 becomes U+FFFD. A slash alone does not make a path:
  // "image/png" and "1/2" stay, while "dir=/srv/x" loses what follows the equals sign.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain words  kept  as spaced", "plain words  kept  as spaced"},
      {"https://chat.example.org/a?token=abc", "<url>"},
      {"see HTTP://Example.org now", "see <url> now"},
      {"C:\\Users\\ann", "<path>"},
      {"C:/Users/ann", "<path>"},
      {"ab\\\\server\\share", "ab<path>"},
      {"a\\b", "<path>"},
      {letters300, std::string(240, 'a') + "..."},
      {std::string(240, 'a'), std::string(240, 'a')},
      {accents300, accents300.substr(0, 480) + "..."},
      {"line\nfeed", "linefeed"},
      {"\"fr\"", "fr"},
      {"\"\"quoted\"\"", "quoted"},
      {"file:///home/ann/x", "<url>"},
      {"ms-settings:privacy-webcam", "<url>"},
      {"vmedia://a/b?sig=1", "<url>"},
      // The earliest marker decides, not the first in the list.
      {"https://host/a?next=http://x", "<url>"},
      // A marker counts at a word's start or after a character that is not a letter or digit.
      {"new profile: restarting", "new profile: restarting"},
      {"see:https://x", "see:<url>"},
      {"git+https://x", "git+<url>"},
      {"xhttps://a", "xhttp<path>"},  // no address, but a drive-like "s:/"
      // The text before the address goes through the path rules too.
      {"dir=/srv/https://x", "dir=<path><url>"},
      {"C:\\x\\https://y", "<path><url>"},
      // Control characters go before the scrub; where one was is a word start.
      {"ht\x7ftps://host/x?sig=1", "<url>"},
      {"ok\nvmedia:a?sig=X", "ok<url>"},
      {"ok\t/home/ann/x", "ok<path>"},
      {"c1\xc2\x85" "control", "c1control"},
      // Paths of this system.
      {"/home/ann/x:", "<path>"},
      {"dir=/srv/x", "dir=<path>"},
      {"~/x", "~<path>"},
      {"opened /home/ann/.config/y twice", "opened <path> twice"},
      {"image/png", "image/png"},
      {"1/2", "1/2"},
      {"./x", "./x"},
      {"a-/b a_/b a./b", "a-/b a_/b a./b"},
      {"\xff", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_value(c.in), c.out) << c.in;
}

// Matching is case-sensitive and respects name boundaries: "vellum", "vellum::x" and
// "vellum_core::relay" pass, but "vellumx" and "Brindlex" do not.
TEST(Logs, WhichTargetsReachTheFile) {
  struct Case {
    const char* target;
    bool kept;
  } cases[] = {
      {"Brindle", true},          {"Brindle::single::win", true}, {"vellum_core::relay", true},
      {"vellum", true},           {"vellum::x", true},            {"Brindlex", false},
      {"BrindleCore", false},     {"vizariz", false},             {"hyper::client::pool", false},
      {"brindle", false},         {"vellumx", false},             {"", false},
  };
  OpenLayer o;
  // The target doubles as the message because file lines do not show the target; the message is
  // what tells which records got through.
  for (const auto& c : cases) o.layer.on_record(rec(Level::info, c.target, c.target));
  std::vector<std::string> want;
  for (const auto& c : cases)
    if (c.kept) {
      std::string line(kStamp);
      // Two spaces follow INFO because levels are padded to the five characters of ERROR.
      line.append(" INFO  ").append(c.target);
      want.push_back(std::move(line));
    }
  EXPECT_EQ(lines_of(o.text()), want);
}

// Feeds the same records to both sinks to show where they differ: the file leaves out `host`,
// `path` and `dest`, which the console prints.
TEST(Logs, FileLineBytes) {
  OpenLayer o;
  Console console;
  const std::vector<Record> records = {
      rec(Level::info, "Brindle::commands", "core_call ok", {{"op", "message.send"}, {"ms", 182}}),
      rec(Level::warn, "Brindle", "shell.json not written",
          {{"error", "open /home/ann/data/.shell.json: denied"}, {"host", "chat.example.org"}, {"path", "/x"}}),
      rec(Level::error, "vellum_net", "outbound https", {{"dest", "a.org"}, {"ok", false}, {"pct", 12.5}}),
      rec(Level::info, "Brindle", "replaced", {{"message", "the field wins"}, {"lang", "\"fr\""}}),
      rec(Level::info, "Brindle", "long", {{"reason", std::string(300, 'z')}, {"count", std::uint64_t{7}}}),
      rec(Level::info, "Brindle", "multi\nline", {{"error", "first\r\nsecond"}}),
      rec(Level::debug, "Brindle", "never written"),
  };
  for (const auto& r : records) {
    o.layer.on_record(r);
    console.layer->on_record(r);
  }
  // A field called "message" replaces the record's own message, so "replaced" does not appear. The
  // colon after the file name is swallowed with the path, giving "<path> denied". Line breaks
  // inside a message or value are removed, so one record cannot spread over two lines.
  EXPECT_EQ(o.text(),
            "2026-03-01T09:05:07Z INFO  core_call ok op=message.send ms=182\r\n"
            "2026-03-01T09:05:07Z WARN  shell.json not written error=open <path> denied\r\n"
            "2026-03-01T09:05:07Z ERROR outbound https ok=false pct=12.5\r\n"
            "2026-03-01T09:05:07Z INFO  the field wins lang=fr\r\n"
            "2026-03-01T09:05:07Z INFO  long reason=" + std::string(240, 'z') + "... count=7\r\n"
            "2026-03-01T09:05:07Z INFO  multiline error=firstsecond\r\n");
  // The console takes every field, scrubbed the same way, and no DEBUG.
  const std::string out = console.drain();
  // Console lines end in a bare line feed, where the file uses CR LF.
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "2026-03-01T09:05:07.000000Z INFO  core_call ok op=message.send ms=182\n");
  EXPECT_NE(out.find("shell.json not written error=open <path> denied host=chat.example.org path=<path>\n"),
            std::string::npos);
  EXPECT_NE(out.find("outbound https dest=a.org ok=false pct=12.5\n"), std::string::npos);
  EXPECT_EQ(out.find("never written"), std::string::npos);
  EXPECT_EQ(out.find("Brindle::commands"), std::string::npos) << "no target on the console";
}

// Times before 1970 are clamped to zero, as -5 shows. 951868799 is the last second of a leap day
// in a century year, which a plain "divisible by 100" rule would get wrong.
TEST(Logs, TimeIsUtcToTheSecond) {
  struct Case {
    std::int64_t secs;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-5, "1970-01-01T00:00:00Z"},
      {951868799, "2000-02-29T23:59:59Z"},
      {kAt, "2026-03-01T09:05:07Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(*file_line(rec(Level::info, "Brindle", "m"), c.secs), std::string(c.text) + " INFO  m");
}

TEST(Logs, LinesWaitUntilTheFilesOpen) {
  TempDir dir;
  FileLayer layer([] { return kAt; });
  // Fifty more than the buffer takes. The earliest lines are the ones kept: counts 0 to 199
  // survive and 200 to 249 are dropped.
  for (int i = 0; i < 250; ++i) layer.on_record(rec(Level::info, "Brindle", "early", {{"count", i}}));
  EXPECT_EQ(layer.state(), FileLayer::State::buffering);
  auto folder = layer.open_files(dir.path());
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, dir / "logs");
  layer.on_record(rec(Level::info, "Brindle", "late"));
  const auto lines = lines_of(read(dir / "logs" / "brindle.log"));
  ASSERT_EQ(lines.size(), 201u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(lines[i], std::string(kStamp) + " INFO  early count=" + std::to_string(i));
  EXPECT_EQ(lines[200], std::string(kStamp) + " INFO  late");

  struct stat st{};
  ASSERT_EQ(::stat((dir / "logs").c_str(), &st), 0);
  // The folder and the file are open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "logs" / "brindle.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Logs, DisabledDropsEverything) {
  TempDir dir;
  FileLayer layer([] { return kAt; });
  layer.on_record(rec(Level::info, "Brindle", "early"));
  layer.disable_files();
  EXPECT_EQ(layer.state(), FileLayer::State::off);
  // A later open cannot revive the layer, and the line buffered before disable_files() is lost
  // too.
  EXPECT_FALSE(layer.open_files(dir.path()).has_value()) << "off is final";
  layer.on_record(rec(Level::info, "Brindle", "late"));
  EXPECT_EQ(read(dir / "logs" / "brindle.log"), "");
}

// A file of exactly `bytes` bytes.
void fill(const fs::path& p, std::size_t bytes, char c = 'x') { std::ofstream(p, std::ios::binary) << std::string(bytes, c); }

// Each old file has its own letter and size, so the contents show which file moved where.
TEST(Logs, Rotation) {
  TempDir dir;
  const auto logs = dir / "logs";
  fs::create_directories(logs);
  // Leaves room for 10 bytes, fewer than the 20 characters of the time stamp alone, so the next
  // record has to rotate. This works only if opening counts the bytes already in the file.
  fill(logs / "brindle.log", 999'990, 'c');
  fill(logs / "brindle.1.log", 10, '1');
  fill(logs / "brindle.3.log", 30, '3');  // no brindle.2.log: the gap is skipped
  fill(logs / "brindle.4.log", 40, '4');

  FileLayer layer([] { return kAt; });
  ASSERT_TRUE(layer.open_files(dir.path()).has_value());
  // 20 bytes with its CR LF would take the file to 1,000,010.
  layer.on_record(rec(Level::info, "Brindle", "1234567"));  // 20 + 7 + 2 = 29 bytes
  EXPECT_EQ(read(logs / "brindle.log"), std::string(kStamp) + " INFO  1234567\r\n");
  EXPECT_EQ(read(logs / "brindle.1.log"), std::string(999'990, 'c'));
  EXPECT_EQ(read(logs / "brindle.2.log"), std::string(10, '1'));
  // File 1 moved to 2 and file 3 moved to 4, replacing the forty bytes there. With no file 2 to
  // move up, number 3 is now the gap.
  EXPECT_FALSE(fs::exists(logs / "brindle.3.log"));
  EXPECT_EQ(read(logs / "brindle.4.log"), std::string(30, '3'));
  EXPECT_EQ(layer.state(), FileLayer::State::file);
}

TEST(Logs, LineThatFitsExactlyDoesNotRotate) {
  TempDir dir;
  fs::create_directories(dir / "logs");
  const std::string line = std::string(kStamp) + " INFO  m";
  // The line is 20 + 7 + 1 = 28 characters, 30 bytes with its CR LF, so the file starts at 999,970
  // and the first record brings it to exactly 1,000,000. The limit itself is allowed; the second
  // record would reach 1,000,030 and rotates.
  fill(dir / "logs" / "brindle.log", 1'000'000 - (line.size() + 2));
  FileLayer layer([] { return kAt; });
  ASSERT_TRUE(layer.open_files(dir.path()).has_value());
  layer.on_record(rec(Level::info, "Brindle", "m"));
  EXPECT_FALSE(fs::exists(dir / "logs" / "brindle.1.log"));
  EXPECT_EQ(fs::file_size(dir / "logs" / "brindle.log"), 1'000'000u);
  layer.on_record(rec(Level::info, "Brindle", "m"));
  EXPECT_EQ(read(dir / "logs" / "brindle.log"), line + "\r\n");
}

TEST(Logs, LongLineIntoAnEmptyFileStaysWhole) {
  // The temporary TempDir dies at the end of this statement, while the RotatingFile keeps its own
  // copy of the path.
  RotatingFile f(TempDir().path());  // its folder is gone at once: reopen fails
  EXPECT_FALSE(f.write_line("x").has_value());
  TempDir dir;
  RotatingFile g(dir.path());
  const std::string big(1'200'000, 'b');
  // No reopen() comes first: the first write opens the file by itself. The line is over the limit,
  // but rotating an empty file would gain nothing.
  ASSERT_TRUE(g.write_line(big).has_value());
  EXPECT_EQ(fs::file_size(dir / "brindle.log"), big.size() + 2);
  // The file already holds 1,200,002 bytes, so even a short line rotates first.
  ASSERT_TRUE(g.write_line("next").has_value());
  EXPECT_EQ(read(dir / "brindle.log"), "next\r\n");
  EXPECT_EQ(fs::file_size(dir / "brindle.1.log"), big.size() + 2);
}

TEST(Logs, FailedRotationTurnsTheFileOff) {
  TempDir dir;
  const auto logs = dir / "logs";
  fs::create_directories(logs / "brindle.4.log" / "inside");  // cannot be deleted, nor renamed onto
  fill(logs / "brindle.3.log", 30);
  // One byte below the limit, so any record forces a rotation, which then fails on moving file 3
  // to the blocked name.
  fill(logs / "brindle.log", 999'999);
  FileLayer layer([] { return kAt; });
  Console console;
  ASSERT_TRUE(layer.open_files(dir.path()).has_value());
  // "first" triggers the failed rotation; "second" arrives when the sink is already off. Both must
  // still reach the console, which does not depend on the file.
  for (const char* m : {"first", "second"}) {
    const auto r = rec(Level::info, "Brindle", m);
    layer.on_record(r);
    console.layer->on_record(r);
  }
  EXPECT_EQ(layer.state(), FileLayer::State::off);
  // Unchanged sizes show that nothing was appended past the limit and that no file was lost in the
  // abandoned rotation.
  EXPECT_EQ(fs::file_size(logs / "brindle.log"), 999'999u);
  EXPECT_EQ(fs::file_size(logs / "brindle.3.log"), 30u);
  const auto out = console.drain();
  EXPECT_NE(out.find("first"), std::string::npos);
  EXPECT_NE(out.find("second"), std::string::npos);
}

TEST(Logs, OpenFilesRefusals) {
  {
    // A plain file where the folder should be.
    TempDir dir;
    fill(dir / "logs", 3);
    FileLayer layer([] { return kAt; });
    // With a line waiting, an open that wrongly succeeded would have something to write.
    layer.on_record(rec(Level::info, "Brindle", "waiting"));
    EXPECT_FALSE(layer.open_files(dir.path()).has_value());
    EXPECT_EQ(read(dir / "logs"), "xxx");
    // A failed open leaves the layer buffering, unlike disable_files(), which is final.
    EXPECT_EQ(layer.state(), FileLayer::State::buffering);
  }
  {
    // A planted link is not followed.
    TempDir dir;
    fs::create_directories(dir / "logs");
    fill(dir / "elsewhere", 0);
    fs::create_symlink(dir / "elsewhere", dir / "logs" / "brindle.log");
    FileLayer layer([] { return kAt; });
    layer.on_record(rec(Level::info, "Brindle", "waiting"));
    EXPECT_FALSE(layer.open_files(dir.path()).has_value());
    EXPECT_EQ(read(dir / "elsewhere"), "");
  }
}

// Eight threads share one layer while it rotates; no line may be lost, doubled, torn or put out of
// its thread's order.
TEST(Logs, ThreadsAcrossRotationsGiveWholeLines) {
  TempDir dir;
  FileLayer layer([] { return kAt; });
  ASSERT_TRUE(layer.open_files(dir.path()).has_value());
  constexpr int kThreads = 8, kPerThread = 1800;
  const std::string pad(200, 'p');
  {
    // The jthreads join at the end of this block, so the files are read only after the last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i)
          layer.on_record(rec(Level::info, "Brindle", "t", {{"count", t * kPerThread + i}, {"reason", pad}}));
      });
  }
  EXPECT_EQ(layer.state(), FileLayer::State::file);
  // About 3.5 MB in all: the lines span the current file and three rotations.
  ASSERT_TRUE(fs::exists(dir / "logs" / "brindle.3.log"));
  // 14,400 lines of 246 to 250 bytes come to about 3.59 MB: three full files and a part. A fourth
  // rotation would mean files were rotated too early.
  ASSERT_FALSE(fs::exists(dir / "logs" / "brindle.4.log"));
  std::set<int> seen;
  // Starts at -1 so that a thread's first index, 0, counts as an increase.
  std::vector<int> last(kThreads, -1);
  // Oldest file first, so lines come back in the order they were written.
  for (const char* name : {"brindle.3.log", "brindle.2.log", "brindle.1.log", "brindle.log"}) {
    const auto text = read(dir / "logs" / name);
    EXPECT_LE(text.size(), kMaxFileBytes);
    for (const auto& l : lines_of(text)) {
      const std::string head = std::string(kStamp) + " INFO  t count=";
      ASSERT_TRUE(l.starts_with(head)) << l;
      const auto space = l.find(' ', head.size());
      ASSERT_EQ(l.substr(space), " reason=" + pad);
      // The number encodes its origin: 3725 is thread 2 (3725 / 1800), index 125 (the remainder).
      const int n = std::stoi(l.substr(head.size(), space - head.size()));
      EXPECT_TRUE(seen.insert(n).second);
      // Each thread's lines in its own order.
      EXPECT_GT(n % kPerThread, last[n / kPerThread]);
      last[n / kPerThread] = n % kPerThread;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(Logs, ConsoleNeverColours) {
  for (const char* no_color : {static_cast<const char*>(nullptr), "1"}) {
    platform::testing::ScopedEnv env;
    // Set before the Console is built, so the layer would meet the variable even if it read it on
    // construction.
    env.set("NO_COLOR", no_color);
    Console console;
    console.layer->on_record(rec(Level::error, "hyper", "\x1b[31mred\x1b[0m", {{"error", "\x1b[1mbold"}}));
    const auto out = console.drain();
    // Only the escape byte is removed; the rest of the sequence, such as "[31m", stays as harmless
    // plain text. The target is not one of the program's own, yet the console takes it.
    EXPECT_EQ(out, "2026-03-01T09:05:07.000000Z ERROR [31mred[0m error=[1mbold\n");
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
  }
}

TEST(Logs, InstalledSinkWritesStandardErrorAtInfo) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  // Keeps the real standard error while the pipe stands in for descriptor 2. Until it is restored
  // there must be no ASSERT, since its early return would leave the process writing into the pipe.
  const int saved = ::dup(2);
  ::dup2(fds[1], 2);
  install();
  base::log::debug("Brindle", "hidden");
  // A foreign target, so the line can come only from the console sink.
  base::log::info("other::lib", "shown", {{"host", "a.org"}});
  base::log::set_sink(nullptr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string out(4096, '\0');
  // The pipe does not block, so if nothing was written this returns -1 and the next check fails
  // instead of hanging.
  const auto n = ::read(fds[0], out.data(), out.size());
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_GT(n, 0);
  out.resize(static_cast<std::size_t>(n));
  // Only the end is compared, because install() runs on the real clock and the time stamp varies.
  EXPECT_TRUE(out.ends_with(" INFO  shown host=a.org\n")) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

}  // namespace
}  // namespace app::logs
