/*
 * Runs the swap, the rollback and their record and move helpers on real files below a temporary
 * folder. Tests write trees of relative path and content, run an operation on them, and compare
 * the tree read back, so content that lands in the wrong place shows as well as a missing file.
 * Swaps and rollbacks go through a mover that counts its calls and can refuse chosen ones, which
 * makes a failure part-way repeatable. The move numbers in the tables therefore depend on the
 * order in which swap_in handles the names.
 */
#include "core/update/swap.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace core::update::swap::brindle_case_core_update_swap_files_test {
namespace {

using Tree = std::map<std::string, std::string>;  // relative path -> content

// Moves through the real retrying mover, and fails the n-th call (from 1)
// and the moves back out of the backup of the names in `stuck`.
class FaultyMover final : public FileMover {
 public:
  // Calls are counted from 1, so 0 matches no call and the mover then fails only for `stuck`.
  int fail_at = 0;
  std::set<std::string> stuck;
  int calls = 0;
  std::error_code move_file(const fs::path& from, const fs::path& to) override {
    ++calls;
    // A refused call still counts, and the file stays where it was because the real mover is not
    // reached.
    if (calls == fail_at) return std::make_error_code(std::errc::io_error);
    // Only the source path is matched: moving brindle into previous.new passes, moving it out
    // again is refused. This makes the undo fail without disturbing the step before it.
    for (const auto& f : stuck)
      if (from.generic_string().ends_with("/previous.new/" + f)) return std::make_error_code(std::errc::permission_denied);
    return real_.move_file(from, to);
  }

