/*
 * Runs the whole update step on real files in a temporary folder, with only the processes, the
 * clock and chosen move failures faked. Each row of the table prepares or damages a staged
 * package, sets how the fake host behaves, and states the expected result, program file, starts
 * and log line. FakeHost records the program file's content at each start, which shows whether the
 * old or the new version was launched. The loop rebuilds the folder for each row, so rows do not
 * depend on their order.
 */
#include "core/update/updater.hpp"

#include "core/update/manifest.hpp"
#include "core/update/records.hpp"
#include "core/update/schema.hpp"
#include "core/update/testing/signed.hpp"
#include "core/update/testing/zip_builder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace core::update::updater::brindle_case_core_update_updater_test {
namespace {

using testing::TestSigner;

// A file that is absent or cannot be opened reads as an empty string, which is how the table
// expresses a missing program file.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Answers at once, so the ten-second watch costs no time; no code stands for a program still
// running when the watch ends.
class FakeApp final : public LaunchedApp {
 public:
  explicit FakeApp(std::optional<std::uint32_t> code) : code_(code) {}
  std::optional<std::uint32_t> wait_exit(std::chrono::milliseconds) override { return code_; }

 private:
  std::optional<std::uint32_t> code_;
};

// Moves real files through RetryingMover and fails only at chosen calls. The count runs over the
// whole step, including moves that undo a swap.
class CountingMover final : public swap::FileMover {
 public:
  int fail_at = 0;         // this move (from 1) fails
  bool undo_fails = false;  // and so does every move back out of the backup
  int calls = 0;
  std::error_code move_file(const fs::path& from, const fs::path& to) override {
    ++calls;
    // calls is at least 1 here, so the default fail_at of 0 never matches.
    if (calls == fail_at) return std::make_error_code(std::errc::io_error);
    // Moves out of previous.new put back old files that were set aside; failing them after the
    // first failure leaves those files in the backup.
    if (undo_fails && calls > fail_at && fail_at > 0 && from.generic_string().find("/previous.new/") != std::string::npos)
      return std::make_error_code(std::errc::permission_denied);
    return real_.move_file(from, to);
  }

 private:
  swap::RetryingMover real_;
};

class FakeHost final : public UpdaterHost {
 public:
  bool exits = true;
  std::vector<std::optional<std::uint32_t>> codes;  // the started programs' exits, in order
  int fail_spawn = 0;                                // this start (from 1) fails
  // Runs inside the first spawn, after the step has read the schema marker, and so can play a
  // migration done by the new version.
  std::function<void()> on_first_start;
  std::vector<std::string> started;  // the program file's content at each start
  CountingMover files;

  bool wait_for_exit(std::uint32_t, std::chrono::milliseconds d) override {
    EXPECT_EQ(d, std::chrono::milliseconds(kExitWait));
    return exits;
  }
  std::expected<std::unique_ptr<LaunchedApp>, std::error_code> spawn(const fs::path& program,
                                                                      const fs::path&) override {
    const auto n = started.size() + 1;
    // Recorded before the failure check, so a start that is refused is listed as well: fail_spawn
    // = 1 still gives v2, then v1 after the rollback.
    started.push_back(read_text(program));
    if (static_cast<int>(n) == fail_spawn) return std::unexpected(std::make_error_code(std::errc::permission_denied));
    if (n == 1 && on_first_start) on_first_start();
    // Starts beyond the end of codes, such as the old version's restart after a crash, are treated
    // as still running.
    return std::make_unique<FakeApp>(n <= codes.size() ? codes[n - 1] : std::nullopt);
  }
  // Advances by one per call, giving 1001 first, so no result depends on the real clock.
  std::int64_t now_ms() override { return ++clock; }
  swap::FileMover& mover() override { return files; }
  std::int64_t clock = 1'000;
};

class UpdaterStep : public ::testing::Test {
 public:  // the case table's set-ups reach into the fixture
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    root_ = fs::temp_directory_path() / ("updater_step." + std::to_string(::getpid()));
    fs::remove_all(root_);
    args_.portable_dir = root_ / "Brindle";
    // Lies below the program folder, so removing root_ clears installed files, staged package and
    // log together.
    args_.updates_dir = root_ / "Brindle" / "data" / "updates";
    args_.old_version = "1.0.0";
    args_.wait_pid = 4242;
    paths_ = UpdatePaths::in_updates_dir(args_.updates_dir);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The number of files matters to the move count: the swap sets both aside first, so the third
  // move is the first new file.
  void install_v1() {
    fs::create_directories(args_.portable_dir / "lib");
    std::ofstream(args_.portable_dir / "brindle") << "v1";
    std::ofstream(args_.portable_dir / "lib" / "a.so") << "v1 a";
  }
  // Without the program entry the zip can still be hashed and signed, so it passes verification
  // and is refused only at unpacking.
  static std::vector<std::uint8_t> package(bool with_program = true) {
    zip::testing::ZipBuilder z;
    if (with_program) z.add({"Brindle/brindle", zip::testing::Bytes{'v', '2'}});
    z.add({"Brindle/lib/a.so", zip::testing::Bytes{'v', '2', ' ', 'a'}});
    return z.build();
  }
  // Size and hash are taken from pkg itself and signed with the fixture's key, so the pair matches
  // until a case damages it. A failed ASSERT leaves only this helper, not the calling test.
  void stage(std::string_view version, const std::vector<std::uint8_t>& pkg) {
    const auto text = TestSigner::manifest_text(version, pkg.size(), manifest::sha256_hex(pkg));
    ASSERT_TRUE(write_staged(paths_, signer_.envelope(text), pkg,
                             "Brindle-" + std::string(version) + "-" + std::string(kPlatform) + ".zip")
                    .has_value());
  }
  std::string program() const { return read_text(args_.portable_dir / "brindle"); }
  bool staged_kept() const { return fs::exists(paths_.staged / "latest.json"); }
  bool stage_empty() const { return !fs::exists(paths_.stage) || fs::is_empty(paths_.stage); }

