/*
 * Checks the erasure of a profile: file deletion with its retries, the sweep of credential
 * entries, the full erase and the choice between older copy and copy in use. The deletion tests
 * work on real files in a temporary folder but pass hooks from FakeFiles, which script failures by
 * file name and record attempts and pauses, so a three-second window passes without waiting. The
 * older-copy tests open real stores in two folders that share one credential store, so opening one
 * copy changes what the other is compared with. Coroutines are run to their end by `run_sync`,
 * except where a test has to look at an erasure halfway.
 */
#include "core/profile/erase.hpp"

#include "base/log.hpp"
#include "core/media/cache.hpp"
#include "core/profile/folders.hpp"
#include "core/profile/erase_test_util.hpp"
#include "core/profile/test_util.hpp"
#include "platform/atomic_file.hpp"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <vector>

namespace core::profile::brindle_case_core_profile_erase_test {
namespace {

using namespace std::chrono_literals;
using testing::run_sync;
using testing::TempDir;
namespace fs = std::filesystem;

using testing::FakeFiles;
using testing::FileStore;

// An error that delete_one treats as "in use", so it leads to pauses and further attempts rather
// than an immediate failure.
std::error_code busy() { return {EBUSY, std::generic_category()}; }

// Gives each test a fresh profile folder and a credential store beside it, not inside it, so that
// listings of the folder show profile files alone.
class EraseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = tmp.path() / "profile";
    fs::create_directories(folder);
    ks = std::make_shared<FileStore>(tmp.path());
  }

  // A failed open is recorded without ending the test and comes back as null, so a test that goes
  // on to use the store should assert it first.
  std::shared_ptr<ProfileStore> open() {
    auto s = run_sync(open_store(folder, ks));
    EXPECT_TRUE(s.has_value()) << (s ? "" : to_string(s.error()));
    return s ? *s : nullptr;
  }

  // The contents are no database; this suits tests that delete files without opening a store.
  void touch_all() {
    for (auto name : kProfileFiles) testing::write_file(folder / name, "x");
  }
  // Lists the top level by name, folders included, so a subfolder that stays shows up in the
  // comparison too.
  std::set<std::string> files_left() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }

  // Declared first and so destroyed last, after the credential store that keeps its data below it.
  TempDir tmp;
  fs::path folder;
  std::shared_ptr<FileStore> ks;
};

