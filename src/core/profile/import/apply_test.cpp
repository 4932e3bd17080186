/*
 * Runs the import swap on real files in a temporary folder, with an in-memory credential store.
 * The Apply fixture lays out a current and a staged profile, and the tests change one thing, run
 * the swap and look at what ended up where. Most tables go through switch_to_staged directly, with
 * a fixed time that makes folder names predictable; the last test calls apply_pending to check
 * when the store is opened and what is logged. Failures of single moves are produced by replacing
 * the rename hook.
 */
#include "base/log.hpp"
#include "core/profile/import/apply.hpp"
#include "core/profile/import/files.hpp"
#include "core/profile/import/test_fixture.hpp"
#include "platform/testing/lock_holder.hpp"
#include "platform/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace core::profile::import::brindle_case_core_profile_import_apply_test {
namespace {

using keystore::testing::MemoryStore;
using platform::testing::TempDir;
using testing::put_file;
using testing::read_file;

// Fixes the folder names: the backup is before-import-1700000000 and a refused import becomes
// import-pending.invalid-1700000000.
constexpr std::uint64_t kNow = 1'700'000'000;
// Limits both the lock wait and the Local Storage retries, since the latter use the smaller of
// this and 3000 ms. With a poll of 100 ms that leaves room for a few attempts.
constexpr auto kShortWait = std::chrono::milliseconds(300);

// A data folder with a current profile "p-new" and an import of "p-old" staged.
struct Apply {
  // The paths below are built from one another in declaration order, so tmp has to come first,
  // then here, pending and staged.
  TempDir tmp;
  MemoryStore store;
  fs::path here = tmp / "data";
  fs::path pending = here / "import-pending";
  fs::path staged = pending / "data";
  ApplyHooks hooks = ApplyHooks::standard();

