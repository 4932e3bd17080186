/*
 * Runs the profile store against a database in a temporary folder and a credential store held in
 * memory. The fixture pairs one folder with one credential store, so a second open on the same
 * fixture stands for a restart, and its helpers plant or read state on either side without going
 * through the store under test. The usual path is to plant or break some state, open, then compare
 * health, generation, log records and what both sides hold afterwards. Stops between two writes
 * are played by refusing a chosen write of one credential entry and opening again. The last group
 * of tests builds stores directly, to check rules that need no open.
 */
#include "core/profile/store.hpp"

#include "base/log.hpp"
#include "core/profile/folders.hpp"
#include "core/profile/meta.hpp"
#include "core/profile/seal.hpp"
#include "core/profile/test_util.hpp"
#include "keystore/testing/memory_store.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <map>

namespace core::profile::brindle_case_core_profile_store_test {
namespace {

using keystore::testing::MemoryStore;
using testing::run_sync;
using testing::TempDir;
namespace fs = std::filesystem;

// The span only points into the caller's characters, so the string must outlive its use; a
// temporary lasts just long enough for the call it is passed to.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A credential store that lets a test stop the N-th write of one entry, the
// way a crash between two writes would.
class CrashingStore final : public keystore::SecretStore {
 public:
  std::string debug() const override { return inner.debug(); }
  keystore::BackendKind kind() const noexcept override { return inner.kind(); }
  // A refused write never reaches the inner store, so the entry keeps the value it had before, or
  // stays absent.
  std::expected<void, keystore::KeystoreError> set(std::string_view name, std::span<const std::uint8_t> s) override {
    auto it = fail_at.find(std::string(name));
    // The count rises only for names listed in fail_at, so writes made before a name is listed
    // don't count. The test is for equality: with 2, the first write passes, the second fails, and
    // the third and later ones pass again.
    if (it != fail_at.end() && ++sets[it->first] == it->second) return std::unexpected(MemoryStore::backend_error(name));
    return inner.set(name, s);
  }
  std::expected<std::optional<base::SecretBytes>, keystore::KeystoreError> get(std::string_view name) override {
    return inner.get(name);
  }
  std::expected<bool, keystore::KeystoreError> remove(std::string_view name) override { return inner.remove(name); }
  std::expected<std::vector<std::string>, keystore::KeystoreError> list(std::string_view prefix) override {
    return inner.list(prefix);
  }

  // Tests plant and read entries through this member, which keeps their own writes out of the
  // counting and the failures in set.
  MemoryStore inner;
  std::map<std::string, int> fail_at;  // entry name -> which write fails (1 = the next)
  // The counts last as long as this object, across several opens. A retry after a failed write 1
  // is therefore write 2 and succeeds while fail_at still holds the name.
  std::map<std::string, int> sets;
};

class StoreTest : public ::testing::Test {
 protected:
  // Builds a new store object over the same folder and entries each time. What an earlier store
  // held only in memory, such as its health, does not carry over.
  std::expected<std::shared_ptr<ProfileStore>, CoreError> open() { return run_sync(open_store(dir().path(), ks)); }

  // A failed open is recorded with its error text but does not end the test. The null returned
  // then is why callers assert on the pointer before they use it.
  std::shared_ptr<ProfileStore> open_ok() {
    auto s = open();
    EXPECT_TRUE(s.has_value()) << (s ? "" : to_string(s.error()));
    return s ? *s : nullptr;
  }

  std::string name(std::string_view id, std::string_view entry) { return keystore_name(id, entry); }

  // Tells an absent entry (none) from an empty one (an empty string).
  std::optional<std::string> entry(std::string_view id, std::string_view e) {
    auto v = ks->inner.peek(name(id, e));
    if (!v) return std::nullopt;
    return text_of(*v);
  }

  // Goes straight to the inner store, so it works even while a write of the same entry is set to
  // fail.
  void put(std::string_view id, std::string_view e, std::string_view value) { ks->inner.put(name(id, e), value); }

  // Direct access to the database, beside the store's own pool.
  Pool pool() {
    // Opened on first use and then kept, because some tests need rows in the database before the
    // store's first open. It stays tied to the folder of that moment, so whoever changes the
    // folder must reset it.
    if (!pool_) {
      auto p = run_sync(open_db(dir().path()));
      EXPECT_TRUE(p.has_value());
      pool_ = *p;
    }
    return *pool_;
  }
  // The outer dereference takes the query as successful; an empty result then means the row is
  // absent.
  std::optional<std::vector<std::uint8_t>> row(std::string key) { return *run_sync(meta_get(pool(), std::move(key))); }
  void set_row(std::string key, std::string_view value) {
    // An ASSERT leaves only this helper when it fails. The test is marked as failed but its body
    // goes on.
    ASSERT_TRUE(run_sync(meta_set(pool(), std::move(key), std::vector<std::uint8_t>(value.begin(), value.end()))));
  }
  void set_sealed_row(const base::SecretBytes& key, const std::string& k, std::string_view json_text) {
    // The store opens the value only under the same table and row names, so "meta" and the key
    // must match where the row is written. The fixed-size span takes exactly 32 bytes, so the key
    // passed in must hold at least that many.
    auto sealed = seal(std::span<const std::uint8_t, 32>(key.data(), 32), "meta", k, bytes_of(json_text));
    ASSERT_TRUE(run_sync(meta_set(pool(), k, std::move(sealed))));
  }
  // Deleting a row that is not there is no error in SQL, so tests can call this without knowing
  // whether an earlier case left one.
  void clear_row(const std::string& key) {
    testing::sqlite3(dir() / "profile.db", "DELETE FROM meta WHERE key = '" + key + "';");
  }
  // Gives none in three cases: no row, a row that does not open under this key, and plaintext that
  // is not a generation record. A test that needs to tell them apart has to look at the row
  // itself.
  std::optional<DbGen> db_gen(const base::SecretBytes& key) {
    auto r = row("store_generation");
    if (!r) return std::nullopt;
    auto plain = unseal(std::span<const std::uint8_t, 32>(key.data(), 32), "meta", "store_generation", *r);
    if (!plain) return std::nullopt;
    auto g = json::from_json<DbGen>(plain->view());
    return g ? std::optional<DbGen>(*g) : std::nullopt;
  }
  // An absent entry gives an empty key, which must not be handed to the sealing helpers: they read
  // 32 bytes.
  base::SecretBytes storage_key(std::string_view id) {
    auto v = ks->inner.peek(name(id, "storage-key"));
    return v ? base::SecretBytes(*v) : base::SecretBytes();
  }
  // The raw content without trimming, so a stray line end in the marker would show in a
  // comparison.
  std::string marker() { return testing::read_file(dir() / "profile_id"); }