 private:
  RetryingMover real_;
};

class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    root_ = fs::temp_directory_path() / ("update_swap." + std::to_string(::getpid()));
    // Ids are reused, so a run that ended before TearDown may have left a folder of this name.
    fs::remove_all(root_);
    portable_ = root_ / "Brindle";
    stage_ = root_ / "stage";
    fs::create_directories(portable_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Adds to what is there: a file named again is overwritten, but files absent from `t` stay.
  // Tests rely on this to lay leftovers beside the program.
  static void put(const fs::path& dir, const Tree& t) {
    for (const auto& [p, c] : t) {
      fs::create_directories((dir / p).parent_path());
      std::ofstream(dir / p, std::ios::binary) << c;
    }
  }
  // Goes through list_files, so folders without files do not appear in the tree; whether a folder
  // itself exists is asked with has().
  static Tree read(const fs::path& dir) {
    Tree t;
    for (const auto& f : list_files(dir)) {
      std::ifstream in(dir / f, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      t[f] = s.str();
    }
    return t;
  }
  // The portable folder's program files, the swap's folders left out.
  Tree program() const {
    Tree t;
    // The prefix test drops previous and its sibling stages at once, together with the update.json
    // inside them.
    for (auto& [p, c] : read(portable_))
      if (!p.starts_with("previous")) t[p] = c;
    return t;
  }
  // The map iterates in name order, so the list is brindle, lib/a.so, lib/new.so; the move numbers
  // in the failure cases count on that order.
  std::vector<UnpackedFile> staged(const Tree& t) {
    put(stage_, t);
    std::vector<UnpackedFile> files;
    for (const auto& [p, c] : t) files.push_back({p, "", c.size()});
    return files;
  }
  // symlink_status does not follow links, so even a dangling link counts as present.
  bool has(std::string_view name) const { return fs::exists(fs::symlink_status(portable_ / name)); }

  // Between them the two trees cover a file that is replaced, one the update does not mention
  // (notes.txt) and one it adds (lib/new.so).
  const Tree v1_{{"brindle", "v1 program"}, {"lib/a.so", "v1 a"}, {"notes.txt", "kept by every version"}};
  const Tree v2_files_{{"brindle", "v2 program"}, {"lib/a.so", "v2 a"}, {"lib/new.so", "only in v2"}};

  fs::path root_, portable_, stage_;
};

// Rolling back is itself a swap that leaves a backup, so a second rollback returns to 2.0.0. The
// record's two versions trade places each time, which is why the second call must pass 1.0.0 as
// the current version.
TEST_F(Swap, SwapThenRollBackTwice) {
  put(portable_, v1_);
  FaultyMover m;
  ASSERT_TRUE(swap_in(portable_, stage_, staged(v2_files_), "1.0.0", "2.0.0", m).has_value());
  const Tree v2{{"brindle", "v2 program"}, {"lib/a.so", "v2 a"}, {"lib/new.so", "only in v2"},
                {"notes.txt", "kept by every version"}};
  EXPECT_EQ(program(), v2);
  // The record names lib/new.so although the backup holds no such file; a listed name without a
  // copy is what tells a rollback to take the file out of the program. A missing record would fail
  // here too, since an empty optional equals no value.
  EXPECT_EQ(read_previous_info(portable_ / kPrevious),
            (PreviousInfo{"1.0.0", "2.0.0", {"brindle", "lib/a.so", "lib/new.so"}}));
  EXPECT_EQ(read(portable_ / kPrevious).count("lib/new.so"), 0u) << "v1 had no such file";
  EXPECT_FALSE(has(kPreviousNew));
  std::ifstream rec(portable_ / kPrevious / kRecord);
  std::stringstream text;
  text << rec.rdbuf();
  // Pins the bytes on disk: two-space indent, fields in declaration order and no newline at the
  // end.
  EXPECT_EQ(text.str(), "{\n  \"version\": \"1.0.0\",\n  \"replaced_by\": \"2.0.0\",\n  \"files\": [\n"
                        "    \"brindle\",\n    \"lib/a.so\",\n    \"lib/new.so\"\n  ]\n}");

  auto back = roll_back(portable_, "2.0.0", m);
  ASSERT_TRUE(back.has_value()) << to_string(back.error());
  EXPECT_EQ(*back, "1.0.0");
  EXPECT_EQ(program(), v1_) << "the file v1 lacked leaves with the rollback";
  EXPECT_EQ(read_previous_info(portable_ / kPrevious),
            (PreviousInfo{"2.0.0", "1.0.0", {"brindle", "lib/a.so", "lib/new.so"}}));

  back = roll_back(portable_, "1.0.0", m);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "2.0.0");
  EXPECT_EQ(program(), v2);
  // The record now says that 2.0.0 replaced 1.0.0, so no backup matches 9.9.9.
  EXPECT_EQ(roll_back(portable_, "9.9.9", m).error().kind, InstallError::Kind::NoPrevious);
  EXPECT_EQ(program(), v2) << "nothing moves without a matching backup";
}

TEST_F(Swap, FailuresPartWayAreUndone) {
  using K = InstallError::Kind;
  struct Case {
    const char* name;
    int fail_at;                       // the n-th move fails
    std::set<std::string> stuck;       // these never move back
    K kind;
    std::vector<std::string> not_restored;
  };
  // Phase one moves brindle, lib/a.so (calls 1, 2); phase two moves the three new files (3, 4, 5).
  const Case cases[] = {
      {"the first file aside", 1, {}, K::Backup, {}},
      {"the second file aside", 2, {}, K::Backup, {}},
      {"the first file in", 3, {}, K::MoveIn, {}},
      {"the last file in", 5, {}, K::MoveIn, {}},
      {"aside, and one does not come back", 2, {"brindle"}, K::Incomplete, {"brindle"}},
      {"in, and one does not come back", 4, {"lib/a.so"}, K::Incomplete, {"lib/a.so"}},
  };
  // SetUp runs once for the whole table, so each case rebuilds the folders itself and takes a new
  // mover whose count starts at 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(portable_);
    put(portable_, v1_);
    FaultyMover m;
    m.fail_at = c.fail_at;
    m.stuck = c.stuck;
    const auto files = staged(v2_files_);
    auto r = swap_in(portable_, stage_, files, "1.0.0", "2.0.0", m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << to_string(r.error());
    EXPECT_EQ(r.error().not_restored, c.not_restored);
    // In the last case, calls 1 and 2 set the old files aside, 3 brings brindle in and 4 fails;
    // the undo then cannot fetch lib/a.so from previous.new. The program is not whole at this
    // point, so the checks for a full restore below do not apply.
    if (c.kind == K::Incomplete) {
      EXPECT_TRUE(has(kPreviousNew)) << "the copies stay in the backup";
      continue;
    }
    EXPECT_EQ(program(), v1_);
    // The undo returns new files to the stage instead of deleting them, so the stage is complete
    // again.
    EXPECT_EQ(read(stage_), v2_files_) << "the new files are back in the stage";
    EXPECT_FALSE(has(kPreviousNew));
    EXPECT_FALSE(has(kPrevious));
  }
}

// The slot previous.new must be free before anything moves, so a leftover that cannot be set aside
// fails the swap with the program untouched. Promoting the backup comes after the new files are
// in, so a blocked promotion still counts as success and leaves the backup in previous.new. A
// previous with a record is replaced, while one without a record is kept as previous.foreign.
TEST_F(Swap, LeftoversOfEarlierSwaps) {
  struct Case {
    const char* name;
    Tree before;  // beside the program
    bool ok;
    Tree after;   // the swap's folders afterwards, records left out
    std::string text;
  };
  const std::string rec = "{\"version\":\"0.9.0\",\"replaced_by\":\"1.0.0\",\"files\":[\"brindle\"]}";
  const Case cases[] = {
      {"previous.new with its record only", {{"previous.new/update.json", rec}}, true,
       {{"previous/brindle", "v1 program"}, {"previous/lib/a.so", "v1 a"}}, {}},
      {"previous.new with a file", {{"previous.new/update.json", rec}, {"previous.new/brindle", "v0"}}, true,
       {{"previous/brindle", "v1 program"}, {"previous/lib/a.so", "v1 a"}, {"previous.stuck/brindle", "v0"}}, {}},
      {"previous.new with a file, previous.stuck taken",
       {{"previous.new/brindle", "v0"}, {"previous.stuck/x", "older"}}, false,
       {{"previous.new/brindle", "v0"}, {"previous.stuck/x", "older"}},
       "backing up the current files: previous.new still holds files from an earlier failed update and "
       "previous.stuck is taken"},
      {"previous without a record", {{"previous/foreign.txt", "?"}}, true,
       {{"previous/brindle", "v1 program"}, {"previous/lib/a.so", "v1 a"}, {"previous.foreign/foreign.txt", "?"}}, {}},
      {"previous without a record, previous.foreign taken",
       {{"previous/foreign.txt", "?"}, {"previous.foreign/older.txt", "??"}}, true,
       {{"previous/foreign.txt", "?"}, {"previous.foreign/older.txt", "??"}, {"previous.new/brindle", "v1 program"},
        {"previous.new/lib/a.so", "v1 a"}}, {}},
      {"an older previous", {{"previous/update.json", rec}, {"previous/brindle", "v0"}}, true,
       {{"previous/brindle", "v1 program"}, {"previous/lib/a.so", "v1 a"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(portable_);
    put(portable_, v1_);
    put(portable_, c.before);
    FaultyMover m;
    auto r = swap_in(portable_, stage_, staged(v2_files_), "1.0.0", "2.0.0", m);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().kind, InstallError::Kind::Backup);
      EXPECT_EQ(to_string(r.error()), c.text);
      EXPECT_EQ(program(), v1_) << "nothing moved";
    }
    Tree folders;
    // Records are left out because a successful swap writes its own, which the table does not
    // describe.
    for (auto& [p, content] : read(portable_))
      if (p.starts_with("previous") && !p.ends_with("/update.json")) folders[p] = content;
    EXPECT_EQ(folders, c.after);
  }
}

// A promotion that failed left the fresh backup as previous.new beside an
// older previous: going back restores the version it replaced, not the older one.
TEST_F(Swap, RollBackTakesTheBackupTheInstalledVersionReplaced) {
  // Version 3.0.0 is installed. The record in previous names 2.0.0 as the replacing version and so
  // does not match, and the search has to go on to previous.new, whose record names 3.0.0.
  put(portable_, {{"brindle", "v3"}, {"lib/a.so", "v3 a"}});
  put(portable_, {{"previous/brindle", "v1"}, {"previous/lib/a.so", "v1 a"}});
  // An error_code converts to true on failure, so ASSERT_FALSE means the record was written.
  ASSERT_FALSE(write_previous_info(portable_ / kPrevious, {"1.0.0", "2.0.0", {"brindle", "lib/a.so"}}));
  put(portable_, {{"previous.new/brindle", "v2"}, {"previous.new/lib/a.so", "v2 a"}});
  ASSERT_FALSE(write_previous_info(portable_ / kPreviousNew, {"2.0.0", "3.0.0", {"brindle", "lib/a.so"}}));
  FaultyMover m;
  auto r = roll_back(portable_, "3.0.0", m);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "2.0.0");
  EXPECT_EQ(program(), (Tree{{"brindle", "v2"}, {"lib/a.so", "v2 a"}}));
  // The v3 files just replaced take over the slot previous, and the v1 backup that was there gives
  // way.
  EXPECT_EQ(read_previous_info(portable_ / kPrevious), (PreviousInfo{"3.0.0", "2.0.0", {"brindle", "lib/a.so"}}));
}

TEST_F(Swap, RecordsDropNamesOutsideThePathRule) {
  // "../escape" has a part beginning with '.', and "data/x" starts in the data folder. The two
  // good names keep their order, and none of the files has to exist.
  put(portable_, {{"previous/update.json",
                   R"({"version":"1.0.0","replaced_by":"2.0.0","files":["brindle","../escape","data/x","a/b"]})"}});
  EXPECT_EQ(read_previous_info(portable_ / kPrevious), (PreviousInfo{"1.0.0", "2.0.0", {"brindle", "a/b"}}));
  // Text that does not parse gives no record at all, unlike a bad name, which costs only itself.
  put(portable_, {{"previous/update.json", "{"}});
  EXPECT_FALSE(read_previous_info(portable_ / kPrevious).has_value());
}

TEST_F(Swap, MovesNeverReplaceATargetAndRetryOnlyWhileBusy) {
  put(portable_, {{"a", "one"}, {"b", "two"}});
  EXPECT_EQ(move_with_retry(portable_ / "a", portable_ / "b"), std::errc::file_exists);
  EXPECT_EQ(read(portable_), (Tree{{"a", "one"}, {"b", "two"}}));
  // The folders deep and deep/er do not exist beforehand; the move has to make them.
  EXPECT_FALSE(move_with_retry(portable_ / "a", portable_ / "deep/er/c"));
  EXPECT_EQ(read(portable_), (Tree{{"b", "two"}, {"deep/er/c", "one"}}));

  struct Case {
    std::errc error;
    int attempts;
  };
  // `busy` is left unset, so only EBUSY is tried again. The fake sleep also spares the test the
  // real wait, which would be 40 pauses of 150 ms, or 6 seconds.
  for (const Case c : {Case{std::errc::device_or_resource_busy, 41}, Case{std::errc::no_such_file_or_directory, 1}}) {
    int tries = 0, sleeps = 0;
    RetryPolicy p;
    p.rename = [&](const fs::path&, const fs::path&) {
      ++tries;
      return std::make_error_code(c.error);
    };
    p.sleep = [&](std::chrono::milliseconds d) {
      EXPECT_EQ(d, std::chrono::milliseconds(150));
      ++sleeps;
    };
    EXPECT_EQ(move_with_retry(portable_ / "b", portable_ / "x", p), c.error);
    EXPECT_EQ(tries, c.attempts);
    // Pauses fall between attempts and none follows the last: 41 tries give 40 sleeps, 1 try gives
    // none.
    EXPECT_EQ(sleeps, c.attempts - 1);
  }
}

TEST_F(Swap, ListsFilesWithoutEnteringLinks) {
  put(portable_, {{"a", "1"}, {"sub/b", "2"}, {"sub/deeper/c", "3"}});
  // Lies outside the portable folder, so "hidden" could be reached only through the link.
  fs::create_directories(root_ / "elsewhere");
  put(root_ / "elsewhere", {{"hidden", "x"}});
  fs::create_directory_symlink(root_ / "elsewhere", portable_ / "link");
  // Vectors compare by position, so the names must come in this order too; directory iteration by
  // itself promises none.
  EXPECT_EQ(list_files(portable_), (std::vector<std::string>{"a", "link", "sub/b", "sub/deeper/c"}));
  EXPECT_TRUE(list_files(root_ / "missing").empty());
}

}  // namespace
}  // namespace core::update::swap