  // The two sides overlap only in part, which drives the different branches of swap_in: profile_id
  // and profile.db exist on both, profile.db-shm and media only in the current profile,
  // guild-hosts.json and profiles only in the staged one. shell.json is current only and must
  // stay, and logs is not a swapped name at all.
  Apply() {
    put_file(here / "profile_id", "p-new");
    put_file(here / "profile.db", "current db");
    put_file(here / "profile.db-shm", "current shm");
    put_file(here / "shell.json", "current shell");
    put_file(here / "media" / "cur.bin", "current media");
    put_file(here / kLocalStorage / "cur.log", "current local");
    put_file(here / "logs" / "brindle.log", "kept in place");
    // No binding entry is stored, so p-new counts as fresh and may be replaced.
    for (const char* e : {"storage-key", "generation"}) store.put(keystore_name("p-new", e), std::string("v"));

    // Only profile_id matters to the swap. The counts are not compared with the staged files, so
    // they need not match them.
    put_file(pending / "READY", R"({"profile_id":"p-old","files":4,"bytes":10,"staged_at":1})");
    put_file(staged / "profile_id", "p-old");
    put_file(staged / "profile.db", "old db");
    put_file(staged / "guild-hosts.json", "[]");
    put_file(staged / "profiles" / "p-x" / "profile_id", "p-x");
    put_file(staged / kLocalStorage / "old.log", "old local");
  }
  fs::path backup() const { return here / ("before-import-" + std::to_string(kNow)); }
  std::expected<std::optional<ImportApplied>, ImportOutcome> run(std::chrono::milliseconds wait = kShortWait) {
    return switch_to_staged(here, store, kNow, wait, hooks);
  }
  // Fails every rename whose source ends in `leaf`.
  void fail_renames_of(std::string leaf) {
    // Matches the last part of the source path, so "Local Storage" blocks both the current and the
    // staged folder. undo goes through this hook too, but a blocked move was not recorded and is
    // not reversed. leaf is captured by value because the hook outlives this call.
    hooks.rename = [leaf](const fs::path& from, const fs::path& to) {
      if (from.filename() == leaf) return std::make_error_code(std::errc::device_or_resource_busy);
      return rename_no_replace(from, to);
    };
  }
};

TEST(ImportApply, Outcomes) {
  struct Case {
    const char* what;
    std::function<void(Apply&)> arrange;
    std::optional<ImportCode> refused;  // none: applied
    std::function<void(Apply&)> check;
  };
  // One entry from the swap list, the id and Local Storage: together they show that neither the
  // swap nor the later storage step left a change behind.
  auto untouched = [](Apply& a) {
    EXPECT_EQ(read_file(a.here / "profile.db"), "current db");
    EXPECT_EQ(read_file(a.here / "profile_id"), "p-new");
    EXPECT_EQ(read_file(a.here / kLocalStorage / "cur.log"), "current local");
  };
  // For refusals that can be tried again at a later start. The backup folder must be gone too,
  // whether it was not yet made or was emptied by undo and then removed.
  auto kept_pending = [untouched](Apply& a) {
    untouched(a);
    EXPECT_EQ(read_file(a.staged / "profile.db"), "old db");
    EXPECT_FALSE(fs::exists(a.backup()));
  };
  // For imports that must not be tried again: the whole folder is renamed, which frees the
  // import-pending name.
  auto aside = [untouched](Apply& a) {
    untouched(a);
    EXPECT_FALSE(fs::exists(a.pending));
    EXPECT_TRUE(fs::is_directory(a.here / ("import-pending.invalid-" + std::to_string(kNow))));
  };
  const Case cases[] = {
      {"applied: the old profile in place, the replaced one in the backup", [](Apply&) {}, std::nullopt,
       [](Apply& a) {
         EXPECT_EQ(read_file(a.here / "profile.db"), "old db");
         EXPECT_EQ(read_file(a.here / "profile_id"), "p-old");
         EXPECT_EQ(read_file(a.here / "profiles" / "p-x" / "profile_id"), "p-x");
         EXPECT_EQ(read_file(a.here / kLocalStorage / "old.log"), "old local");
         EXPECT_EQ(read_file(a.backup() / "profile.db"), "current db");
         EXPECT_EQ(read_file(a.backup() / "media" / "cur.bin"), "current media");
         // The nested path is flattened by join_parts into a single folder name.
         EXPECT_EQ(read_file(a.backup() / "webview2-EBWebView-Default-Local Storage" / "cur.log"), "current local");
         // The emptied staging folder ends up inside the backup with its marker, so a second start
         // finds nothing to apply.
         EXPECT_TRUE(fs::exists(a.backup() / "staged" / "READY"));
         EXPECT_FALSE(fs::exists(a.pending));
         // media had no staged counterpart, so it leaves its place without being replaced.
         EXPECT_FALSE(fs::exists(a.here / "media"));
         EXPECT_EQ(read_file(a.here / "logs" / "brindle.log"), "kept in place");
       }},
      {"no shell.json staged: the current one stays and is not backed up", [](Apply&) {}, std::nullopt,
       [](Apply& a) {
         // shell.json is the one name that stays when nothing is staged for it; compare
         // profile.db-shm below, which leaves.
         EXPECT_EQ(read_file(a.here / "shell.json"), "current shell");
         EXPECT_FALSE(fs::exists(a.backup() / "shell.json"));
       }},
      {"a staged shell.json replaces the current one",
       [](Apply& a) { put_file(a.staged / "shell.json", "old shell"); }, std::nullopt,
       [](Apply& a) {
         EXPECT_EQ(read_file(a.here / "shell.json"), "old shell");
         EXPECT_EQ(read_file(a.backup() / "shell.json"), "current shell");
       }},
      {"no -shm staged: the current one still goes to the backup", [](Apply&) {}, std::nullopt,
       [](Apply& a) {
         EXPECT_FALSE(fs::exists(a.here / "profile.db-shm"));
         EXPECT_EQ(read_file(a.backup() / "profile.db-shm"), "current shm");
       }},
      {"a backup of the same second: the new one ends in -2",
       [](Apply& a) { put_file(a.backup() / "profile.db", "earlier backup"); }, std::nullopt,
       [](Apply& a) {
         EXPECT_EQ(read_file(a.backup() / "profile.db"), "earlier backup");
         EXPECT_EQ(read_file(fs::path(a.backup().string() + "-2") / "profile.db"), "current db");
       }},
      {"every backup name taken: the plain one again, and no earlier backup is overwritten",
       [](Apply& a) {
         // Takes the plain name and then -2 to -999, 999 folders in all, so backup_folder_name
         // falls back to the plain one. profile_id still moves there, then profile.db meets the
         // earlier backup's file, the rename is refused and the swap is undone.
         put_file(a.backup() / "profile.db", "earlier backup");
         for (int n = 2; n <= 999; ++n) fs::create_directories(a.backup().string() + "-" + std::to_string(n));
       },
       ImportCode::copy_failed,
       [untouched](Apply& a) {
         // kept_pending does not fit here, because it expects no backup folder and the earlier one
         // has to survive.
         untouched(a);
         EXPECT_EQ(read_file(a.staged / "profile.db"), "old db");
         EXPECT_EQ(read_file(a.backup() / "profile.db"), "earlier backup");
       }},
      {"a failure moving profiles in undoes every move",
       [](Apply& a) { a.fail_renames_of("profiles"); }, ImportCode::copy_failed,
       [kept_pending](Apply& a) {
         // By the time profiles fails, seven moves are recorded: two each for profile_id and
         // profile.db, and one each for profile.db-shm, guild-hosts.json and media. The checks
         // look at both directions, entries that returned from the backup and entries that went
         // back to staging.
         kept_pending(a);
         EXPECT_EQ(read_file(a.here / "profile.db-shm"), "current shm");
         EXPECT_EQ(read_file(a.here / "media" / "cur.bin"), "current media");
         EXPECT_EQ(read_file(a.staged / "guild-hosts.json"), "[]");
         EXPECT_FALSE(fs::exists(a.here / "guild-hosts.json"));
       }},
      {"Local Storage that cannot be moved: warned, applied without it",
       [](Apply& a) { a.fail_renames_of("Local Storage"); }, std::nullopt,
       [](Apply& a) {
         // The swap is already complete when Local Storage fails, so the import counts as applied
         // and the current storage keeps its place.
         EXPECT_EQ(read_file(a.here / "profile.db"), "old db");
         EXPECT_EQ(read_file(a.here / kLocalStorage / "cur.log"), "current local");
       }},
      {"a READY whose id has an upper-case letter is put aside",
       [](Apply& a) { put_file(a.pending / "READY", R"({"profile_id":"p-Old","files":1,"bytes":1,"staged_at":null})"); },
       ImportCode::damaged, aside},
      {"a READY whose id has an underscore is put aside",
       [](Apply& a) { put_file(a.pending / "READY", R"({"profile_id":"p_old","files":1,"bytes":1,"staged_at":null})"); },
       ImportCode::damaged, aside},
      {"no READY", [](Apply& a) { fs::remove(a.pending / "READY"); }, ImportCode::damaged, aside},
      {"a READY that is not JSON", [](Apply& a) { put_file(a.pending / "READY", "p-old"); }, ImportCode::damaged, aside},
      {"no data folder", [](Apply& a) { fs::remove_all(a.staged); }, ImportCode::damaged, aside},
      {"import-pending is a file",
       [](Apply& a) {
         // Refused before the step that puts an import aside, so the file is still there under its
         // own name afterwards.
         fs::remove_all(a.pending);
         put_file(a.pending, "x");
       },
       ImportCode::damaged,
       [untouched](Apply& a) {
         untouched(a);
         EXPECT_TRUE(fs::is_regular_file(a.pending));
       }},
      {"the profile in place was bound since the import was staged",
       [](Apply& a) { a.store.put(keystore_name("p-new", "binding"), std::string("bound")); }, ImportCode::not_fresh,
       [aside](Apply& a) {
         // The refusal comes before any key is deleted, so the bound profile keeps its
         // credentials.
         aside(a);
         EXPECT_TRUE(a.store.contains(keystore_name("p-new", "storage-key")));
       }},
      {"the credential store fails on the binding: nothing moves, the import stays",
       [](Apply& a) { a.store.fail(MemoryStore::Op::Get, MemoryStore::backend_error("binding")); }, ImportCode::keystore,
       kept_pending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case, because a run moves files and may delete keys.
    Apply a;
    c.arrange(a);
    auto r = a.run();
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(as_str(r.error().code), as_str(*c.refused)) << to_string(r.error());
    } else {
      // Two levels: the outer value says that nothing was refused, the inner one that an import
      // was found and applied.
      ASSERT_TRUE(r) << to_string(r.error());
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->profile_id, "p-old");
    }
    c.check(a);
  }
}