  // A profile made by one open, with its id and key.
  std::string make_profile() {
    // The store is let go on return. Only the folder and the credential entries stay, as after a
    // program that ran once and ended.
    auto s = open_ok();
    return s ? s->id() : "";
  }

  TempDir& dir() { return *tmp_; }
  // Starts over with an empty folder and an empty credential store.
  void fresh() {
    // The pool goes first: if it stayed, pool() would keep returning the database of the old
    // folder while the new store opened another one.
    pool_.reset();
    tmp_ = std::make_unique<TempDir>();
    ks = std::make_shared<CrashingStore>();
  }

  // Held by pointer so that fresh() can swap it. It is declared before the pool, and members are
  // destroyed in reverse order, so the pool is dropped before the folder object.
  std::unique_ptr<TempDir> tmp_ = std::make_unique<TempDir>();
  std::shared_ptr<CrashingStore> ks = std::make_shared<CrashingStore>();
  std::optional<Pool> pool_;
};

// A creation leaves traces in three places: the marker file, the credential entries and the
// database rows. Later opens compare these with each other, so they must agree from the start.
TEST_F(StoreTest, NewFolderBecomesANewProfile) {
  base::log::ScopedCapture cap;
  auto s = open_ok();
  ASSERT_TRUE(s);
  const std::string id = s->id();
  // The fixed ids in the tests below have the same length: "p-" and 26 characters, 28 in all.
  EXPECT_EQ(id.size(), 28u);
  EXPECT_TRUE(is_valid_id(id));
  EXPECT_EQ(s->generation(), 1u);
  EXPECT_EQ(s->health(), ProfileHealth::ok);
  EXPECT_FALSE(s->binding().has_value());
  EXPECT_FALSE(s->is_replaced());

  EXPECT_EQ(marker(), id);  // no line end, no white space
  EXPECT_EQ(ks->inner.peek(name(id, "storage-key"))->size(), 32u);
  EXPECT_EQ(entry(id, "generation"), R"({"gen":1})");
  EXPECT_EQ(entry(id, "folder"), dir().path().string());
  EXPECT_EQ(text_of(*row("profile_id")), id);
  auto b = db_gen(storage_key(id));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->gen, 1u);
  // The nonce is written as 32 lower-case hex digits, which is 16 bytes.
  EXPECT_EQ(b->nonce.size(), 32u);
  EXPECT_EQ(b->nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Later tests count this message to tell a creation from the opening of an existing profile.
  EXPECT_EQ(cap->with_message("new profile created").size(), 1u);
}

TEST_F(StoreTest, EachOpenAdvancesTheGeneration) {
  const std::string id = make_profile();
  // Read before the second open, which overwrites the row with a new generation and nonce.
  auto first = db_gen(storage_key(id));
  auto s = open_ok();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id(), id);
  EXPECT_EQ(s->generation(), 2u);
  EXPECT_EQ(entry(id, "generation"), R"({"gen":2})");
  auto b = db_gen(storage_key(id));
  ASSERT_TRUE(b && first);
  EXPECT_EQ(b->gen, 2u);
  // A new nonce for each raise is what ties a pending record to one particular write of the row:
  // two copies can both reach generation 6, but not with the same nonce.
  EXPECT_NE(b->nonce, first->nonce);
  EXPECT_EQ(open_ok()->generation(), 3u);
}

TEST_F(StoreTest, ExistingKeyOfTheRightSizeIsKept) {
  // A creation that stopped after its key and marker runs again with them.
  const std::string id = "p-0123456789abcdefghjkmnpqrs";
  // With the marker written in advance the creation takes this id instead of making one, so the
  // key can be planted under a known name.
  testing::write_file(dir() / "profile_id", id);
  for (std::size_t len : {32u, 31u, 33u}) {
    std::string key(len, 'k');
    put(id, "storage-key", key);
    auto s = open_ok();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id(), id);
    EXPECT_EQ(s->health(), ProfileHealth::ok);
    auto now = ks->inner.peek(name(id, "storage-key"));
    EXPECT_EQ(now->size(), 32u);
    // A key of 31 or 33 bytes is replaced, not padded or cut. Filling up or shortening the planted
    // text would give 32 times 'k', which the second check rules out.
    if (len == 32) { EXPECT_EQ(text_of(*now), key); } else { EXPECT_NE(text_of(*now), std::string(32, 'k')); }
    // Start over for the next length.
    s.reset();
    pool_.reset();
    // The marker must be the only sign of a profile for the next length. With the id row left, a
    // 31-byte key would open as damaged, and with the generation entry left, a marker without its
    // row would too.
    clear_row("profile_id");
    clear_row("store_generation");
    ks->inner.remove(name(id, "generation"));
  }
}

// An empty optional means that this part is not planted at all, which differs from planting it
// empty. The planted parts come first, the expected outcome after them.
struct IdCase {
  const char* what;
  std::optional<std::string> marker;    // file content
  std::optional<std::string> row;       // meta profile_id
  std::optional<std::size_t> key_len;   // storage-key of the row's (or marker's) id
  bool generation_entry;                // a generation entry for the marker's id
  // Outcome:
  enum { created, damaged, opened } outcome;
  // Left empty when the id is made during the open and cannot be known beforehand; the id is then
  // not compared.
  std::optional<std::string> store_id;  // expected id (created with a new id: none)
  const char* log;                      // a warning expected, or nullptr
  bool marker_restored;
};

