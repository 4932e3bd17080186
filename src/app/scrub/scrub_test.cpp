/*
 * Runs the scrub against real temporary folders and checks three things: what is left on disk,
 * what was logged and what was returned. Folder builds a data folder with something for each
 * clearing step to remove, and failing supplies a file system in which one chosen step reports an
 * error. The table test covers starts with a marker; the shorter tests cover a missing marker, a
 * config with nothing to drop and the writing of the marker.
 */
#include "app/scrub/scrub.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "platform/testing/temp_dir.hpp"

namespace app::scrub::brindle_case_app_scrub_scrub_test {
namespace {

namespace fs = std::filesystem;

// Opening the stream truncates, so touching an existing file replaces its content; two tests below
// rely on that to overwrite a file.
void touch(const fs::path& p, std::string_view content = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file replaced by a new one normally gets another inode, so an equal number before and after
// shows that shell.json was not swapped for a fresh copy.
std::optional<ino_t> inode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

// Holds both parts the scrub drops, window and trusted_sites, beside lang and zoom, which must
// survive. The two raw literals join into one JSON text.
constexpr std::string_view kFullConfig =
    R"({"lang":"fr","zoom":120,"window":{"rect":{"x":10,"y":20,"width":1280,"height":800},"maximized":false},)"
    R"("trusted_sites":["a.example","b.example:8443"]})";

// A data folder with the browser's storage, the logs and a full shell.json.
struct Folder {
  platform::testing::TempDir dir;
  // Members are initialised in the order they are declared, so `dir` has to stay above `paths`.
  ShellPaths paths{dir / "data", dir / "data" / "webview2"};
  Folder() {
    touch(paths.webview_dir / "EBWebView" / "Default" / "Local Storage" / "leveldb" / "000003.log", "x");
    touch(paths.data_dir / "logs" / "brindle.log", "line\r\n");
    touch(paths.data_dir / "shell.json", kFullConfig);
    touch(paths.data_dir / kMarker);
  }
};

// The file system with one step made to fail.
FileSystem failing(std::string_view what) {
  // Starts from a copy of the real steps, so an empty name, as most cases pass, leaves them all
  // working.
  FileSystem files = real_file_system();
  const auto denied = std::make_error_code(std::errc::permission_denied);
  if (what == "logs")
    files.remove_all = [denied](const fs::path& p) {
      // Matching on the last part of the path lets one folder fail while the other is really
      // removed.
      return p.filename() == "logs" ? denied : real_file_system().remove_all(p);
    };
  if (what == "webview2")
    files.remove_all = [denied](const fs::path& p) {
      return p.filename() == "webview2" ? denied : real_file_system().remove_all(p);
    };
  if (what == "marker") files.remove_file = [denied](const fs::path&) { return denied; };
  if (what == "shell.json")
    files.save_config = [denied](const fs::path&, const ShellConfig&) -> std::expected<void, std::error_code> {
      return std::unexpected(denied);
    };
  return files;
}

// Each case arranges its folder, runs run_pending with at most one failing step, and compares the
// result with the row. An empty outcome goes with rows where nothing is cleared, and an empty
// warning skips the warning check.
TEST(Scrub, AtStartWithTheMarker) {
  struct Case {
    const char* name;
    std::function<void(const ShellPaths&)> arrange;
    std::string fail;  // the file-system step that fails, if any
    bool cleared;
    std::string outcome;  // the outcome field when cleared
    std::string warning;  // a WARN expected besides
  } cases[] = {
      {"the last profile", [](const ShellPaths&) {}, "", true, "webview2=true shell=true logs=true", ""},
      {"a profile in the data folder itself", [](const ShellPaths& p) { touch(p.data_dir / "profile.db"); }, "",
       false, "", ""},
      {"profiles holding only empty folders and files",
       [](const ShellPaths& p) {
         fs::create_directories(p.data_dir / "profiles" / "empty");
         touch(p.data_dir / "profiles" / "profile_id");
       },
       "", true, "webview2=true shell=true logs=true", ""},
      {"a profile folder with profile_id only",
       [](const ShellPaths& p) { touch(p.data_dir / "profiles" / "work" / "profile_id", "work"); }, "", false, "",
       ""},
      {"a profile folder reached through a link",
       [](const ShellPaths& p) {
         // The profile itself lies outside the data folder, so only following the link can find
         // it.
         touch(p.data_dir.parent_path() / "elsewhere" / "profile.db");
         fs::create_directories(p.data_dir / "profiles");
         fs::create_directory_symlink(p.data_dir.parent_path() / "elsewhere", p.data_dir / "profiles" / "linked");
       },
       "", false, "", ""},
      {"no browser storage and no logs",
       [](const ShellPaths& p) {
         // Folders that never existed count as removed, hence `true` for both in the outcome.
         fs::remove_all(p.webview_dir);
         fs::remove_all(p.data_dir / "logs");
       },
       "", true, "webview2=true shell=true logs=true", ""},
      {"the logs cannot go", [](const ShellPaths&) {}, "logs", true, "webview2=true shell=true logs=false",
       "forget: a data folder could not be removed"},
      {"the browser storage cannot go", [](const ShellPaths&) {}, "webview2", true,
       "webview2=false shell=true logs=true", "forget: a data folder could not be removed"},
      {"shell.json cannot be written", [](const ShellPaths&) {}, "shell.json", true,
       "webview2=true shell=false logs=true", "forget: shell.json not written"},
      {"the marker cannot go", [](const ShellPaths&) {}, "marker", true, "webview2=true shell=true logs=true",
       "forget: marker not removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    c.arrange(f.paths);
    // Capturing begins after the folder is arranged and ends with the case, so the counts below
    // belong to this one run.
    base::log::ScopedCapture logs;
    const FileSystem files = failing(c.fail);
    EXPECT_EQ(run_pending(f.paths, files), c.cleared);
    // The two sides are equal only if the marker is gone in every case but the one where its
    // removal is made to fail.
    EXPECT_EQ(fs::exists(f.paths.data_dir / kMarker), c.fail == "marker") << "the marker goes, cleared or not";
    if (c.cleared) {
      auto done = logs->with_message("forget: shell data cleared");
      // ASSERT rather than EXPECT: the next line reads done[0], which needs an entry.
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(done[0].field("outcome"), c.outcome);
      EXPECT_EQ(fs::exists(f.paths.webview_dir), c.fail == "webview2");
      EXPECT_EQ(fs::exists(f.paths.data_dir / "logs"), c.fail == "logs");
      // After a failed save the file keeps its old text, so the check of the shortened one applies
      // to the other cases.
      if (c.fail != "shell.json") {
        EXPECT_EQ(read(f.paths.data_dir / "shell.json"), R"({"lang":"fr","zoom":120})");
      }
    } else {
      EXPECT_EQ(logs->with_message("forget: another profile remains, webview storage and shell.json kept").size(), 1u);
      EXPECT_TRUE(fs::exists(f.paths.webview_dir));
      EXPECT_TRUE(fs::exists(f.paths.data_dir / "logs" / "brindle.log"));
      EXPECT_EQ(read(f.paths.data_dir / "shell.json"), kFullConfig);
    }
    if (!c.warning.empty()) {
      auto warned = logs->with_message(c.warning);
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].level, base::log::Level::warn);
      EXPECT_FALSE(warned[0].field("error").empty());
    }
  }
}

TEST(Scrub, WithoutTheMarkerNothingIsTouched) {
  Folder f;
  fs::remove(f.paths.data_dir / kMarker);
  // The marker is the only difference from a folder that would be cleared, so an unchanged inode
  // here is down to its absence.
  const auto before = inode(f.paths.data_dir / "shell.json");
  EXPECT_FALSE(run_pending(f.paths));
  EXPECT_TRUE(fs::exists(f.paths.webview_dir / "EBWebView"));
  EXPECT_TRUE(fs::exists(f.paths.data_dir / "logs" / "brindle.log"));
  EXPECT_EQ(inode(f.paths.data_dir / "shell.json"), before);
}

TEST(Scrub, AShellJsonWithNothingToDropIsNotRewritten) {
  Folder f;
  // Replaces the full config of Folder with one that has neither window nor trusted_sites, so that
  // no save is due.
  touch(f.paths.data_dir / "shell.json", R"({"lang":"en","zoom":110})");
  const auto before = inode(f.paths.data_dir / "shell.json");
  base::log::ScopedCapture logs;
  EXPECT_TRUE(clear_shell_data(f.paths));
  EXPECT_EQ(inode(f.paths.data_dir / "shell.json"), before);
  EXPECT_EQ(logs->with_message("forget: shell data cleared")[0].field("outcome"), "webview2=true shell=true logs=true");
}

TEST(Scrub, TheMarkerIsLeftEmpty) {
  platform::testing::TempDir dir;
  // Old content in the marker shows that mark_pending replaces the file instead of adding to it.
  touch(dir / kMarker, "left over");
  mark_pending(dir.path());
  EXPECT_EQ(read(dir / kMarker), "");
  base::log::ScopedCapture logs;
  // The folder `missing` is never created, so the write fails; the call must return normally and
  // log one warning.
  mark_pending(dir / "missing");
  EXPECT_EQ(logs->with_message("forget: marker not written").size(), 1u);
}

}  // namespace
}  // namespace app::scrub