// Checks the count, the backup path and the key deletion. moved_in goes from 4 to 5 only when
// Local Storage moves, while the keys of p-new are deleted in both cases, since a storage failure
// does not stop the import.
TEST(ImportApply, MovedInCountsAndKeys) {
  struct Case {
    const char* what;
    bool local_storage_moves;
    bool bound_old;
    std::uint64_t moved_in;
  };
  // profile_id, profile.db, guild-hosts.json, profiles (+ Local Storage).
  const Case cases[] = {{"with Local Storage", true, false, 5}, {"without Local Storage", false, false, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Apply a;
    if (!c.local_storage_moves) a.fail_renames_of("Local Storage");
    auto r = a.run();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->moved_in, c.moved_in);
    EXPECT_EQ((*r)->backup, a.backup());
    // The replaced profile was fresh: its keys go.
    EXPECT_EQ(a.store.names(), std::vector<std::string>{});
  }
}

TEST(ImportApply, WaitsForTheOldProcessLock) {
  struct Case {
    const char* what;
    bool freed_during_wait;
  };
  const Case cases[] = {{"held past the wait: old_running, kept", false}, {"freed during the wait: applied", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Apply a;
    // There is no active-profile.txt, so the data folder itself is the active profile and its lock
    // file is the one probed.
    auto holder = std::make_unique<platform::testing::ForeignLockHolder>(a.here / "profile.lock");
    std::thread release;
    if (c.freed_during_wait)
      release = std::thread([&] {
        // Long enough for the first probes to find the lock held, and far below the 10 seconds
        // allowed, so a slow machine does not turn the case into a timeout.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        holder->kill();
      });
    auto r = a.run(c.freed_during_wait ? std::chrono::milliseconds(10'000) : kShortWait);
    // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
    // is still joinable ends the program.
    if (release.joinable()) release.join();
    if (c.freed_during_wait) {
      ASSERT_TRUE(r && *r);
      EXPECT_EQ(read_file(a.here / "profile.db"), "old db");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, ImportCode::old_running);
      // A timeout leaves the staged copy where it was for a later start.
      EXPECT_EQ(read_file(a.staged / "profile.db"), "old db");
    }
  }
}

// Follows apply_pending from outside. Refusals and a missing store come back as an empty result,
// so the log record is what tells them apart from a start without an import.
TEST(ImportApply, PendingAndLogs) {
  struct Case {
    const char* what;
    bool staged;
    bool store_opens;
    bool opened;
    std::optional<std::string> message;
    std::string level_field;  // the field the record carries
  };
  const Case cases[] = {
      {"nothing staged: the store is not opened, nothing logged", false, true, false, std::nullopt, ""},
      {"the store does not open: warned, kept", true, false, true, "import: keystore not available, nothing applied",
       "error"},
      {"applied", true, true, true, "import applied: the old profile is in place", "moved_in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Apply a;
    if (!c.staged) fs::remove_all(a.pending);
    auto logs = base::log::Capture::install();
    bool opened = false;
    // Separate from the fixture's store and empty, so no binding is found and the applied case
    // goes through.
    auto store = std::make_shared<MemoryStore>();
    auto r = apply_pending(
        a.here,
        [&]() -> std::expected<std::shared_ptr<keystore::SecretStore>, keystore::KeystoreError> {
          opened = true;
          if (!c.store_opens) return std::unexpected(keystore::KeystoreError::backend_unavailable("vault", "gone"));
          return store;
        },
        kShortWait, a.hooks);
    EXPECT_EQ(opened, c.opened);
    // Only the applied case carries moved_in, so a result is expected there and nowhere else.
    EXPECT_EQ(r.has_value(), c.message && c.level_field == "moved_in");
    auto records = logs->records();
    if (!c.message) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    // Exactly one record: an extra warning, for instance about Local Storage, would fail the case
    // as well.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, *c.message);
    EXPECT_TRUE(records[0].has(c.level_field));
  }
}

}  // namespace
}  // namespace core::profile::import