// The id row in the database outranks the marker file. With a row, a usable 32-byte key decides
// between opened and damaged, and a differing marker means damaged. Without a row, a valid marker
// alone leads to a creation under its id, but a generation entry beside it shows that a finished
// profile existed, so the missing data means damaged. A row that is not UTF-8 counts as no row.
TEST_F(StoreTest, IdentifiesTheProfile) {
  const std::string id = "p-0123456789abcdefghjkmnpqrs";
  const std::string other = "p-zzzz";
  const IdCase cases[] = {
      {"row without marker, key present", std::nullopt, id, 32, true, IdCase::opened, id, nullptr, true},
      {"row without marker, short key", std::nullopt, id, 31, true, IdCase::damaged, id,
       "profile data without its storage key: damaged", true},
      {"row without marker, no key", std::nullopt, id, std::nullopt, true, IdCase::damaged, id, nullptr, false},
      {"row not a valid id", std::nullopt, "P-UPPER", 32, true, IdCase::damaged, "P-UPPER", nullptr, false},
      {"marker differs from row", other, id, 32, true, IdCase::damaged, id, nullptr, false},
      {"marker equal once trimmed", "  " + id + "\r\n", id, 32, true, IdCase::opened, id, nullptr, false},
      {"marker without row or generation", id, std::nullopt, std::nullopt, false, IdCase::created, id, nullptr, false},
      {"marker without row, generation present", id, std::nullopt, std::nullopt, true, IdCase::damaged, id,
       "profile marker without data: damaged", false},
      {"invalid marker without row", "Not_An_Id", std::nullopt, std::nullopt, false, IdCase::damaged, "Not_An_Id",
       nullptr, false},
      {"row that is not UTF-8, no marker", std::nullopt, "p-\xff", std::nullopt, false, IdCase::created, std::nullopt,
       nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    if (c.marker) testing::write_file(dir() / "profile_id", *c.marker);
    // Entries are planted under the row's id, then the marker's, then the fixed one. Where marker
    // and row differ, the row's id has its key and generation, so the mismatch alone causes the
    // damage.
    std::string key_id = c.row ? *c.row : (c.marker ? *c.marker : id);
    if (c.row) set_row("profile_id", *c.row);
    base::SecretBytes key;
    if (c.key_len) {
      key = base::SecretBytes(*c.key_len);
      for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(i);
      ks->inner.put(name(key_id, "storage-key"), key.span());
    }
    // The number 4 matters only in the opened cases; elsewhere it is enough that the entry exists.
    if (c.generation_entry) put(key_id, "generation", R"({"gen":4})");
    // An open succeeds only when both sides hold a matching generation. Here both say 4, and the
    // open raises them to the 5 expected below.
    if (c.outcome == IdCase::opened) set_sealed_row(key, "store_generation", R"({"gen":4,"nonce":"n"})");

    // Started after the planting, so that messages from the set-up are not counted as the open's.
    base::log::ScopedCapture cap;
    auto s = open_ok();
    ASSERT_TRUE(s);
    if (c.store_id) { EXPECT_EQ(s->id(), *c.store_id); }
    switch (c.outcome) {
      case IdCase::created:
        EXPECT_EQ(s->health(), ProfileHealth::ok);
        EXPECT_EQ(s->generation(), 1u);
        EXPECT_EQ(cap->with_message("new profile created").size(), 1u);
        break;
      case IdCase::damaged:
        EXPECT_EQ(s->health(), ProfileHealth::damaged);
        // A damaged store starts and stays at 0 and carries no key, even in the cases where a full
        // 32-byte key was planted.
        EXPECT_EQ(s->generation(), 0u);
        EXPECT_FALSE(s->has_storage_key());
        break;
      case IdCase::opened:
        EXPECT_EQ(s->health(), ProfileHealth::ok);
        EXPECT_EQ(s->generation(), 5u);
        break;
    }
    // Counting each warning, not just the expected text, also catches a second, unexpected one.
    std::size_t warnings = 0;
    for (const auto& r : cap->records())
      if (r.level == base::log::Level::warn) ++warnings;
    if (c.log) {
      EXPECT_EQ(cap->with_message(c.log).size(), 1u);
      EXPECT_EQ(warnings, 1u);
    } else {
      EXPECT_EQ(warnings, 0u);
    }
    // The marker is written again from the row, also for the short key that opens as damaged: the
    // id is known there even though the data is out of reach.
    if (c.marker_restored) { EXPECT_EQ(marker(), *c.row); }
    // An open that neither creates nor restores must not leave a marker behind. Creations are left
    // out because they write one.
    if (!c.marker && !c.marker_restored && c.outcome != IdCase::created) { EXPECT_FALSE(fs::exists(dir() / "profile_id")); }
  }
}

// The entry k is the credential store's record and b the plaintext of the sealed row. A null
// pointer removes that side before the open.
struct GenCase {
  const char* what;
  const char* k;  // generation entry, or nullptr
  const char* b;  // store_generation plaintext, or nullptr
  // Seals the row under another 32-byte key, so the row is present but cannot be opened.
  bool foreign_key;
  ProfileHealth health;
  std::uint64_t generation;
  const char* log;
};

// A settled entry matches a row with the same number, whatever its nonce. A pending entry matches
// in two ways: with gen 5, pending 6 and nonce X, a row at 6 with X means the raise reached the
// database, and a row at 5 means it stopped before. A row at 6 with Y was raised by another copy,
// so it is an older copy. A side that is missing or unreadable means damaged.
TEST_F(StoreTest, ChecksTheStoreGeneration) {
  const GenCase cases[] = {
      {"settled match", R"({"gen":5})", R"({"gen":5,"nonce":"any"})", false, ProfileHealth::ok, 6, nullptr},
      {"match by pending and nonce", R"({"gen":5,"pending":6,"nonce":"X"})", R"({"gen":6,"nonce":"X"})", false,
       ProfileHealth::ok, 7, nullptr},
      {"match by gen while pending", R"({"gen":5,"pending":6,"nonce":"X"})", R"({"gen":5,"nonce":"old"})", false,
       ProfileHealth::ok, 6, nullptr},
      {"pending with another nonce", R"({"gen":5,"pending":6,"nonce":"X"})", R"({"gen":6,"nonce":"Y"})", false,
       ProfileHealth::older_copy, 6, "older copy of the profile folder"},
      {"database ahead", R"({"gen":5})", R"({"gen":7,"nonce":"n"})", false, ProfileHealth::older_copy, 7,
       "older copy of the profile folder"},
      {"database behind", R"({"gen":5})", R"({"gen":3,"nonce":"n"})", false, ProfileHealth::older_copy, 3,
       "older copy of the profile folder"},
      {"row sealed under another key", R"({"gen":5})", R"({"gen":5,"nonce":"n"})", true, ProfileHealth::damaged, 0,
       "store generation missing: damaged"},
      {"no generation entry", nullptr, R"({"gen":5,"nonce":"n"})", false, ProfileHealth::damaged, 0,
       "store generation missing: damaged"},
      {"entry not JSON", "gen=5", R"({"gen":5,"nonce":"n"})", false, ProfileHealth::damaged, 0,
       "store generation missing: damaged"},
      {"no row", R"({"gen":5})", nullptr, false, ProfileHealth::damaged, 0, "store generation missing: damaged"},
  };
  // One profile serves the whole table, as each case rewrites or removes both records before its
  // open. The key does not change between cases, so it is read once.
  const std::string id = make_profile();
  const base::SecretBytes key = storage_key(id);
  const base::SecretBytes foreign(std::span<const std::uint8_t>(std::vector<std::uint8_t>(32, 9)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.k) put(id, "generation", c.k);
    else ks->inner.remove(name(id, "generation"));
    if (c.b) set_sealed_row(c.foreign_key ? foreign : key, "store_generation", c.b);
    else clear_row("store_generation");

    base::log::ScopedCapture cap;
    auto s = open_ok();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->health(), c.health);
    // A match raises the row's number by one, an older copy keeps the row's number unraised, and
    // damage gives 0. A row at 7 against an entry at 5 therefore reports 7.
    EXPECT_EQ(s->generation(), c.generation);
    if (c.log) {
      auto recs = cap->with_message(c.log);
      ASSERT_EQ(recs.size(), 1u);
      if (c.health == ProfileHealth::older_copy) {
        auto b = json::from_json<DbGen>(std::string_view(c.b));
        auto k = json::from_json<GenRecord>(std::string_view(c.k));
        // The record names both numbers, for the last example db 7 and keystore 5, so a log shows
        // which side is ahead.
        EXPECT_EQ(recs[0].field("db"), std::to_string(b->gen));
        EXPECT_EQ(recs[0].field("keystore"), std::to_string(k->gen));
        // An older copy leaves both records as they were.
        EXPECT_EQ(entry(id, "generation"), c.k);
      }
    }
    if (c.health == ProfileHealth::ok) {
      // The finished entry holds the number alone. After a match by pending and nonce it reads
      // {"gen":7}, with the pending number and the nonce gone.
      EXPECT_EQ(entry(id, "generation"), "{\"gen\":" + std::to_string(c.generation) + "}");
      EXPECT_EQ(db_gen(key)->gen, c.generation);
    }
  }
}

