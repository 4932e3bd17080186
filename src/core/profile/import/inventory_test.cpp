/*
 * Checks the name rule, the inventory and the file-system looks against real trees built in
 * temporary folders. The inventory cases are rows of one table: each builds its tree, sets small
 * limits, runs take_inventory and compares either the refusal or the full result. Expected file
 * lists are in order, so they also pin the walk's sequence and the byte-wise sorting of names. The
 * remaining tests call add_file, entry_kind, the small-text readers and list_folder directly.
 */
#include "core/profile/import/files.hpp"
#include "core/profile/import/inventory.hpp"
#include "core/profile/import/test_fixture.hpp"
#include "platform/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>

namespace core::profile::import::brindle_case_core_profile_import_inventory_test {
namespace {

using platform::testing::TempDir;
using testing::put_file;

// Keeps the inventory's order, so comparing with a literal list checks the order as well as the
// content.
std::vector<std::string> paths(const Inventory& inv) {
  std::vector<std::string> out;
  for (const auto& f : inv.files) out.push_back(f.path.string());
  return out;
}

TEST(ImportNames, SafeEntryName) {
  struct Case {
    std::string name;
    bool safe;
  };
  // The edges: 128 bytes pass and 129 do not; `com0` passes since the device numbers start at 1;
  // `console.log` passes because the whole part before the first dot is compared, not its
  // beginning; `conin$x` is no device name but fails on its '$'.
  const Case cases[] = {
      {"abcd.png", true},        {"x.TMP", true},          {"a_b-c.d", true},       {std::string(128, 'a'), true},
      {std::string(129, 'a'), false}, {"", false},         {".hidden", false},      {"trailing.", false},
      {"con.dat", false},        {"CON", false},           {"Lpt9.txt", false},     {"com0.txt", true},
      {"conin$", false},         {"conin$x", false},       {"console.log", true},   {"sp ace", false},
      {"caf\xc3\xa9", false},    {"a/b", false},           {"nul", false},          {"aux.tar.gz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_entry_name(c.name), c.safe) << c.name;
}

// Each case builds a data folder, takes its inventory with small limits and
// compares what was taken, skipped and refused.
TEST(ImportInventory, BuiltTrees) {
  // The members from max_files on are filled by position in the table, so their order must stay in
  // step with the rows.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> build;
    std::uint64_t max_files = 100;
    std::uint64_t max_bytes = 1'000'000;
    std::vector<std::string> files;
    std::uint64_t skipped = 0;
    bool local_storage = false;
    // When set, only the refusal is compared, and files and skipped are ignored.
    std::optional<ImportOutcome> refusal{};
  };
  const Case cases[] = {
      {"the fixed names in their order, a folder where shell.json goes skipped",
       [](const fs::path& d) {
         // Putting a file below it makes shell.json a folder, which gives the one skip; the absent
         // profile.db-wal and guild-hosts.json give none.
         put_file(d / "shell.json" / "x", "");
         put_file(d / "profile.db", "db");
         put_file(d / "profile_id", "p-a");
         put_file(d / "active-profile.txt", "p-a");
       },
       100, 1'000'000, {"profile_id", "profile.db", "active-profile.txt"}, 1},
      {"media: .tmp, hidden and device names skipped, x.TMP taken",
       [](const fs::path& d) {
         put_file(d / "media" / "cache.tmp", "t");
         put_file(d / "media" / "x.TMP", "T");
         put_file(d / "media" / "con.dat", "c");
         put_file(d / "media" / ".hidden", "h");
       },
       100, 1'000'000, {"media/x.TMP"}, 3},
      {"media depth: three folder levels below it are entered, the fourth is skipped",
       [](const fs::path& d) {
         // `c` is at depth 4 and entered; `d` is at depth 5 and counts as one skip, without a look
         // at out.bin.
         put_file(d / "media" / "a" / "b" / "c" / "in.bin", "1");
         put_file(d / "media" / "a" / "b" / "c" / "d" / "out.bin", "2");
       },
       100, 1'000'000, {"media/a/b/c/in.bin"}, 1},
      {"a FIFO under media is skipped, never opened",
       [](const fs::path& d) {
         // This file comes first because it also creates `media`, which mkfifo needs.
         put_file(d / "media" / "a.bin", "a");
         ASSERT_EQ(::mkfifo((d / "media" / "pipe").c_str(), 0600), 0);
       },
       100, 1'000'000, {"media/a.bin"}, 1},
      {"profiles: valid ids taken with their four files and media, Work skipped",
       [](const fs::path& d) {
         put_file(d / "profiles" / "p-1" / "profile_id", "p-1");
         put_file(d / "profiles" / "p-1" / "profile.db", "db");
         // shell.json is not among the names looked up in a profile, so it is neither taken nor
         // counted; the two skips are Work and p-file.
         put_file(d / "profiles" / "p-1" / "shell.json", "not taken from a profile");
         put_file(d / "profiles" / "p-1" / "media" / "m.bin", "m");
         put_file(d / "profiles" / "Work" / "profile_id", "w");
         put_file(d / "profiles" / "p-file", "a file, not a folder");
       },
       100, 1'000'000, {"profiles/p-1/profile_id", "profiles/p-1/profile.db", "profiles/p-1/media/m.bin"}, 2},
      {"a link under media ends the inventory",
       [](const fs::path& d) {
         put_file(d / "media" / "a" / "real.bin", "r");
         // The expected path is left empty in the row, as the temporary folder is not known yet;
         // the loop below compares it.
         fs::create_symlink("/etc/passwd", d / "media" / "a" / "link.bin");
       },
       100, 1'000'000, {}, 0, false, ImportOutcome::at(ImportCode::symlink, "")},
      {"Local Storage taken whole, marked",
       [](const fs::path& d) {
         put_file(d / kLocalStorage / "leveldb" / "000003.log", "ls");
         put_file(d / kLocalStorage / "leveldb" / "CURRENT", "c");
       },
       100, 1'000'000,
       {"webview2/EBWebView/Default/Local Storage/leveldb/000003.log",
        "webview2/EBWebView/Default/Local Storage/leveldb/CURRENT"},
       0, true},
      {"a link inside Local Storage drops Local Storage only, counted once",
       [](const fs::path& d) {
         put_file(d / "profile_id", "p-a");
         put_file(d / kLocalStorage / "leveldb" / "000003.log", "ls");
         // Sorted between the log and the link, so it is counted as skipped before the refusal
         // comes; the expected 1 shows that this inner count is undone.
         put_file(d / kLocalStorage / "leveldb" / "skip.tmp", "ls");
         fs::create_symlink("/etc", d / kLocalStorage / "leveldb" / "zz");
       },
       100, 1'000'000, {"profile_id"}, 1},
      {"Local Storage over the file limit leaves the inventory as it was, one more skipped",
       [](const fs::path& d) {
         put_file(d / "profile_id", "p-a");
         put_file(d / "media" / "x.tmp", "t");
         // With a limit of 3, profile_id, f0 and f1 fit and f2 is refused, so all three are
         // dropped again. x.tmp and the dropped tree make the 2 skips.
         for (int i = 0; i < 3; ++i) put_file(d / kLocalStorage / ("f" + std::to_string(i)), "12345");
       },
       3, 1'000'000, {"profile_id"}, 2},
      {"the last file within the count passes",
       [](const fs::path& d) {
         for (int i = 0; i < 3; ++i) put_file(d / "media" / ("f" + std::to_string(i)), "1234");
       },
       3, 1'000'000, {"media/f0", "media/f1", "media/f2"}, 0},
      {"one file more: too_big with the count + 1 and the total that includes it",
       [](const fs::path& d) {
         // f3 is refused with three files already listed: the count is 3 + 1 and the total 4 * 4 =
         // 16.
         for (int i = 0; i < 4; ++i) put_file(d / "media" / ("f" + std::to_string(i)), "1234");
       },
       3, 1'000'000, {}, 0, false, ImportOutcome::too_big(4, 16)},
      {"the byte limit: passing it refuses",
       [](const fs::path& d) {
         put_file(d / "profile.db", std::string(10, 'x'));
         // 10 bytes fit in the limit of 20; 11 more make 21, reported with the count 1 + 1.
         put_file(d / "media" / "big", std::string(11, 'x'));
       },
       100, 20, {}, 0, false, ImportOutcome::too_big(2, 21)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path d = tmp / "data";
    fs::create_directories(d);
    c.build(d);
    Inventory inv;
    // The limits must be in place before the call, since add_file tests them at every file.
    inv.max_files = c.max_files;
    inv.max_bytes = c.max_bytes;
    auto r = take_inventory(d, inv);
    if (c.refusal) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.refusal->code);
      // Counts do not depend on the temporary folder, so the whole outcome can be compared here.
      if (c.refusal->code == ImportCode::too_big) {
        EXPECT_EQ(r.error(), *c.refusal);
      }
      if (c.refusal->code == ImportCode::symlink) {
        EXPECT_EQ(r.error().path, (d / "media" / "a" / "link.bin").string());
      }
      // A refused inventory may be partly filled, so its content is not compared.
      continue;
    }
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(paths(inv), c.files);
    EXPECT_EQ(inv.skipped, c.skipped);
    EXPECT_EQ(inv.local_storage, c.local_storage);
    // Summed afresh, so a total left over from dropped Local Storage files would show.
    std::uint64_t total = 0;
    for (const auto& f : inv.files) total += f.size;
    EXPECT_EQ(inv.total_bytes, total);
  }
}

TEST(ImportInventory, TotalSaturates) {
  Inventory inv;
  // One below the maximum, so that a saturated total is still over the limit and gets refused.
  inv.max_bytes = UINT64_MAX - 1;
  // Exactly at the limit, which passes and leaves room for 1 more byte before the total would
  // wrap.
  ASSERT_TRUE(add_file(inv, "a", UINT64_MAX - 1));
  auto r = add_file(inv, "b", 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ImportOutcome::too_big(2, UINT64_MAX));
}

TEST(ImportFiles, EntryKindAndSmallText) {
  TempDir tmp;
  // Nine bytes in all: two spaces, five letters, a space and a newline. The size checked below is
  // untrimmed, the text read is trimmed.
  put_file(tmp / "id", "  p-abc \n");
  put_file(tmp / "upper", "P-ABC");
  put_file(tmp / "big", std::string(129, 'a'));
  put_file(tmp / "latin1", "caf\xe9");
  put_file(tmp / "blank", " \n\t");
  fs::create_symlink(tmp / "id", tmp / "link");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);

