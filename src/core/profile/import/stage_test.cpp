/*
 * Runs the folder check, the copy and the publishing step against real folders, links and
 * processes, with only the credential store kept in memory. One fixture lays out a new and an old
 * install side by side in a temporary folder; a second builds on it by running the check and
 * keeping its result for the copy. The order is check, copy, marker, because each later step takes
 * what the earlier one returned. Tables of cases change a freshly made install and compare the
 * refusal that comes back. Without the sqlite3 shell or python3-nacl the tests skip themselves.
 */
#include "core/profile/import/files.hpp"
#include "core/profile/import/stage.hpp"
#include "core/profile/import/test_fixture.hpp"
#include "platform/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

namespace core::profile::import::brindle_case_core_profile_import_stage_test {
namespace {

using keystore::testing::MemoryStore;
using platform::testing::TempDir;
using testing::OldInstall;
using testing::put_file;
using testing::read_file;

// This install: `<tmp>/new/data` with a fresh profile of its own; the old
// one at `<tmp>/old`.
struct Installs {
  // Members are initialised in the order they are declared, and `here` and `old` are built from
  // `tmp` and `store`, so these two must stay first.
  TempDir tmp;
  MemoryStore store;
  fs::path here = tmp / "new" / "data";
  OldInstall old;
  // The new install gets an id other than the old one's `p-old`, so a case that wants
  // `already_here` has to write the same id itself.
  Installs() : old(make(tmp, store)) {
    put_file(here / "profile_id", "p-new");
    put_file(here / "profile.db", "");
  }
  // Without the peers no profile.db can be made, so `old` stays empty with blank paths. A test
  // must call `have_peers()` and skip before it uses `old`.
  static OldInstall make(const TempDir& tmp, MemoryStore& store) {
    if (!testing::have_peers()) return {};
    return OldInstall::make(tmp / "old", store);
  }
};

TEST(ImportCheck, Refusals) {
  struct Case {
    const char* what;
    // Changes the installs and gives the folder the user picks.
    std::function<fs::path(Installs&)> arrange;
    std::optional<ImportCode> refused;  // none: the check passes
    // Called after the check, on the same changed installs. Left empty, the path in the refusal is
    // not compared.
    std::function<fs::path(Installs&)> refused_path = {};
  };
  auto old_root = [](Installs& i) { return i.old.root; };
  const Case cases[] = {
      {"the old program folder", old_root, std::nullopt},
      {"the old data folder itself", [](Installs& i) { return i.old.data; }, std::nullopt},
      {"the old data folder through active-profile.txt only",
       [](Installs& i) {
         // Moves the three profile files one level down, so that only the id in
         // `active-profile.txt` still leads from the data folder to them. `media` stays where it
         // was.
         fs::path p = i.old.data / "profiles" / i.old.id;
         fs::create_directories(p);
         for (const char* n : {"profile_id", "profile.db", "guild-hosts.json"}) fs::rename(i.old.data / n, p / n);
         put_file(i.old.data / "active-profile.txt", i.old.id);
         return i.old.data;
       },
       std::nullopt},
      {"the folder above the program folder",
       [](Installs& i) {
         fs::create_directories(i.tmp / "above");
         // `i.old.root` goes on naming the place the folder has left, which is why the expected
         // path is spelt from `tmp`.
         fs::rename(i.old.root, i.tmp / "above" / "Brindle");
         return i.tmp / "above";
       },
       ImportCode::maybe_parent, [](Installs& i) { return i.tmp / "above"; }},
      {"a file", [](Installs& i) { return i.old.root / "brindle"; }, ImportCode::not_a_folder,
       [](Installs& i) { return i.old.root / "brindle"; }},
      {"nothing there", [](Installs& i) { return i.tmp / "nowhere"; }, ImportCode::not_a_folder},
      {"an empty folder",
       [](Installs& i) {
         fs::create_directories(i.tmp / "empty");
         return i.tmp / "empty";
       },
       ImportCode::not_brindle},
      {"this install's data folder", [](Installs& i) { return i.here; }, ImportCode::same_folder},
      {"this install's program folder", [](Installs& i) { return i.here.parent_path(); }, ImportCode::same_folder},
      {"one of this install's profile folders",
       [](Installs& i) {
         put_file(i.here / "profiles" / "p-two" / "profile_id", "p-two");
         return i.here / "profiles" / "p-two";
       },
       ImportCode::same_folder},
      {"this data folder spelt with a trailing slash and a detour",
       [](Installs& i) { return fs::path(i.here.string() + "/../data/"); }, ImportCode::same_folder},
      {"this data folder through a linked parent",
       [](Installs& i) {
         // The link is a parent of the chosen folder, not the chosen folder itself, so the answer
         // is `same_folder` and not `symlink`.
         fs::create_directory_symlink(i.here.parent_path(), i.tmp / "alias");
         return i.tmp / "alias" / "data";
       },
       ImportCode::same_folder},
      {"an old install whose folder differs from this one's only in letter case",
       [](Installs& i) {
         // The old install now sits at `<tmp>/NEW` beside `<tmp>/new`. On a case-sensitive file
         // system these are two folders, yet the check must treat them as one.
         fs::rename(i.old.root, i.tmp / "NEW");
         return i.tmp / "NEW";
       },
       ImportCode::same_folder},
      {"a profile.db of 511 bytes",
       [](Installs& i) {
         // One byte short of the 512 used in the next case. The header is left intact, so the size
         // alone must cause the refusal.
         fs::resize_file(i.old.data / "profile.db", 511);
         return i.old.root;
       },
       ImportCode::not_brindle},
      {"512 bytes with another header",
       [](Installs& i) {
         // 15 characters, one NUL and 496 fillers make exactly 512 bytes, so the size passes and
         // only the `4` in place of SQLite's `3` is wrong. The NUL is added separately because a
         // string built from a literal would end at it.
         put_file(i.old.data / "profile.db", "SQLite format 4" + std::string(1, '\0') + std::string(496, 'x'));
         return i.old.root;
       },
       ImportCode::not_brindle},
      {"a profile id in upper case",
       [](Installs& i) {
         // The store has no entries under this spelling either. Expecting `not_brindle` and not
         // `other_pc` shows that the id is turned down before its credentials are missed.
         put_file(i.old.data / "profile_id", "P-OLD");
         return i.old.root;
       },
       ImportCode::not_brindle},
      {"the profile already in use here",
       [](Installs& i) {
         // Written without a newline, while the old install's file holds `p-old` and a newline.
         // The two must still count as the same id.
         put_file(i.here / "profile_id", i.old.id);
         return i.old.root;
       },
       ImportCode::already_here},
      {"a missing storage key",
       [](Installs& i) {
         (void)i.store.remove(keystore_name(i.old.id, "storage-key"));
         return i.old.root;
       },
       ImportCode::other_pc},
      {"a missing generation record",
       [](Installs& i) {
         (void)i.store.remove(keystore_name(i.old.id, "generation"));
         return i.old.root;
       },
       ImportCode::other_pc},
      {"a failing credential store",
       [](Installs& i) {
         // The entries are still in the store; only reading them fails. That must be told apart
         // from a missing entry, which gives `other_pc`.
         i.store.fail(MemoryStore::Op::Get, MemoryStore::backend_error("vellum/p-old/storage-key"));
         return i.old.root;
       },
       ImportCode::keystore},
      {"a link as the chosen folder",
       [](Installs& i) {
         fs::create_directory_symlink(i.old.root, i.tmp / "link");
         return i.tmp / "link";
       },
       ImportCode::symlink, [](Installs& i) { return i.tmp / "link"; }},
      {"a link as data",
       [](Installs& i) {
         // The data stays complete behind the link, so nothing but the link can be the reason. The
         // path reported is the link's own, not its target's.
         fs::rename(i.old.data, i.tmp / "elsewhere");
         fs::create_directory_symlink(i.tmp / "elsewhere", i.old.data);
         return i.old.root;
       },
       ImportCode::symlink, [](Installs& i) { return i.old.data; }},
      {"a link as profile.db",
       [](Installs& i) {
         fs::rename(i.old.data / "profile.db", i.tmp / "db");
         fs::create_symlink(i.tmp / "db", i.old.data / "profile.db");
         return i.old.root;
       },
       ImportCode::symlink, [](Installs& i) { return i.old.data / "profile.db"; }},
      {"a link as profile.lock",
       [](Installs& i) {
         // The target `x` does not exist. A test for existence that follows links would find no
         // lock file at all, so the link itself has to be looked at.
         fs::create_symlink(i.tmp / "x", i.old.data / "profile.lock");
         return i.old.root;
       },
       ImportCode::symlink, [](Installs& i) { return i.old.data / "profile.lock"; }},
      {"a link below media",
       [](Installs& i) {
         fs::create_symlink("/etc/passwd", i.old.data / "media" / "avatars" / "ab" / "x.png");
         return i.old.root;
       },
       ImportCode::symlink, [](Installs& i) { return i.old.data / "media" / "avatars" / "ab" / "x.png"; }},
      {"a link below Local Storage only drops it",
       [](Installs& i) {
         // The same kind of link that refuses the import below `media` must let the check pass
         // here.
         put_file(i.old.data / kLocalStorage / "a", "a");
         fs::create_symlink("/etc/passwd", i.old.data / kLocalStorage / "b");
         return i.old.root;
       },
       std::nullopt},
      {"an unreadable media folder",
       [](Installs& i) {
         // A folder that cannot be listed must refuse the import and not count as empty. The loop
         // gives the mode back right after the check.
         fs::permissions(i.old.data / "media" / "avatars", fs::perms::none);
         return i.old.root;
       },
       ImportCode::unreadable, [](Installs& i) { return i.old.data / "media" / "avatars"; }},
  };
  if (!testing::have_peers()) GTEST_SKIP() << "sqlite3 or python3-nacl missing";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new pair for each case, since the callbacks rename, truncate and delete parts of it.
    Installs i;
    const fs::path chosen = c.arrange(i);
    // Root reads every folder whatever its mode: that case tells nothing then.
    if (c.refused == ImportCode::unreadable && ::geteuid() == 0) continue;
    auto r = check_old_folder(chosen, i.here, i.store);
    std::error_code ec;
    // Undoes the unreadable case, so that the temporary tree can be listed and removed again. Some
    // cases have moved this folder away; `ec` takes that error, which does not matter.
    fs::permissions(i.old.data / "media" / "avatars", fs::perms::owner_all, fs::perm_options::add, ec);
    if (!c.refused) {
      ASSERT_TRUE(r) << to_string(r.error());
      // `profile_id` on disk ends in a newline and `old.id` does not, so this also checks that the
      // id comes back trimmed.
      EXPECT_EQ(r->profile_id, i.old.id);
      EXPECT_FALSE(r->inventory.files.empty());
      continue;
    }
    ASSERT_FALSE(r);
    // Compared as text so that a failure prints the names of the codes.
    EXPECT_EQ(as_str(r.error().code), as_str(*c.refused)) << to_string(r.error());
    if (c.refused_path) {
      EXPECT_EQ(r.error().path, c.refused_path(i).string());
    }
  }
}

// A held lock and a running program file must each be enough to refuse, while a lock file merely
// lying there must not be.
TEST(ImportCheck, OldProgramRunning) {
  if (!testing::have_peers()) GTEST_SKIP() << "sqlite3 or python3-nacl missing";
  struct Case {
    const char* what;
    bool lock_held;
    bool program_running;
    bool refused;
  };
  const Case cases[] = {
      {"profile.lock held by flock(1)", true, false, true},
      {"the old program file running", false, true, true},
      {"a lock file nobody holds, the program file not running", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installs i;
    put_file(i.old.data / "profile.lock", "");
    // Declared after `i`, so they are destroyed before it: the processes are killed before their
    // temporary folder goes.
    std::unique_ptr<testing::Child> holder, program;
    // Returns once the child has created its ready file, which it does only with the lock in hand,
    // so the check below cannot run too early.
    if (c.lock_held) holder = testing::hold_with_flock(i.old.data / "profile.lock", i.tmp.path());
    if (c.program_running) program = testing::run_as_program(i.old.root / std::string(kOldProgramFile));
    auto r = check_old_folder(i.old.root, i.here, i.store);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, ImportCode::old_running);
    } else {
      EXPECT_TRUE(r) << to_string(r.error());
    }
    // The probe took nothing: the old program could start again at once.
    auto lock = core::profile::lock_folder(i.old.data);
    // `holder` is still alive here. With only the program running, the check refuses and yet the
    // lock must be free to take.
    EXPECT_EQ(lock.has_value(), !c.lock_held);
  }
}