// The two enums say what each side holds before the open, and cached whether the opened store then
// has a binding in memory.
struct BindCase {
  const char* what;
  enum { none, good, other, unreadable } db;
  enum { ks_none, ks_good, ks_other, ks_garbage } cred;
  bool older_copy;
  ProfileHealth health;
  bool cached;
};

// A half that is missing is completed from the other one, but a half that is present and wrong is
// never overwritten from the good one: a row beside an unreadable entry is damaged. An unreadable
// entry without a row is harmless, since nothing is bound then. For an older copy, agreement keeps
// the binding in memory and the health as it is, while any difference or gap makes it damaged.
TEST_F(StoreTest, ChecksTheBinding) {
  const std::string good = R"({"instance_id":"i","account_id":"a","handle":"alice@one","origin":"https://one"})";
  const std::string other = R"({"instance_id":"i","account_id":"b","handle":"bob@one","origin":"https://one"})";
  const BindCase cases[] = {
      {"neither side", BindCase::none, BindCase::ks_none, false, ProfileHealth::ok, false},
      {"both equal", BindCase::good, BindCase::ks_good, false, ProfileHealth::ok, true},
      {"no row, entry not a binding", BindCase::none, BindCase::ks_garbage, false, ProfileHealth::ok, false},
      // A login stopped between its two writes: the missing half is completed.
      {"row only", BindCase::good, BindCase::ks_none, false, ProfileHealth::ok, true},
      {"entry only", BindCase::none, BindCase::ks_good, false, ProfileHealth::ok, true},
      {"row only, entry not a binding", BindCase::good, BindCase::ks_garbage, false, ProfileHealth::damaged, false},
      {"row does not unseal", BindCase::unreadable, BindCase::ks_none, false, ProfileHealth::damaged, false},
      {"two accounts", BindCase::good, BindCase::ks_other, false, ProfileHealth::damaged, false},
      {"older copy, equal", BindCase::good, BindCase::ks_good, true, ProfileHealth::older_copy, true},
      {"older copy, disagreeing", BindCase::other, BindCase::ks_good, true, ProfileHealth::damaged, false},
      // An older copy of the folder is not the place to repair from.
      {"older copy, row only", BindCase::good, BindCase::ks_none, true, ProfileHealth::damaged, false},
  };
  // Damage found by an open lives only in that store object. The next case can therefore start
  // from the same folder once both halves are set again.
  const std::string id = make_profile();
  const base::SecretBytes key = storage_key(id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    switch (c.db) {
      case BindCase::none: clear_row("binding"); break;
      case BindCase::good: set_sealed_row(key, "binding", good); break;
      case BindCase::other: set_sealed_row(key, "binding", other); break;
      case BindCase::unreadable: set_row("binding", "not sealed at all, long enough to try opening it"); break;
    }
    switch (c.cred) {
      case BindCase::ks_none: ks->inner.remove(name(id, "binding")); break;
      case BindCase::ks_good: put(id, "binding", good); break;
      case BindCase::ks_other: put(id, "binding", other); break;
      case BindCase::ks_garbage: put(id, "binding", "{"); break;
    }
    if (c.older_copy) {
      auto g = json::from_json<GenRecord>(*entry(id, "generation"));
      // An entry ahead of its row is how an older copy of the folder looks. If both sides stand at
      // 9, say, the entry goes to 19 while the row stays at 9.
      put(id, "generation", "{\"gen\":" + std::to_string(g->gen + 10) + "}");
    }
    base::log::ScopedCapture cap;
    auto s = open_ok();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->health(), c.health);
    EXPECT_EQ(s->binding().has_value(), c.cached);
    if (c.cached) { EXPECT_EQ(s->binding()->handle, "alice@one"); }
    // In this table only the binding can cause damage: the generations are made to match or to lag
    // behind, but not to be missing.
    bool damaged_by_binding = c.health == ProfileHealth::damaged;
    EXPECT_EQ(cap->with_message("profile binding differs between the DB and the keystore: damaged").size(),
              damaged_by_binding ? 1u : 0u);
    // True when exactly one side was absent. The case of no row with an unreadable entry passes
    // this test too, since the entry is not absent, but it completes nothing; the check of cached
    // below brings its expected count back to 0.
    const bool completed = c.health == ProfileHealth::ok && ((c.db == BindCase::none) != (c.cred == BindCase::ks_none));
    EXPECT_EQ(cap->with_message("profile binding missing from the keystore: completed from the DB").size() +
                  cap->with_message("profile binding missing from the DB: completed from the keystore").size(),
              completed && c.cached ? 1u : 0u);
    if (c.cached) {
      // Both halves are there and agree after the open.
      auto r = row("binding");
      ASSERT_TRUE(r);
      auto plain = unseal(std::span<const std::uint8_t, 32>(key.data(), 32), "meta", "binding", *r);
      ASSERT_TRUE(plain);
      // Compared as parsed bindings, not as text, so the order of the JSON fields does not matter.
      EXPECT_EQ(json::from_json<Binding>(plain->view()), json::from_json<Binding>(good));
      EXPECT_EQ(json::from_json<Binding>(entry(id, "binding").value_or("")), json::from_json<Binding>(good));
    }
    if (c.older_copy) {
      // Settle the records again for the next case.
      s.reset();
      // The row still holds its own number because an older copy is not raised. Copying it to the
      // entry takes away the lead of 10, which would otherwise pass into the next case.
      auto b = db_gen(key);
      put(id, "generation", "{\"gen\":" + std::to_string(b->gen) + "}");
    }
  }
}