  fs::path root_;
  UpdaterArgs args_;
  UpdatePaths paths_;
  TestSigner signer_;
};

TEST_F(UpdaterStep, EveryWayThroughEndsInOneResult) {
  struct Case {
    const char* name;
    std::function<void(UpdaterStep&, FakeHost&)> set_up;
    bool ok;
    std::string to;
    bool rolled_back;
    std::optional<std::string> reason;
    std::string program_after;
    std::vector<std::string> started;  // the program file at each start
    std::string log_line;              // one line update.log must hold
  };
  const auto sound = [](UpdaterStep& t, FakeHost&) { t.stage("2.0.0", package()); };
  const std::vector<Case> cases = {
      {"the app does not close", [&](UpdaterStep& t, FakeHost& h) { sound(t, h); h.exits = false; }, false, "", false,
       "app_did_not_exit", "v1", {}, "the app did not close in time: nothing was changed"},
      {"a running version that is not x.y.z",
       [&](UpdaterStep& t, FakeHost& h) {
         sound(t, h);
         t.args_.old_version = "1.2";
       },
       false, "", false, "bad_package", "v1", {"v1"}, "starting the previous version again (bad version)"},
      {"nothing staged", [](UpdaterStep&, FakeHost&) {}, false, "", false, "not_staged", "v1", {"v1"},
       "staged package refused: not_staged"},
      {"a signature that does not verify",
       [&](UpdaterStep& t, FakeHost& h) {
         sound(t, h);
         auto text = read_text(t.paths_.staged / "latest.json");
         // The replacement always differs from the character it replaces and keeps the length, so
         // only the content is damaged.
         text[text.size() - 5] = text[text.size() - 5] == 'A' ? 'B' : 'A';
         std::ofstream(t.paths_.staged / "latest.json") << text;
       },
       false, "", false, "bad_signature", "v1", {"v1"}, "staged package refused: bad_signature"},
      {"the running version staged",
       [&](UpdaterStep& t, FakeHost&) { t.stage("1.0.0", package()); }, false, "", false, "downgrade", "v1", {"v1"},
       "staged package refused: downgrade"},
      {"a staged package changed",
       [&](UpdaterStep& t, FakeHost& h) {
         sound(t, h);
         auto p = package();
         // One flipped bit leaves the size as signed, so the mismatch has to be found by the hash.
         p[p.size() - 3] ^= 1;
         std::ofstream(t.paths_.staged / ("Brindle-2.0.0-" + std::string(kPlatform) + ".zip"), std::ios::binary)
             .write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
       },
       false, "", false, "bad_package", "v1", {"v1"}, "staged package refused: bad_package"},
      {"latest.json unreadable",
       [](UpdaterStep& t, FakeHost&) { fs::create_directories(t.paths_.staged / "latest.json"); }, false, "", false,
       "disk", "v1", {"v1"}, "staged package refused: disk"},
      {"a package without the program",
       [](UpdaterStep& t, FakeHost&) { t.stage("2.0.0", package(false)); }, false, "2.0.0", false, "bad_package",
       "v1", {"v1"}, "starting the previous version again (unpack failed)"},
      {"a new file that does not move in",
       [&](UpdaterStep& t, FakeHost& h) {
         sound(t, h);
         h.files.fail_at = 3;  // two old files aside, then the first new one
       },
       false, "2.0.0", true, "swap_failed", "v1", {"v1"}, "starting the previous version again (swap failed)"},
      {"a swap that cannot be undone",
       [&](UpdaterStep& t, FakeHost& h) {
         sound(t, h);
         h.files.fail_at = 3;
         // The third move fails and the old program cannot leave previous.new, so no brindle file
         // remains in the folder: program_after and the recorded start are both empty.
         h.files.undo_fails = true;
       },
       false, "2.0.0", false, "swap_incomplete", "", {""},
       "starting the brindle that is in the folder (swap incomplete)"},
      {"a crash at start (access violation)",
       [&](UpdaterStep& t, FakeHost& h) {
         sound(t, h);
         h.codes = {0xC0000005};
       },
       false, "2.0.0", true, "crashed_on_start", "v1", {"v2", "v1"}, "the new version crashed at start (code 0xc0000005)"},
      {"a panic at start",
       [&](UpdaterStep& t, FakeHost& h) {
         sound(t, h);
         // Far below 0xC0000000, and a crash only because it equals kPanicCode.
         h.codes = {101};
       },
       false, "2.0.0", true, "crashed_on_start", "v1", {"v2", "v1"}, "rolled back to 1.0.0"},
      {"the new version will not start",
       [&](UpdaterStep& t, FakeHost& h) {
         sound(t, h);
         h.fail_spawn = 1;
       },
       false, "2.0.0", true, "launch_failed", "v1", {"v2", "v1"}, "rolled back to 1.0.0"},
      {"exit code 1 counts as running",
       [&](UpdaterStep& t, FakeHost& h) {
         sound(t, h);
         h.codes = {1};
       },
       true, "2.0.0", false, std::nullopt, "v2", {"v2"}, "the new version is running"},
      {"exit code 0", [&](UpdaterStep& t, FakeHost& h) { sound(t, h); h.codes = {0}; }, true, "2.0.0", false,
       std::nullopt, "v2", {"v2"}, "the new version is running"},
      {"still running after the watch", sound, true, "2.0.0", false, std::nullopt, "v2", {"v2"},
       "program files swapped; the previous version is in previous/"},
      {"a crash after the database moved on (310 to 320)",
       [&](UpdaterStep& t, FakeHost& h) {
         sound(t, h);
         // Written before the step runs, so it is the marker seen ahead of the start; the callback
         // then changes it to 320.
         ASSERT_TRUE(write_schema_marker(t.paths_, 310).has_value());
         h.codes = {0xC0000005};
         h.on_first_start = [&t] { (void)write_schema_marker(t.paths_, 320); };
       },
       false, "2.0.0", false, "crashed_on_start", "v2", {"v2"},
       "the profile database moved from migration Some(310) to Some(320) while the new version ran: NOT rolling back "
       "by itself; the previous version stays in previous/"},
      {"a crash after the first migration (none to 310)",
       [&](UpdaterStep& t, FakeHost& h) {
         sound(t, h);
         h.codes = {101};
         h.on_first_start = [&t] { (void)write_schema_marker(t.paths_, 310); };
       },
       false, "2.0.0", false, "crashed_on_start", "v2", {"v2"}, "from migration None to Some(310)"},
      {"a crash with the marker unchanged",
       [&](UpdaterStep& t, FakeHost& h) {
         sound(t, h);
         ASSERT_TRUE(write_schema_marker(t.paths_, 310).has_value());
         // 0xC0000000 + 11, a death by SIGSEGV. The marker is 310 on both readings, so the
         // rollback goes ahead.
         h.codes = {0xC000000B};
       },
       false, "2.0.0", true, "crashed_on_start", "v1", {"v2", "v1"}, "rolled back to 1.0.0"},
  };
  const std::vector<VerifyingKey> keys{signer_.key()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    // One case changes old_version, and removing the folder does not reset it.
    args_.old_version = "1.0.0";
    install_v1();
    FakeHost host;
    c.set_up(*this, host);
    const auto r = apply_update(args_, keys, host);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.from, args_.old_version);
    EXPECT_EQ(r.to, c.to);
    EXPECT_EQ(r.rolled_back, c.rolled_back);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.notes.has_value(), c.ok);
    // Compares the file with the returned value, which also shows that a late failure replaced the
    // success written earlier.
    EXPECT_EQ(read_result(paths_), r) << "result.json holds what was returned";
    EXPECT_EQ(program(), c.program_after);
    EXPECT_EQ(host.started, c.started);
    const auto log = read_text(paths_.dir / "update.log");
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    EXPECT_NE(log.find("update step from " + args_.old_version + " (waiting for pid 4242)"), std::string::npos);
    EXPECT_TRUE(stage_empty());
    if (c.ok) {
      EXPECT_FALSE(staged_kept()) << "staged is emptied on success";
    } else if (std::string(c.name) != "nothing staged" && std::string(c.name) != "latest.json unreadable") {
      // The two exempt cases never stage a real package: one leaves staged untouched, the other
      // makes a directory called latest.json.
      EXPECT_TRUE(staged_kept()) << "staged is kept on a failure";
    }
  }
}

}  // namespace
}  // namespace core::update::updater