  EXPECT_TRUE(entry_kind(tmp / "missing")->is_missing());
  // A path that goes through a regular file counts as missing, not as unreadable.
  EXPECT_TRUE(entry_kind(tmp / "id" / "below")->is_missing());
  EXPECT_EQ(entry_kind(tmp / "id")->size, 9u);
  EXPECT_TRUE(entry_kind(tmp.path())->is_folder());
  EXPECT_EQ(entry_kind(tmp / "fifo")->kind, EntryKind::Kind::other);
  EXPECT_EQ(entry_kind(tmp / "link").error(), ImportOutcome::at(ImportCode::symlink, tmp / "link"));

  EXPECT_EQ(read_small_text(tmp / "id"), "p-abc");
  // Each breaks one condition: 129 bytes, a lone non-UTF-8 byte, only white space, a link, a FIFO,
  // nothing there.
  for (const char* none : {"big", "latin1", "blank", "link", "fifo", "missing"})
    EXPECT_EQ(read_small_text(tmp / none), std::nullopt) << none;
  EXPECT_EQ(read_small_text(tmp / "upper"), "P-ABC");
  put_file(tmp / "p" / "profile_id", "P-ABC");
  // The same text is readable as small text but fails the id rule, so a marker in capitals gives
  // no id.
  EXPECT_EQ(read_profile_id(tmp / "p"), std::nullopt);
}

TEST(ImportFiles, ListFolderSortsBytesAndDropsNonUtf8) {
  TempDir tmp;
  // Byte order puts capitals before small letters: B is 0x42, a is 0x61. The name ending in the
  // byte 0xff is not UTF-8 and is left out without an error.
  for (const char* n : {"b", "B", "a", "caf\xc3\xa9", "bad\xff"}) put_file(tmp / n, "");
  auto names = list_folder(tmp.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "a", "b", "caf\xc3\xa9"}));
  EXPECT_EQ(list_folder(tmp / "missing").error().code, ImportCode::unreadable);
}

}  // namespace
}  // namespace core::profile::import