// What the login writes is what the next open reads and agrees with.
TEST_F(StoreTest, StoreBindingBindsAFreshProfileOnce) {
  const Binding b{"inst", "acct", "alice@one", "https://one"};
  {
    auto s = open_ok();
    ASSERT_TRUE(s);
    ASSERT_TRUE(run_sync(store_binding(s, ks, b)));
    EXPECT_EQ(s->binding(), b);
    EXPECT_EQ(entry(s->id(), "binding"), json::to_json(b));
    // The same account again writes nothing; another one is refused.
    ks->inner.remove(name(s->id(), "binding"));
    // With the entry just removed, a second write would bring it back. Its absence afterwards
    // shows that the call returned without writing.
    ASSERT_TRUE(run_sync(store_binding(s, ks, b)));
    EXPECT_EQ(entry(s->id(), "binding"), std::nullopt);
    // Put back so that the open at the end finds both halves in place and has nothing to complete.
    put(s->id(), "binding", json::to_json(b));
    // Each of these differs from the bound account in one field, the last only in the case of one
    // letter of the origin. A comparison that skipped a field or ignored case would let one of
    // them through.
    for (auto other : {Binding{"inst2", "acct", "alice@one", "https://one"},
                       Binding{"inst", "acct2", "alice@one", "https://one"},
                       Binding{"inst", "acct", "bob@one", "https://one"},
                       Binding{"inst", "acct", "alice@one", "https://One"}}) {
      auto r = run_sync(store_binding(s, ks, other));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), CoreError::make(CoreErrorCode::ProfileBoundOther));
      // A refusal leaves the binding in memory as it was.
      EXPECT_EQ(s->binding(), b);
    }
  }
  // The first store has gone out of scope, so this binding can only come from the stored halves.
  auto again = open_ok();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->health(), ProfileHealth::ok);
  EXPECT_EQ(again->binding(), b);
}

// The order of the writes makes a stop recoverable: the sealed row comes first, then the
// credential entry, then the copy in memory. A stop after the first leaves one good half, which
// the next open can complete.
TEST_F(StoreTest, StoreBindingStoppedAtEachWrite) {
  const Binding b{"inst", "acct", "alice@one", "https://one"};
  // No key to seal with: nothing written.
  {
    auto s = open_ok();
    // Shares the id and the pool of the healthy store, so the missing key is the only difference.
    // Sealing fails before the first write, which is why no row appears.
    auto damaged = ProfileStore::new_damaged(s->id(), s->pool());
    auto r = run_sync(store_binding(damaged, ks, b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::make(CoreErrorCode::ProfileDamaged));
    EXPECT_EQ(row("binding"), std::nullopt);
  }
  // The credential store refuses: the sealed row stays, the cached binding does not change.
  auto s = open_ok();
  // Only the first write of this entry is refused. The completion during the next open is the
  // second one and passes, so fail_at can stay as it is.
  ks->fail_at[name(s->id(), "binding")] = 1;
  auto r = run_sync(store_binding(s, ks, b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, CoreErrorCode::Internal);
  EXPECT_NE(row("binding"), std::nullopt);
  // The copy in memory changes last. Until both halves are stored, this process goes on treating
  // the profile as fresh.
  EXPECT_EQ(s->binding(), std::nullopt);
  // The next open finds the sealed row alone and completes the entry from it.
  s.reset();
  base::log::ScopedCapture cap;
  auto again = open_ok();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->health(), ProfileHealth::ok);
  EXPECT_EQ(again->binding(), b);
  EXPECT_EQ(entry(again->id(), "binding"), json::to_json(b));
  EXPECT_EQ(cap->with_message("profile binding missing from the keystore: completed from the DB").size(), 1u);
  // Logging in again after the completion is the case of the same account, which succeeds without
  // a change.
  ASSERT_TRUE(run_sync(store_binding(again, ks, b)));
}

TEST_F(StoreTest, ReplacedMarkAndFolderEntry) {
  const std::string id = make_profile();
  EXPECT_FALSE(open_ok()->is_replaced());
  // The row's presence is the mark, not its value: an empty row counts as replaced too.
  set_row("replaced", "");
  EXPECT_TRUE(open_ok()->is_replaced());
}

TEST_F(StoreTest, SetReplacedWritesAndClearsTheRow) {
  make_profile();
  auto s = open_ok();
  ASSERT_TRUE(s);
  struct Step {
    bool replaced;
    std::optional<std::string> row;
  };
  // Both states are asked for twice in a row, and the first step clears a mark that was never set.
  // Repeating a call has to succeed and leave the row as it is.
  const Step steps[] = {{false, std::nullopt}, {true, "1"}, {true, "1"}, {false, std::nullopt}, {false, std::nullopt}};
  for (const auto& st : steps) {
    ASSERT_TRUE(run_sync(set_replaced(s, st.replaced)));
    EXPECT_EQ(s->is_replaced(), st.replaced);
    auto r = row("replaced");
    EXPECT_EQ(r ? std::optional<std::string>(text_of(*r)) : std::nullopt, st.row);
  }
  // Counted with a query of its own on the file, not through the pool, to show that the row is
  // deleted and not merely emptied.
  EXPECT_EQ(testing::sqlite3(dir() / "profile.db", "SELECT count(*) FROM meta WHERE key = 'replaced';"), "0\n");

  // The mark survives a restart, and is gone once cleared.
  ASSERT_TRUE(run_sync(set_replaced(s, true)));
  s.reset();
  // A new store starts with its flag clear, so a true here has been read from the row.
  EXPECT_TRUE(open_ok()->is_replaced());
  ASSERT_TRUE(run_sync(set_replaced(open_ok(), false)));
  EXPECT_FALSE(open_ok()->is_replaced());
}

TEST_F(StoreTest, SetReplacedFailureKeepsTheFlag) {
  make_profile();
  auto s = open_ok();
  ASSERT_TRUE(s);
  ASSERT_TRUE(run_sync(set_replaced(s, true)));
  // Without the table both directions fail, the insert of the mark as well as its removal.
  testing::sqlite3(dir() / "profile.db", "DROP TABLE meta;");
  // The flag is true beforehand, so the attempt to clear it is the telling one: setting the flag
  // before the row was written would leave it false here.
  for (bool to : {false, true}) {
    auto r = run_sync(set_replaced(s, to));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, CoreErrorCode::Internal);
    EXPECT_TRUE(s->is_replaced());
  }
}

