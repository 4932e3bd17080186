// Guild sessions through the real file credential store, with the wiping shown.
#include "core/guild/session.hpp"

#include <gtest/gtest.h>

#include "base/testing/freed_watch.hpp"
#include "keystore/testing/memory_store.hpp"
#include "keystore/wincred.hpp"
#include "platform/file_lock.hpp"
#include "platform/file_vault.hpp"
#include "platform/testing/temp_dir.hpp"

namespace core::guild {
namespace {

using platform::testing::TempDir;

constexpr std::string_view kProfile = "p1";

// `tmp` must stay declared before `store`: the store's initialiser uses its path, and members are
// destroyed in reverse order, so the store's handle goes before the folder.
struct FileStore {
  TempDir tmp;
  std::shared_ptr<keystore::SecretStore> store = std::make_shared<keystore::wincred::WinCred>(keystore::wincred::Options{
      .vault = platform::open_file_vault(tmp / "credentials"),
      .lock = platform::open_file_lock(tmp / "credman.lock"),
  });
};

// The fixed expiry plays no part in the results here, since storing, loading and listing never
// compare it with a clock.
StoredHostSession session(std::string origin, std::string_view token, std::optional<std::string> pin = std::nullopt) {
  return {1, std::move(origin), std::move(pin), base::SecretString(token), 2000000000, "U1"};
}

TEST(GuildSessions, EntryNames) {
  struct Case {
    const char* origin;
    std::optional<std::string> name;
  };
  // The second origin has its capital lowered and its colon turned into a hyphen, giving
  // "g.example-8443". The last three have no entry name: wrong scheme, a slash after the host, and
  // nothing after the scheme.
  const Case cases[] = {
      {"https://g.example", "vellum/p1/guild/g.example"},
      {"https://G.Example:8443", "vellum/p1/guild/g.example-8443"},
      {"http://g.example", std::nullopt},
      {"https://g.example/x", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session_entry_name(kProfile, c.origin), c.name) << c.origin;
}

TEST(GuildSessions, RoundTripThroughTheFileStoreAndWipeEveryBuffer) {
  constexpr std::string_view token = "gs-Guild-W1pe-Marker-3f9a";
  // Set up before the inner block, so that it is watching before the first buffer with the token
  // is made.
  base::testing::FreedWatch watch(token);
  {
    FileStore fs;
    auto& store = *fs.store;
    EXPECT_TRUE(store_session(store, kProfile, session("https://g.example:8443", "gs-old")));
    // Same origin as the write before, so the same entry name: this record has to replace the one
    // with "gs-old".
    EXPECT_TRUE(store_session(store, kProfile, session("https://g.example:8443", token, std::string(43, 'A'))));
    auto names = store.list("vellum/p1/guild/");
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, (std::vector<std::string>{"vellum/p1/guild/g.example-8443"})) << "one entry, the second record";

    auto got = load_session(store, kProfile, "https://g.example:8443");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->guild_session.view(), token);
    EXPECT_EQ(got->pin, std::string(43, 'A'));
    EXPECT_EQ(got->user_id, "U1");
    EXPECT_EQ(got->expires_at, 2000000000);
    // The capital is lowered for the entry name, so the entry is found; the record's own origin
    // then differs by one byte and the load gives none.
    EXPECT_FALSE(load_session(store, kProfile, "https://G.example:8443").has_value())
        << "the same entry, written for another origin text";

    EXPECT_TRUE(store_session(store, kProfile, session("https://h.example", token)));
    auto plain = load_session(store, kProfile, "https://h.example");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->pin, std::nullopt);

    delete_session(store, kProfile, "https://h.example");
    EXPECT_FALSE(load_session(store, kProfile, "https://h.example").has_value());
    delete_session(store, kProfile, "http://h.example");  // no entry name: nothing happens
  }
  // Checked after the block has closed, when the store handle and the loaded records are gone. The
  // lower bound matters: without it, zero leaks could also mean that no buffer was seen at all.
  EXPECT_GE(watch.released(), 4u);
  EXPECT_EQ(watch.leaked(), 0u);
}

TEST(GuildSessions, ListSkipsUnreadableRecordsAndDeleteAllCountsEveryEntry) {
  FileStore fs;
  auto& store = *fs.store;
  EXPECT_TRUE(list_stored_sessions(store, kProfile).empty());
  EXPECT_EQ(delete_stored_sessions(store, kProfile), 0u);

  ASSERT_TRUE(store_session(store, kProfile, session("https://a.example", "gs-a")));
  ASSERT_TRUE(store_session(store, kProfile, session("https://c.example", "gs-c")));
  const std::string junk = "not a record";
  // Put in through the store itself, since store_session can only write proper records. Its name
  // sorts between a.example and c.example, so the listing has to carry on past it.
  ASSERT_TRUE(store.set("vellum/p1/guild/b.example",
                        std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()))
                  .has_value());
  // Same host under another profile, so only the prefix tells the two entries apart.
  ASSERT_TRUE(store_session(store, "p2", session("https://a.example", "gs-other-profile")));

  auto listed = list_stored_sessions(store, kProfile);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].origin, "https://a.example");
  EXPECT_EQ(listed[1].origin, "https://c.example");

  // Three, although only two were listed: a.example, c.example and the junk entry b.example.
  EXPECT_EQ(delete_stored_sessions(store, kProfile), 3u);
  EXPECT_TRUE(list_stored_sessions(store, kProfile).empty());
  EXPECT_EQ(list_stored_sessions(store, "p2").size(), 1u) << "another profile's sessions stay";
}

// With one good entry stored first, the empty list and the count of 0 come from the failing
// listing and not from an empty store.
TEST(GuildSessions, AFailingStoreGivesNeutralResults) {
  keystore::testing::MemoryStore store;
  ASSERT_TRUE(store_session(store, kProfile, session("https://a.example", "gs-a")));
  using Op = keystore::testing::MemoryStore::Op;
  // Two failures, one for each of the next two calls, as both begin with a listing.
  store.fail(Op::List, keystore::testing::MemoryStore::lock_timeout(), 2);
  EXPECT_TRUE(list_stored_sessions(store, kProfile).empty());
  EXPECT_EQ(delete_stored_sessions(store, kProfile), 0u);
  store.fail(Op::Set, keystore::testing::MemoryStore::lock_timeout());
  EXPECT_FALSE(store_session(store, kProfile, session("https://a.example", "gs-b")));
  // Refused for its scheme before the store is asked, so this result does not depend on the
  // failure set above.
  EXPECT_FALSE(store_session(store, kProfile, session("http://a.example", "gs-b")));
}

}  // namespace
}  // namespace core::guild