// The remover is called for all six names whether or not they exist, since a missing file counts
// as deleted; hence the same attempts are expected in all three cases.
TEST_F(EraseTest, DeletesTheSixFilesInOrderAndNothingElse) {
  struct Case {
    const char* what;
    std::vector<std::string_view> present;
  };
  const Case cases[] = {
      {"all six", {kProfileFiles.begin(), kProfileFiles.end()}},
      {"no companions, no hosts files", {"profile.db", "profile_id"}},
      {"none", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one folder, so what an earlier case left is cleared before this one's files
    // are written.
    for (auto name : kProfileFiles) fs::remove(folder / name);
    for (auto name : c.present) testing::write_file(folder / name, "x");
    // Neither name is in kProfileFiles nor has the form of an atomic writer's temporary file, so
    // both must outlast the erasure.
    testing::write_file(folder / "profile.lock", "");
    testing::write_file(folder / "notes.txt", "mine");
    FakeFiles fake;
    auto r = run_sync(delete_profile_files(folder, fake.hooks()));
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    EXPECT_EQ(fake.attempts, std::vector<std::string>(kProfileFiles.begin(), kProfileFiles.end()));
    EXPECT_TRUE(fake.pauses.empty());
    EXPECT_EQ(files_left(), (std::set<std::string>{"notes.txt", "profile.lock"}));
  }
}

// A kill at the atomic writer's rename leaves "<name>.tmp-<16 hex>"; a
// guild-hosts.json one holds host origins and pins.
TEST_F(EraseTest, DeletesTheAtomicWritersLeftovers) {
  touch_all();
  const std::string hex = "0123456789abcdef";
  // The last name belongs to no profile file: the match is on the form of the temporary name, not
  // on which file was being written.
  const std::vector<std::string> leftovers = {
      platform::atomic_temp_prefix("guild-hosts.json") + hex,
      platform::atomic_temp_prefix("guild-hosts.json") + "fedcba9876543210",
      platform::atomic_temp_prefix("profile_id") + hex,
      platform::atomic_temp_prefix("some-other-file") + hex,
  };
  for (const auto& name : leftovers) testing::write_file(folder / name, R"({"hosts":["https://h"]})");
  // A link named like one goes, not its target.
  testing::write_file(tmp.path() / "elsewhere", "keep");
  // The scan uses symlink_status, which sees the link itself, so the link is listed and unlinked
  // while its target stays.
  fs::create_symlink(tmp.path() / "elsewhere", folder / (platform::atomic_temp_prefix("linked") + hex));
  const std::set<std::string> not_leftovers = {
      "notes.txt",
      "notes.txt.tmp-0123",                            // not the writer's length
      "notes.txt.tmp-0123456789ABCDEF",                // not the writer's digits
      "notes.txt.tmp-0123456789abcdefa",               // one too many
      ".tmp-0123456789abcdef",                         // no name before it
      "notes.txt.tmp-0123456789abcdef.txt",            // not at the end
  };
  for (const auto& name : not_leftovers) testing::write_file(folder / name, "mine");
  // Has a matching name but is a directory, and the scan takes only regular files and links. Were
  // it listed, the remover would fail on it and stop the erasure.
  fs::create_directory(folder / (platform::atomic_temp_prefix("a-folder") + hex));

  FakeFiles fake;
  auto r = run_sync(delete_profile_files(folder, fake.hooks()));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  // The six first, in their order, then the leftovers.
  ASSERT_EQ(fake.attempts.size(), kProfileFiles.size() + leftovers.size() + 1);
  // Compares just the first six attempts; the count above accounts for the four leftovers and the
  // link.
  EXPECT_TRUE(std::equal(kProfileFiles.begin(), kProfileFiles.end(), fake.attempts.begin()));
  auto expected = not_leftovers;
  expected.insert(platform::atomic_temp_prefix("a-folder") + hex);
  EXPECT_EQ(files_left(), expected);
  EXPECT_EQ(testing::read_file(tmp.path() / "elsewhere"), "keep");
}

// None of the six files exists here, so they pass as already gone and the leftover is the first
// real failure. It is reported under its own name, just as a profile file would be.
TEST_F(EraseTest, ALeftoverThatWillNotGoFailsTheErasure) {
  const std::string name = platform::atomic_temp_prefix("guild-hosts.json") + "0123456789abcdef";
  testing::write_file(folder / name, "{}");
  FakeFiles fake;
  // A count of -1 keeps the file failing on each attempt; a positive count is the number of
  // failures before it goes.
  fake.failing[name] = {-1, {EROFS, std::generic_category()}};
  auto r = run_sync(delete_profile_files(folder, fake.hooks()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail, "cannot delete " + name + ": Read-only file system (os error 30)");
}

TEST_F(EraseTest, AFileInUseIsTriedForThreeSecondsThenFails) {
  touch_all();
  FakeFiles fake;
  fake.failing["profile.db"] = {-1, busy()};
  auto r = run_sync(delete_profile_files(folder, fake.hooks()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, CoreErrorCode::Internal);
  EXPECT_EQ(r.error().detail, "cannot delete profile.db: Device or resource busy (os error 16)");
  // Attempts at 0, 10, 30, 70, 150, 310, 560, then every 250 ms; the one at
  // 2,810 ms is still inside the window, so the seventeenth at 3,060 ms is the last.
  EXPECT_EQ(fake.attempts, std::vector<std::string>(17, "profile.db"));
  std::vector<std::chrono::milliseconds> expected{10ms, 20ms, 40ms, 80ms, 160ms, 250ms};
  // Doubling 160 ms would give 320, which the cap cuts to 250. The first six pauses are listed and
  // the other ten filled in, making sixteen pauses between seventeen attempts.
  expected.resize(16, 250ms);
  EXPECT_EQ(fake.pauses, expected);
  // The fake clock moves by the pauses: 10 + 20 + 40 + 80 + 160 = 310, and eleven of 250 make
  // 2,750, together 3,060 ms. The end lies past the 3,000 ms window because the deadline is
  // checked after an attempt, not before a pause.
  EXPECT_EQ(fake.now.time_since_epoch(), 3060ms);
  EXPECT_EQ(files_left().size(), 6u);  // nothing after it was tried
}

TEST_F(EraseTest, AFileReleasedWithinTheWindowIsDeleted) {
  touch_all();
  FakeFiles fake;
  // EACCES counts as in use like EBUSY. Three failures cost pauses of 10, 20 and 40 ms, and the
  // fourth attempt, at 70 ms, succeeds.
  fake.failing["profile.db-wal"] = {3, {EACCES, std::generic_category()}};
  auto r = run_sync(delete_profile_files(folder, fake.hooks()));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(fake.pauses, (std::vector<std::chrono::milliseconds>{10ms, 20ms, 40ms}));
  EXPECT_TRUE(files_left().empty());
}

// A read-only file system is not an "in use" error, so there is no pause. Files deleted before the
// failure are not brought back: a failed erasure leaves the folder partly emptied.
TEST_F(EraseTest, AnotherFailureStopsAtOnceAndLeavesTheRest) {
  touch_all();
  FakeFiles fake;
  fake.failing["profile.db-shm"] = {-1, {EROFS, std::generic_category()}};
  auto r = run_sync(delete_profile_files(folder, fake.hooks()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail, "cannot delete profile.db-shm: Read-only file system (os error 30)");
  EXPECT_EQ(fake.attempts, (std::vector<std::string>{"profile.db", "profile.db-wal", "profile.db-shm"}));
  EXPECT_TRUE(fake.pauses.empty());
  EXPECT_EQ(files_left(),
            (std::set<std::string>{"profile.db-shm", "profile_id", "guild-hosts.json", "guild-hosts.json.tmp"}));
}

// Runs the real hooks, so unlink itself must remove the link and refuse the folder. The two
// companion files are absent, and ENOENT lets the run get as far as `profile_id`.
TEST_F(EraseTest, TheStandardRemoverDeletesLinksNotTheirTargetsAndRefusesFolders) {
  testing::write_file(tmp.path() / "elsewhere", "keep");
  fs::create_symlink(tmp.path() / "elsewhere", folder / "profile.db");
  fs::create_directory(folder / "profile_id");
  auto r = run_sync(delete_profile_files(folder, EraseHooks::standard()));
  ASSERT_FALSE(r.has_value());
  // Only the start is compared, because the error unlink gives for a directory differs between
  // systems.
  EXPECT_TRUE(r.error().detail->starts_with("cannot delete profile_id: ")) << *r.error().detail;
  // Asks about the entry itself; a check that followed the link would also say "gone" if the
  // target had been deleted and the link left.
  EXPECT_FALSE(fs::is_symlink(folder / "profile.db"));
  EXPECT_EQ(testing::read_file(tmp.path() / "elsewhere"), "keep");
}

TEST_F(EraseTest, SweepDeletesOnlyTheProfilesEntries) {
  // One id is the start of the other. The sweep's prefix ends in a slash, so `vellum/p-aaaa/` does
  // not match the entries of `p-aaaab`; without the slash the sweep would take another profile's
  // keys.
  const std::string id = "p-aaaa", other = "p-aaaab";
  for (auto e : {"storage-key", "generation", "session", "device-key", "guild/h.example", "guild/x"})
    ks->put(keystore_name(id, e), "v");
  ks->put(keystore_name(other, "storage-key"), "v");
  ks->refuse_remove.insert(keystore_name(id, "device-key"));
  auto r = run_sync(sweep_credentials(ks, id));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  // The refused entry is passed over and the ones after it still go.
  EXPECT_EQ(ks->entries(id), (std::set<std::string>{keystore_name(id, "device-key")}));
  EXPECT_EQ(ks->entries(other), (std::set<std::string>{keystore_name(other, "storage-key")}));

  // Removal is allowed again, so if the entry survives the second sweep it is because the failed
  // listing ended it before any deletion.
  ks->refuse_remove.clear();
  ks->fail_list = true;
  auto failed = run_sync(sweep_credentials(ks, id));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            CoreError::internal("credential store error on vellum/p-aaaa/: the vault cannot be read"));
  EXPECT_TRUE(ks->has(keystore_name(id, "device-key")));
}

// Holds the erasure at its second step with a borrowed connection to check the order: health is
// set first, then the pool closes, and files go only after that.
TEST_F(EraseTest, ErasureClosesTheDatabaseDeletesFilesAndEmptiesTheMediaCache) {
  auto store = open();
  ASSERT_TRUE(store);
  testing::write_file(folder / "guild-hosts.json", "[]");
  const fs::path media_root = tmp.path() / "media";
  fs::create_directories(media_root / "ab");
  testing::write_file(media_root / "ab" / "blob", "img");
  auto media = media::MediaCache::open(media_root);
  // A borrowed connection delays the close until it comes back.
  auto lease = run_sync(store->pool().acquire());
  ASSERT_TRUE(lease.has_value());
  // Shows that the database is really open, so the later deletion covers its companion files as
  // well.
  ASSERT_TRUE(fs::exists(folder / "profile.db-wal"));

  base::log::ScopedCapture cap;
  FakeFiles fake;
  auto hooks = fake.hooks();
  // Stays empty until the coroutine finishes, which tells "still waiting" apart from a finished
  // erasure that failed.
  std::optional<std::expected<ForgetOutcome, CoreError>> result;
  const ForgetOutcome outcome = ForgetOutcome::older_copy_files();
  // The coroutine reaches its captures through this lambda object, and they are references; the
  // lambda, the hooks and the result must all outlive the run below.
  auto run = [&]() -> asio::awaitable<void> { result = co_await erase_files(store, folder, media, outcome, hooks); };
  asio::co_spawn(testing::test_context(), run(), asio::detached);
  // An io_context that has run out of work stays stopped, and the run would return at once without
  // this.
  testing::test_context().restart();
  testing::test_context().run_for(50ms);
  EXPECT_FALSE(result.has_value());
  // Already marked while the close is still waiting, so other users of the store see it as
  // forgotten before any file disappears.
  EXPECT_EQ(store->health(), ProfileHealth::forgotten);
  EXPECT_TRUE(fs::exists(folder / "profile.db"));
  lease = std::unexpected(DbError::closed());  // gives the connection back
  testing::test_context().restart();
  testing::test_context().run();

  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << to_string(result->error());
  EXPECT_EQ(**result, ForgetOutcome::older_copy_files());
  EXPECT_EQ(files_left(), (std::set<std::string>{"updates"}));  // the schema marker's folder stays
  EXPECT_FALSE(fs::exists(media_root));
  EXPECT_EQ(store->pool().size(), 0u);
  EXPECT_FALSE(run_sync(store->pool().acquire()).has_value());
  // A forgotten store is refused with the same code as a damaged one.
  EXPECT_EQ(store->check_usable().error().code, CoreErrorCode::ProfileDamaged);
  auto recs = cap->with_message("profile forgotten");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "vellum_core::profile");
  EXPECT_EQ(recs[0].field("outcome"), "OlderCopyFiles");
  // The credential store was not touched.
  EXPECT_TRUE(ks->has(keystore_name(store->id(), "storage-key")));
}

// The steps after the deletion depend on its success: the media cache is cleared and the record
// written only once the files are gone. The forgotten mark was set earlier and is not taken back,
// and `profile.db`, which comes before `profile_id` in the order, is already lost.
TEST_F(EraseTest, AFileThatStaysLeavesTheMediaCacheAndWritesNoRecord) {
  auto store = open();
  ASSERT_TRUE(store);
  const fs::path media_root = tmp.path() / "media";
  fs::create_directories(media_root);
  FakeFiles fake;
  fake.failing["profile_id"] = {-1, {EPERM, std::generic_category()}};
  base::log::ScopedCapture cap;
  auto r = run_sync(erase_files(store, folder, media::MediaCache::open(media_root), ForgetOutcome::profile(true),
                                fake.hooks()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail, "cannot delete profile_id: Operation not permitted (os error 1)");
  EXPECT_EQ(store->health(), ProfileHealth::forgotten);
  EXPECT_FALSE(fs::exists(folder / "profile.db"));
  EXPECT_TRUE(fs::exists(folder / "profile_id"));
  EXPECT_TRUE(fs::exists(media_root));
  EXPECT_TRUE(cap->with_message("profile forgotten").empty());
}

TEST(ForgetOutcomeTest, TextAndReply) {
  EXPECT_EQ(to_string(ForgetOutcome::profile(true)), "Profile { revoked: true }");
  EXPECT_EQ(to_string(ForgetOutcome::profile(false)), "Profile { revoked: false }");
  EXPECT_EQ(to_string(ForgetOutcome::older_copy_files()), "OlderCopyFiles");
  EXPECT_TRUE(ForgetOutcome::profile(true).reply());
  EXPECT_FALSE(ForgetOutcome::profile(false).reply());
  EXPECT_FALSE(ForgetOutcome::older_copy_files().reply());
}

// The older-copy decision over real profiles: a second folder holding a
// copy of the first, opened in turn.
class OlderCopyTest : public EraseTest {
 protected:
  // The base set-up comes first because the path is built from its temporary folder. The copy
  // itself is made by copy_folder.
  void SetUp() override {
    EraseTest::SetUp();
    copy = tmp.path() / "copy";
  }
  // Copies the closed profile folder to `copy`.
  void copy_folder() {
    // A recursive copy without an overwrite option fails on files that already exist, so an
    // earlier copy is removed first.
    fs::remove_all(copy);
    fs::copy(folder, copy, fs::copy_options::recursive);
  }
  // Uses the same credential store as the first folder, so both copies read and move the same
  // entries.
  std::shared_ptr<ProfileStore> open_at(const fs::path& dir) {
    auto s = run_sync(open_store(dir, ks));
    EXPECT_TRUE(s.has_value()) << (s ? "" : to_string(s.error()));
    return s ? *s : nullptr;
  }
  // A failed decision is recorded as a test failure and then reads as false.
  bool older(const std::shared_ptr<ProfileStore>& s, const fs::path& dir) {
    auto r = run_sync(is_older_copy(ks, s, dir));
    EXPECT_TRUE(r.has_value()) << (r ? "" : to_string(r.error()));
    return r.value_or(false);
  }
  // Makes the database's binding disagree with the credential store's.
  // A binding entry beside a row that does not open: two halves that disagree.
  void damage_binding(const std::string& id) {
    ks->put(keystore_name(id, "binding"),
            R"({"instance_id":"i","account_id":"a","handle":"dave@h.example","origin":"https://h.example"})");
    // Damages both folders, so it must come after copy_folder.
    for (const auto& dir : {folder, copy})
      testing::sqlite3(dir / "profile.db", "INSERT OR REPLACE INTO meta(key, value) VALUES ('binding', X'00112233');");
  }

  fs::path copy;
};

TEST_F(OlderCopyTest, HealthyStoresAskTheGeneration) {
  std::string id;
  {
    auto s = open();
    id = s->id();
    // Closed before copying, so that the copy is taken from a database at rest.
    run_sync(s->pool().close());
  }
  copy_folder();
  auto current = open();  // generation 2
  EXPECT_FALSE(older(current, folder));
  auto stale = open_at(copy);  // still at 1: opens as an older copy
  EXPECT_EQ(stale->health(), ProfileHealth::older_copy);
  EXPECT_TRUE(older(stale, copy));
  // Another copy moving the generation after this one opened.
  ks->put(keystore_name(id, "generation"), R"({"gen":9})");
  // The entry says 9 while this store opened at 2. The decision reads the entry anew and does not
  // rely on the health found at opening.
  EXPECT_TRUE(older(current, folder));
  // An entry that is gone or unreadable proves nothing.
  ks->put(keystore_name(id, "generation"), "not json");
  EXPECT_FALSE(older(current, folder));
  // A forgotten store is not `damaged`, so it still goes through read_generation, which answers
  // false even though the entry differs.
  current->set_health(ProfileHealth::forgotten);
  ks->put(keystore_name(id, "generation"), R"({"gen":9})");
  EXPECT_FALSE(older(current, folder));
}

// Both copies are damaged alike, so health cannot tell them apart. The generation settled at
// opening can: the stale copy's differs from the entry, the current one's matches it.
TEST_F(OlderCopyTest, ADamagedStaleCopyIsAnOlderCopy) {
  std::string id;
  {
    auto s = open();
    id = s->id();
    run_sync(s->pool().close());
  }
  copy_folder();
  { auto current = open(); }  // moves the generation on
  damage_binding(id);
  auto stale = open_at(copy);
  ASSERT_EQ(stale->health(), ProfileHealth::damaged);
  EXPECT_NE(stale->generation(), 0u);
  EXPECT_TRUE(older(stale, copy));
  // The current copy, damaged the same way, is no older copy.
  auto current = open();
  ASSERT_EQ(current->health(), ProfileHealth::damaged);
  EXPECT_FALSE(older(current, folder));
}

// Without a settled generation is_older_copy falls through to the `folder` entry. Were generations
// compared here, the stale copy would count as older in all the cases below.
TEST_F(OlderCopyTest, WithoutAGenerationTheFolderEntryDecides) {
  std::string id;
  {
    auto s = open();
    id = s->id();
    run_sync(s->pool().close());
  }
  copy_folder();
  { auto current = open(); }  // records `folder` as where the profile lives
  // The copy has lost its database id: it opens damaged, without a key.
  testing::sqlite3(copy / "profile.db", "DELETE FROM meta WHERE key = 'profile_id';");
  auto stale = open_at(copy);
  ASSERT_EQ(stale->health(), ProfileHealth::damaged);
  ASSERT_FALSE(stale->has_storage_key());
  // Entry names are built from the store's id, so the folder entry can be found only if the id is
  // still known.
  ASSERT_EQ(stale->id(), id);
  EXPECT_TRUE(older(stale, copy));

  struct Case {
    const char* what;
    std::optional<std::string> entry;
    bool older;
  };
  const fs::path gone = tmp.path() / "moved-away";
  // Only an existing folder that is not this one makes the copy older. The path ending in "."
  // differs as text but is the same directory, so the equivalence check settles it; the missing
  // folder fails the directory check before that.
  const Case cases[] = {
      {"names this folder", folder_entry_text(copy), false},
      {"names this folder another way", (copy / "." ).string(), false},
      {"names a folder that no longer exists", gone.string(), false},
      {"absent", std::nullopt, false},
      {"names the other copy", folder_entry_text(folder), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.entry) {
      ks->put(keystore_name(id, "folder"), *c.entry);
    } else {
      // The entry of the case before is still stored, so absence has to be made by removing it.
      ASSERT_TRUE(ks->remove(keystore_name(id, "folder")));
    }
    EXPECT_EQ(older(stale, copy), c.older);
  }
}

TEST_F(OlderCopyTest, AnUnreadableCredentialStoreFails) {
  auto s = open();
  ASSERT_TRUE(s);
  const fs::path vault = tmp.path() / "vault";
  // The fake store keeps its entries in this folder; a plain file in its place makes reads fail
  // instead of finding nothing.
  fs::remove_all(vault);
  testing::write_file(vault, "not a folder");
  auto r = run_sync(is_older_copy(ks, s, folder));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, CoreErrorCode::Internal);
  // The same failure on the damaged road, which reads the entries itself. Both must give an error,
  // since a false would claim the credential entries for this folder without having read them.
  s->set_health(ProfileHealth::damaged);
  EXPECT_FALSE(run_sync(is_older_copy(ks, s, folder)).has_value());
}

}  // namespace
}  // namespace core::profile