// The limit is inclusive: a path of 2560 bytes is kept and one of 2561 gets no entry, but the
// creation succeeds in both.
TEST_F(StoreTest, FolderEntryLimit) {
  // The path is measured as text; SQLite cannot open files that deep, so the
  // database sits elsewhere and only the folder is long.
  for (std::size_t len : {2560u, 2561u}) {
    SCOPED_TRACE(len);
    TempDir base;
    fs::path folder = base.path();
    // The folder's own path has to be shorter than len, since an unsigned subtraction would wrap
    // round otherwise.
    std::size_t need = len - folder.string().size();  // each component adds a slash and its name
    while (need > 0) {
      // Large remainders are cut into names of 100, and the last name takes what is left, up to
      // 150, so no name gets too long for the file system. With 250 to go, a name of 100 uses 101
      // with its slash, and one of 148 uses up the other 149.
      std::size_t part = need - 1 > 150 ? 100 : need - 1;
      folder /= std::string(part, 'd');
      need -= part + 1;
    }
    ASSERT_EQ(folder.string().size(), len);
    fs::create_directories(folder);
    // The database belongs to the fixture's own folder, and the second length creates over the
    // rows left by the first.
    auto s = run_sync(create_store("p-long", folder, ks, pool()));
    ASSERT_TRUE(s.has_value());
    if (len == 2560) { EXPECT_EQ(entry("p-long", "folder"), folder.string()); } else { EXPECT_FALSE(entry("p-long", "folder").has_value()); }
    // Without this the entry from 2560 would still be there for 2561, and the check for its
    // absence would fail.
    ks->inner.remove(name("p-long", "folder"));
  }
}

TEST_F(StoreTest, FolderEntryFailureIsIgnored) {
  // The only write whose failure the open passes over.
  ks->fail_at[keystore_name("p-any", "folder")] = 1;
  auto s = run_sync(create_store("p-any", dir().path(), ks, pool()));
  EXPECT_TRUE(s.has_value());
}

// A failed creation has to be repeatable. The next open meets whatever was written before the
// stop, takes it up under the same id and ends healthy, not damaged.
TEST_F(StoreTest, CreationStoppedAtEachWrite) {
  struct Case {
    const char* what;
    const char* entry;  // which write fails
    ProfileHealth next_health;
    bool same_id;
  };
  // The id is fixed by a marker so the entries can be named in advance.
  const std::string id = "p-0123456789abcdefghjkmnpqrs";
  const Case cases[] = {
      {"storage key write", "storage-key", ProfileHealth::ok, true},
      // Only the creation's own rows exist: the next open finishes it.
      {"generation write", "generation", ProfileHealth::ok, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Also gives a new credential store with empty counters, so 1 means the first write of the
    // entry in this case.
    fresh();
    testing::write_file(dir() / "profile_id", id);
    ks->fail_at[name(id, c.entry)] = 1;
    auto failed = open();
    ASSERT_FALSE(failed.has_value());
    // The failed credential write reaches the caller as an internal error, and no store comes
    // back.
    EXPECT_EQ(failed.error().code, CoreErrorCode::Internal);
    auto next = open_ok();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id(), id);
    EXPECT_EQ(next->health(), c.next_health);
  }
}