// The copy and the marker on a checked old install.
struct Staging : Installs {
  ImportCheck check;
  // Set only when the check passed. Until then `check` is empty, so a test must look at this
  // first.
  bool ready = false;
  Staging() {
    if (!testing::have_peers()) return;
    // The copy tests change this file after the check; growing it from 20,000 to 20,001 bytes must
    // already be noticed.
    put_file(old.data / "media" / "attachments" / "f.bin", std::string(20'000, 'z'));
    put_file(old.data / kLocalStorage / "leveldb" / "000003.log", "local");
    auto r = check_old_folder(old.root, here, store);
    EXPECT_TRUE(r) << to_string(r.error());
    if (r) check = std::move(*r), ready = true;
  }
};

TEST(ImportCopy, CopiesTheInventoryAndPublishes) {
  Staging s;
  if (!s.ready) GTEST_SKIP() << "peers missing";
  // An earlier import with another id, so that both its survival during the copy and its
  // replacement by the marker step can be seen.
  put_file(s.here / "import-pending" / "data" / "profile_id", "p-earlier");
  auto staging = copy_folder(s.check, s.here);
  ASSERT_TRUE(staging) << to_string(staging.error());
  EXPECT_EQ(*staging, s.here / "import-pending.partial");
  // Inventory paths are relative: the same path is read below the old data folder and below `data`
  // in the staging folder. The contents are compared, not just the sizes.
  for (const auto& f : s.check.inventory.files) EXPECT_EQ(read_file(*staging / "data" / f.path), read_file(s.old.data / f.path)) << f.path;
  EXPECT_TRUE(s.check.inventory.local_storage);
  // The earlier published import is untouched until the marker.
  EXPECT_EQ(read_file(s.here / "import-pending" / "data" / "profile_id"), "p-earlier");

  auto staged = write_ready_marker(s.here, *staging, s.check);
  ASSERT_TRUE(staged) << to_string(staged.error());
  EXPECT_EQ(staged->files, s.check.inventory.files.size());
  EXPECT_EQ(staged->bytes, s.check.inventory.total_bytes);
  EXPECT_FALSE(fs::exists(s.here / "import-pending.partial"));
  // The file is copied byte for byte, newline included, whereas the marker below carries the
  // trimmed id.
  EXPECT_EQ(read_file(s.here / "import-pending" / "data" / "profile_id"), "p-old\n");
  auto ready = json::from_json<Ready>(read_file(s.here / "import-pending" / "READY"));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->profile_id, "p-old");
  EXPECT_EQ(ready->files, staged->files);
  EXPECT_EQ(ready->bytes, staged->bytes);
  // A missing time becomes 0 and fails. The bound, 1,600,000,000 seconds after 1970, falls in
  // September 2020.
  EXPECT_GT(ready->staged_at.value_or(0), 1'600'000'000u);
}

// The check always sees an intact install and the change comes after it, so the copy has to notice
// by itself that its inventory is out of date.
TEST(ImportCopy, RefusalsLeaveNoStagingAndKeepAnEarlierImport) {
  if (!testing::have_peers()) GTEST_SKIP() << "peers missing";
  struct Case {
    const char* what;
    // Changes the old folder after the check.
    std::function<void(Staging&)> after_check;
    ImportCode code;
    // Empty means that the text is not compared.
    std::string text;
  };
  const fs::path attachment = fs::path("media") / "attachments" / "f.bin";
  const Case cases[] = {
      {"a file that grew since the check",
       [&](Staging& s) { put_file(s.old.data / attachment, std::string(20'001, 'z')); }, ImportCode::copy_failed,
       "the file changed while copying"},
      {"a file that is a link now",
       [&](Staging& s) {
         fs::remove(s.old.data / attachment);
         fs::create_symlink("/etc/passwd", s.old.data / attachment);
       },
       ImportCode::symlink, ""},
      {"a folder on the way that is a link now",
       [&](Staging& s) {
         // The same file with the same bytes can still be reached through the link, so comparing
         // contents would notice nothing. The path expected below is the file's, not the linked
         // folder's.
         fs::rename(s.old.data / "media" / "attachments", s.tmp / "moved");
         fs::create_directory_symlink(s.tmp / "moved", s.old.data / "media" / "attachments");
       },
       ImportCode::symlink, ""},
      {"a file that is a FIFO now",
       [&](Staging& s) {
         fs::remove(s.old.data / attachment);
         // A plain blocking open of a FIFO for reading waits until a writer comes, and none does
         // here, so such a copy would hang. A failed assertion leaves only this callback, not the
         // test.
         ASSERT_EQ(::mkfifo((s.old.data / attachment).c_str(), 0600), 0);
       },
       ImportCode::copy_failed, "not a plain file any more"},
      {"a file that is gone",
       [&](Staging& s) { fs::remove(s.old.data / attachment); }, ImportCode::copy_failed,
       "not a plain file any more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Staging s;
    // The peers are known to be there by now, so a check that did not pass is a failure and not a
    // reason to skip.
    ASSERT_TRUE(s.ready);
    put_file(s.here / "import-pending" / "READY", "earlier");
    c.after_check(s);
    auto staging = copy_folder(s.check, s.here);
    ASSERT_FALSE(staging);
    EXPECT_EQ(staging.error().code, c.code) << to_string(staging.error());
    if (!c.text.empty()) {
      EXPECT_EQ(staging.error().text, c.text);
    }
    EXPECT_EQ(staging.error().path, (s.old.data / attachment).string());
    EXPECT_FALSE(fs::exists(s.here / "import-pending.partial"));
    EXPECT_EQ(read_file(s.here / "import-pending" / "READY"), "earlier");
  }
}

}  // namespace
}  // namespace core::profile::import
