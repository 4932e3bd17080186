/*
 * Drives the import against a made-up old installation with an in-memory credential store, then
 * looks at both the outcome and the files left on disk. The first test runs the whole import over
 * a table of spoiled or odd profiles. The second performs the plan and the copy itself, so that it
 * can change the staged copy before calling `verify_staged`. Each case builds its own `World`, so
 * no damage carries over to the next.
 */
#include "core/profile/import/files.hpp"
#include "core/profile/import/test_fixture.hpp"
#include "core/profile/import/verify.hpp"
#include "platform/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace core::profile::import::brindle_case_core_profile_import_verify_test {
namespace {

using keystore::testing::MemoryStore;
using platform::testing::TempDir;
using testing::OldInstall;
using testing::ProfileSpec;
using testing::put_file;
using testing::read_file;
using core::profile::testing::run_sync;

// One old installation and one new data folder under a single scratch folder. The member order
// matters: `here` is built from `tmp`, and `old` is filled in the constructor once the store
// exists.
struct World {
  TempDir tmp;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  fs::path here = tmp / "new" / "data";
  OldInstall old;
  explicit World(const ProfileSpec& spec = {}) {
    // The running profile has an id of its own, so a result of "p-old" can only come from the
    // imported folder.
    put_file(here / "profile_id", "p-new");
    old = OldInstall::make(tmp / "old", *store, spec);
  }
  // Waits for the coroutine to finish, so the caller can inspect the disk straight away.
  std::expected<Staged, ImportOutcome> import() {
    return run_sync(import_old_folder(store, here, old.root));
  }
  // Takes raw text rather than a record, which lets a case store something that is not JSON.
  void record(const std::string& json) { store->put(keystore_name(old.id, "generation"), json); }
};

TEST(ImportVerify, StagedCopyChecks) {
  if (!testing::have_peers()) GTEST_SKIP() << "sqlite3 or python3-nacl missing";
  struct Case {
    const char* what;
    ProfileSpec spec;
    std::function<void(World&)> arrange;
    // The code decides which branch of the loop a case takes; an empty `text` below means that
    // only the code is compared.
    std::optional<ImportCode> refused;  // none: staged
    std::string text{};
  };
  ProfileSpec trailing;
  trailing.meta_id = "p-old ";
  ProfileSpec no_gen_row;
  no_gen_row.with_generation_row = false;
  auto nothing = [](World&) {};
  // The databases here stand at generation 3. A record of gen 2 with pending 3 therefore passes or
  // fails on its nonce alone, and a record of gen 4 is ahead of the copy.
  const Case cases[] = {
      {"a sound old profile", {}, nothing, std::nullopt},
      {"a pending move whose generation and nonce match the database's", {},
       [](World& w) { w.record(R"({"gen":2,"pending":3,"nonce":"00112233445566778899aabbccddeeff"})"); }, std::nullopt},
      {"the same pending move with another nonce", {},
       [](World& w) { w.record(R"({"gen":2,"pending":3,"nonce":"ffeeddccbbaa99887766554433221100"})"); },
       ImportCode::older_copy},
      {"the same pending move without a nonce", {}, [](World& w) { w.record(R"({"gen":2,"pending":3})"); },
       ImportCode::older_copy},
      {"a credential store a generation ahead", {}, [](World& w) { w.record(R"({"gen":4})"); }, ImportCode::older_copy},
      {"a generation record that is not JSON", {}, [](World& w) { w.record("gen=3"); }, ImportCode::other_pc},
      {"a storage key of 31 bytes", {},
       [](World& w) { w.store->put(keystore_name(w.old.id, "storage-key"), std::vector<std::uint8_t>(31, 1)); },
       ImportCode::other_pc},
      {"a storage key of 33 bytes", {},
       [](World& w) { w.store->put(keystore_name(w.old.id, "storage-key"), std::vector<std::uint8_t>(33, 1)); },
       ImportCode::other_pc},
      {"another 32-byte key", {},
       [](World& w) { w.store->put(keystore_name(w.old.id, "storage-key"), std::vector<std::uint8_t>(32, 9)); },
       ImportCode::damaged, "the keys do not open the database"},
      {"a profile_id row with a trailing space", trailing, nothing, ImportCode::damaged,
       "the database belongs to another profile"},
      {"no store generation row", no_gen_row, nothing, ImportCode::damaged, "no store generation"},
      {"a database without the meta table", {},
       [](World& w) { core::profile::testing::sqlite3(w.old.data / "profile.db", "DROP TABLE meta; VACUUM;"); },
       ImportCode::damaged, "the database has no profile table"},
      {"a page damaged with dd", {},
       [](World& w) {
         // With a block size of 4096 and a seek of 1, bytes 4096 to 8191 are overwritten. The file
         // header before them survives and `notrunc` keeps whatever follows. The bytes are random,
         // so the case names no text: the check may fail outright or report a problem, and both
         // are `damaged`.
         core::profile::testing::shell("dd if=/dev/urandom of=" + testing::quote((w.old.data / "profile.db").string()) +
                                       " bs=4096 seek=1 count=1 conv=notrunc status=none");
       },
       ImportCode::damaged},
      {"the generation record read fails", {},
       [](World& w) { w.store->fail(MemoryStore::Op::Get, MemoryStore::backend_error("x"), 1, keystore_name(w.old.id, "generation")); },
       ImportCode::keystore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w(c.spec);
    // Stands in for an earlier published import: a success must replace it and a refusal must
    // leave it as it was.
    put_file(w.here / "import-pending" / "READY", "earlier");
    c.arrange(w);
    auto r = w.import();
    // The working folder must be gone either way, renamed into place or removed.
    EXPECT_FALSE(fs::exists(w.here / "import-pending.partial"));
    if (!c.refused) {
      ASSERT_TRUE(r) << to_string(r.error());
      EXPECT_EQ(r->profile_id, "p-old");
      // The text "earlier" is not JSON, so decoding succeeds only if a new marker was written.
      auto ready = json::from_json<Ready>(read_file(w.here / "import-pending" / "READY"));
      ASSERT_TRUE(ready) << "an earlier import is replaced";
      EXPECT_EQ(ready->files, r->files);
      EXPECT_EQ(ready->bytes, r->bytes);
      EXPECT_EQ(read_file(w.here / "import-pending" / "data" / "guild-hosts.json"), "[]");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(as_str(r.error().code), as_str(*c.refused)) << to_string(r.error());
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text, c.text);
    }
    // The refusal came before publishing, so the earlier marker is still there word for word.
    EXPECT_EQ(read_file(w.here / "import-pending" / "READY"), "earlier");
  }
}

// What the page-side body cannot reach: the staged copy changed between the
// copy and its check.
TEST(ImportVerify, StagedCopyChangedAfterTheCopy) {
  if (!testing::have_peers()) GTEST_SKIP() << "sqlite3 or python3-nacl missing";
  struct Case {
    const char* what;
    std::function<void(const fs::path& staged_data)> change;
    std::string text;
  };
  const Case cases[] = {
      {"another profile id in the marker", [](const fs::path& d) { put_file(d / "profile_id", "p-other"); },
       "the marker changed"},
      {"no marker", [](const fs::path& d) { fs::remove(d / "profile_id"); }, "the marker changed"},
      {"a database that does not open",
       [](const fs::path& d) {
         // A directory under the database's name makes the open itself fail, before any query
         // could.
         fs::remove(d / "profile.db");
         fs::create_directory(d / "profile.db");
       },
       "the database does not open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    // The first two steps of `import_old_folder` are done by hand, which leaves a gap for the
    // change before the check.
    auto check = check_old_folder(w.old.root, w.here, *w.store);
    ASSERT_TRUE(check);
    auto staging = copy_folder(*check, w.here);
    ASSERT_TRUE(staging);
    c.change(*staging / "data");
    auto r = run_sync(verify_staged(w.store, *staging, "p-old"));
    ASSERT_FALSE(r);
    // The whole outcome is compared, so the code and the text must both match.
    EXPECT_EQ(r.error(), ImportOutcome::with_text(ImportCode::damaged, c.text));
  }
}

}  // namespace
}  // namespace core::profile::import