// A first creation stopped after its database rows and before its
// `generation` entry is finished by the next open while the profile holds
// nothing else; with anything more it stays damaged.
TEST_F(StoreTest, InterruptedFirstCreation) {
  const std::string id = "p-0123456789abcdefghjkmnpqrs";
  const std::string binding = R"({"instance_id":"i","account_id":"a","handle":"alice@one","origin":"https://one"})";
  struct Case {
    const char* what;
    // Runs between the stopped creation and the next open, and gets the storage key so that it can
    // add rows sealed the way the store seals them.
    std::function<void(const base::SecretBytes&)> extra;
    bool finished;
  };
  // Each addition that ends as damaged is something a bare first creation does not leave behind. A
  // database generation of 2, for example, needs an open after the creation, which starts at 1.
  // Taking the generation row away adds nothing, so that case is still finished.
  const Case cases[] = {
      {"nothing else", [](const base::SecretBytes&) {}, true},
      {"no store_generation row either", [this](const base::SecretBytes&) { clear_row("store_generation"); },
       true},
      {"a binding row", [&, this](const base::SecretBytes& k) { set_sealed_row(k, "binding", binding); },
       false},
      {"a binding entry", [&, this](const base::SecretBytes&) { put(id, "binding", binding); }, false},
      {"a session entry", [&, this](const base::SecretBytes&) { put(id, "session", "{}"); }, false},
      {"a replaced row", [this](const base::SecretBytes&) { set_row("replaced", "1"); }, false},
      {"a settings row",
       [this](const base::SecretBytes&) {
         testing::sqlite3(dir() / "profile.db", "INSERT INTO settings VALUES ('language', 'fr');");
       },
       false},
      {"a guild index row",
       [this](const base::SecretBytes&) {
         testing::sqlite3(dir() / "profile.db", "INSERT INTO guild_index VALUES ('https://h', 'g', x'00', 1);");
       },
       false},
      {"a later generation in the database",
       [this](const base::SecretBytes& k) {
         set_sealed_row(k, "store_generation", R"({"gen":2,"nonce":"0123456789abcdef0123456789abcdef"})");
       },
       false},
      {"a generation entry that is not a record", [&, this](const base::SecretBytes&) { put(id, "generation", "x"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    testing::write_file(dir() / "profile_id", id);
    // Refuses the last step only: the key and the rows are written, the generation entry is not.
    ks->fail_at[name(id, "generation")] = 1;
    ASSERT_FALSE(open().has_value());
    const base::SecretBytes key = storage_key(id);
    // The key is stored before the generation entry, so it has to be here already. Stopping on a
    // wrong size also protects the additions that seal with it.
    ASSERT_EQ(key.size(), 32u);
    c.extra(key);

    base::log::ScopedCapture cap;
    auto next = open_ok();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id(), id);
    if (c.finished) {
      EXPECT_EQ(next->health(), ProfileHealth::ok);
      // The creation is run again, not advanced, so the number is 1 and not 2.
      EXPECT_EQ(next->generation(), 1u);
      EXPECT_EQ(entry(id, "generation"), R"({"gen":1})");
      EXPECT_EQ(db_gen(key)->gen, 1u);  // the kept key still opens it
      EXPECT_EQ(cap->with_message("new profile created").size(), 1u);
      EXPECT_TRUE(cap->with_message("store generation missing: damaged").empty());
      next.reset();
      auto again = open_ok();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->health(), ProfileHealth::ok);
      // Once finished, it opens and advances like a profile created without a stop.
      EXPECT_EQ(again->generation(), 2u);
    } else {
      EXPECT_EQ(next->health(), ProfileHealth::damaged);
      EXPECT_EQ(next->generation(), 0u);
      EXPECT_EQ(cap->with_message("store generation missing: damaged").size(), 1u);
      // Calling the profile damaged does not remove its key from the credential store.
      EXPECT_EQ(storage_key(id).span().size(), 32u);
    }
  }
}

// A raise writes three times: the entry as pending, the row, then the entry as settled. Stopped at
// the first write, nothing has moved and the next open goes from 1 to 2. Stopped at the last, the
// row is at 2 and the entry names 2 as pending with the same nonce, so the next open accepts it
// and goes to 3.
TEST_F(StoreTest, AdvanceStoppedAtEachWrite) {
  struct Case {
    const char* what;
    int failing_write;        // 1: the pending record, 2: the settled one
    std::uint64_t after_next;  // generation reached by the next open
  };
  const Case cases[] = {{"before the database row", 1, 2}, {"after the database row", 2, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    const std::string id = make_profile();  // generation 1
    const std::string gen_name = name(id, "generation");
    ks->sets.clear();
    // Set after the profile is made, so the creation's own write of this entry is not counted and
    // 1 is the first write of the raise.
    ks->fail_at[gen_name] = c.failing_write;
    auto failed = open();
    ASSERT_FALSE(failed.has_value());
    ks->fail_at.clear();
    if (c.failing_write == 2) {
      auto k = json::from_json<GenRecord>(*entry(id, "generation"));
      // The entry still gives the old number beside the pending one, which lets the next open
      // recognise the row whether or not it was written.
      EXPECT_EQ(k->gen, 1u);
      EXPECT_EQ(k->pending, 2u);
      EXPECT_EQ(db_gen(storage_key(id))->gen, 2u);
    }
    auto s = open_ok();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->health(), ProfileHealth::ok);
    EXPECT_EQ(s->generation(), c.after_next);
  }
}

TEST_F(StoreTest, GenerationGuard) {
  const std::string id = make_profile();
  auto s = open_ok();  // generation 2
  ASSERT_TRUE(s);
  // An open that has announced 3 but not settled it leaves gen at 2. That is still this store's
  // number, so writes may go on.
  put(id, "generation", R"({"gen":2,"pending":3,"nonce":"n"})");
  EXPECT_TRUE(run_sync(check_generation(ks, s)).has_value());

  base::log::ScopedCapture cap;
  // Now the other open has settled, and 3 no longer equals the 2 this store raised.
  put(id, "generation", R"({"gen":3})");
  auto moved = run_sync(check_generation(ks, s));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), CoreError::make(CoreErrorCode::ProfileOlderCopy));
  EXPECT_EQ(s->health(), ProfileHealth::older_copy);
  EXPECT_EQ(cap->with_message("store generation moved: another copy of this profile started").size(), 1u);

  // From now on the health gate refuses without reading the credential store.
  auto gets = ks->inner.calls(MemoryStore::Op::Get);
  EXPECT_FALSE(run_sync(check_generation(ks, s)).has_value());
  EXPECT_EQ(ks->inner.calls(MemoryStore::Op::Get), gets);

  auto again = open_ok();  // generation 4 now; the entry goes away while running
  ks->inner.remove(name(id, "generation"));
  EXPECT_EQ(run_sync(check_generation(ks, again)).error().code, CoreErrorCode::ProfileOlderCopy);
}

TEST(ProfileStore, ReadGeneration) {
  auto ks = std::make_shared<MemoryStore>();
  TempDir dir;
  auto pool = run_sync(open_db(dir.path()));
  ASSERT_TRUE(pool.has_value());
  auto s = ProfileStore::new_shared("p-1", *pool, base::SecretBytes(32));
  // Stands in for an open that raised the generation to 5; a store made directly starts at 0.
  s->set_generation(5);
  const std::string gen = keystore_name("p-1", "generation");
  struct Case {
    std::optional<std::string> entry;
    bool moved;
  };
  // A readable record at 6 against the store's 5 counts as moved. An entry that is absent or
  // unreadable answers false, not an error.
  for (const auto& c : {Case{R"({"gen":5})", false}, Case{R"({"gen":6})", true}, Case{std::nullopt, false},
                        Case{"not json", false}}) {
    if (c.entry) ks->put(gen, *c.entry);
    else ks->remove(gen);
    auto r = run_sync(read_generation(ks, s));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.moved) << c.entry.value_or("absent");
  }
  // A credential store that cannot be read is an error, so the caller does not take it for an
  // unchanged generation.
  ks->fail(MemoryStore::Op::Get, MemoryStore::lock_timeout());
  EXPECT_EQ(run_sync(read_generation(ks, s)).error().code, CoreErrorCode::Internal);

  // The entry is still the unreadable text from the last case, which gives false for a healthy
  // store. The true below therefore comes from the health alone.
  s->set_health(ProfileHealth::older_copy);
  EXPECT_TRUE(*run_sync(read_generation(ks, s)));
  auto d = ProfileStore::new_damaged("p-1", *pool);
  ks->put(gen, R"({"gen":99})");
  // A damaged store has no generation of its own to compare, so even 99 against its 0 does not
  // count as moved.
  EXPECT_FALSE(*run_sync(read_generation(ks, d)));
}

// The ranking does not follow the byte values: older_copy is 2 and damaged is 1, yet damaged is
// the worse. Comparing the numbers would keep older_copy in the third case, where damaged is
// expected.
TEST(ProfileStore, HealthOnlyGetsWorse) {
  TempDir dir;
  auto pool = run_sync(open_db(dir.path()));
  using H = ProfileHealth;
  struct Case {
    H from, to, result;
  };
  const Case cases[] = {
      {H::ok, H::damaged, H::damaged},           {H::ok, H::older_copy, H::older_copy},
      {H::older_copy, H::damaged, H::damaged},   {H::damaged, H::older_copy, H::damaged},
      {H::damaged, H::ok, H::damaged},           {H::older_copy, H::forgotten, H::forgotten},
      {H::forgotten, H::damaged, H::forgotten},
  };
  for (const auto& c : cases) {
    // Uses the constructor because the two factories can start a store only as ok or as damaged.
    ProfileStore s("p-1", *pool, base::SecretBytes(32), c.from);
    s.set_health(c.to);
    EXPECT_EQ(s.health(), c.result) << int(c.from) << " -> " << int(c.to);
  }
  struct Gate {
    H h;
    std::optional<CoreErrorCode> code;
  };
  // Forgotten has no error code of its own and is reported as damaged.
  for (const auto& g : {Gate{H::ok, std::nullopt}, Gate{H::older_copy, CoreErrorCode::ProfileOlderCopy},
                        Gate{H::damaged, CoreErrorCode::ProfileDamaged},
                        Gate{H::forgotten, CoreErrorCode::ProfileDamaged}}) {
    ProfileStore s("p-1", *pool, base::SecretBytes(32), g.h);
    auto r = s.check_usable();
    EXPECT_EQ(r.has_value(), !g.code);
    if (g.code) { EXPECT_EQ(r.error(), CoreError::make(*g.code)); }
  }
}

// Health is looked at first, then the binding, then the replaced mark, then the session. An
// unbound profile is fresh even with a session held, and a replaced one stays replaced with or
// without a login. A bad health hides the handle and the origin although the profile is bound.
TEST(ProfileStore, Status) {
  TempDir dir;
  auto pool = run_sync(open_db(dir.path()));
  using H = ProfileHealth;
  const Binding bound{.instance_id = "i", .account_id = "a", .handle = "alice@one", .origin = "https://one"};
  struct Case {
    H health;
    bool binding, replaced, session;
    const char* json;
  };
  const Case cases[] = {
      {H::ok, false, false, true, R"({"state":"fresh"})"},
      {H::ok, true, false, false, R"({"state":"bound_logged_out","handle":"alice@one","origin":"https://one"})"},
      {H::ok, true, false, true, R"({"state":"logged_in","handle":"alice@one","origin":"https://one"})"},
      {H::ok, true, true, true, R"({"state":"replaced","handle":"alice@one","origin":"https://one"})"},
      {H::ok, true, true, false, R"({"state":"replaced","handle":"alice@one","origin":"https://one"})"},
      {H::older_copy, true, false, false, R"({"state":"older_copy"})"},
      {H::damaged, true, false, true, R"({"state":"damaged"})"},
      {H::forgotten, false, false, false, R"({"state":"damaged"})"},
  };
  for (const auto& c : cases) {
    ProfileStore s("p-1", *pool, base::SecretBytes(32), c.health);
    if (c.binding) s.set_binding(bound);
    if (c.replaced) s.set_replaced_flag(true);
    // Comparing the whole text also shows which fields are left out, such as the handle of a fresh
    // profile.
    EXPECT_EQ(json::to_json(s.status(c.session)), c.json);
  }
}

TEST(ProfileStore, SealingThroughTheStore) {
  TempDir dir;
  auto pool = run_sync(open_db(dir.path()));
  // Needs a real new key, since this test seals and opens values with it.
  auto s = ProfileStore::new_shared("p-1", *pool, new_storage_key());
  auto sealed = s->seal("meta", "binding", bytes_of("x"));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(s->unseal("meta", "binding", *sealed)->view(), "x");
  (*sealed)[30] ^= 1;
  // One changed bit makes the whole value fail to open. The error is the same as for a missing
  // key, so a caller cannot tell the two apart.
  EXPECT_EQ(s->unseal("meta", "binding", *sealed).error(), CoreError::make(CoreErrorCode::ProfileDamaged));
  auto d = ProfileStore::new_damaged("p-1", *pool);
  EXPECT_EQ(d->seal("meta", "binding", bytes_of("x")).error(), CoreError::make(CoreErrorCode::ProfileDamaged));
}

// The bare name is accepted only when the bound handle has that name before its '@'. It does not
// work the other way round: a profile bound to "alice" refuses "alice@one". Case counts in both
// parts, so "Alice" and "alice@One" are refused.
TEST(ProfileStore, SameAccount) {
  TempDir dir;
  auto pool = run_sync(open_db(dir.path()));
  auto s = ProfileStore::new_shared("p-1", *pool, base::SecretBytes(32));
  EXPECT_TRUE(check_same_account(*s, "anyone@anywhere").has_value());  // fresh profile
  struct Case {
    const char* bound;
    const char* typed;
    bool ok;
  };
  const Case cases[] = {
      {"alice@one", "alice", true},        {"alice@one", "alice@one", true}, {"alice@one", "Alice", false},
      {"alice@one", "alice@two", false},   {"alice@one", "bob", false},      {"alice", "alice", true},
      {"alice", "alice@one", false},       {"alice@one", "alice@One", false},
  };
  for (const auto& c : cases) {
    // set_binding replaces whatever was cached, so one store serves the whole table.
    s->set_binding(Binding{.instance_id = "i", .account_id = "a", .handle = c.bound, .origin = "o"});
    auto r = check_same_account(*s, c.typed);
    EXPECT_EQ(r.has_value(), c.ok) << c.bound << " / " << c.typed;
    if (!c.ok) {
      EXPECT_EQ(r.error().code, CoreErrorCode::ProfileBoundOther);
      // The text is the same for each refusal and does not name the account the profile is bound
      // to.
      EXPECT_EQ(r.error().detail, "this profile is bound to another account");
    }
  }
}

}  // namespace
}  // namespace core::profile
