// A guild host's session kept in the credential store: its text, how it
// reads back, and that no buffer of its text is released unwiped.
#include "core/guild/stored.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/freed_watch.hpp"
#include "core/wire/test_util.hpp"
#include "keystore/testing/memory_store.hpp"

namespace core {
namespace {

using keystore::testing::MemoryStore;
using wire::testutil::fails_with;

constexpr std::string_view kProfile = "p1";

// Sets a pin by default; tests that need a record without one reset it afterwards.
guild::StoredHostSession host_session(std::string origin, std::int64_t expires_at, std::string_view token = "gs-1") {
  return {1, std::move(origin), std::string("pin-1"), base::SecretString(token), expires_at, "u1"};
}

TEST(StoredHostSession, DecodesAndRefuses) {
  struct Case {
    const char* text;
    std::optional<std::string> pin;
    std::uint32_t v;
    std::int64_t expires_at;
  };
  // A record reads from an object with its keys in any order or from an array in field order, and
  // a pin that is absent or null gives none. The numbers are bounded only by their types: a
  // version of 0 and an expiry of -5 pass, as do the largest u32 and i64.
  const Case cases[] = {
      {R"({"v":1,"origin":"https://g.example","guild_session":"gs","expires_at":100,"user_id":"u"})", std::nullopt, 1,
       100},
      {R"({"user_id":"u","expires_at":100,"guild_session":"gs","pin":null,"origin":"https://g.example","v":1})",
       std::nullopt, 1, 100},
      {R"([0,"https://g.example",null,"gs",-5,"u"])", std::nullopt, 0, -5},
      {R"([4294967295,"https://g.example","sha256/AA","gs",9223372036854775807,"u"])", "sha256/AA", 4294967295u,
       9223372036854775807},
  };
  for (const auto& c : cases) {
    auto got = json::from_json<guild::StoredHostSession>(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << json::to_string(got.error());
    EXPECT_EQ(got->pin, c.pin) << c.text;
    EXPECT_EQ(got->v, c.v) << c.text;
    EXPECT_EQ(got->expires_at, c.expires_at) << c.text;
    EXPECT_EQ(got->origin, "https://g.example");
    EXPECT_EQ(got->guild_session.view(), "gs");
    EXPECT_EQ(got->user_id, "u");
  }
  // The exact message and position are pinned. "StoredSession" is the name given in json_record,
  // not the C++ type's name. 9223372036854775808 is one past the largest i64. The duplicate is
  // reported at column 22, where the second "pin" key ends, before its value is read. The last
  // text lacks the pin as well, but only the required expires_at is reported.
  const wire::testutil::Failure failures[] = {
      {R"([1,"o",null,"gs",5])", "invalid length 5, expected struct StoredSession with 6 elements at line 1 column 18"},
      {R"([-1,"o",null,"gs",5,"u"])", "invalid value: integer `-1`, expected u32 at line 1 column 3"},
      {R"([1,"o",null,"gs",1.5,"u"])", "invalid type: floating point `1.5`, expected i64 at line 1 column 20"},
      {R"([1,"o",null,"gs",9223372036854775808,"u"])",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36"},
      {R"({"v":1,"pin":"a","pin":null})", "duplicate field `pin` at line 1 column 22"},
      {R"({"pin":"a","origin":"o","guild_session":"g","expires_at":1,"user_id":"u"})",
       "missing field `v` at line 1 column 73"},
      {R"({"v":1,"origin":"o","guild_session":"g","user_id":"u"})", "missing field `expires_at` at line 1 column 54"},
  };
  for (const auto& f : failures) fails_with<guild::StoredHostSession>(f);
}

TEST(StoredHostSession, EntryNames) {
  struct Case {
    const char* origin;
    std::optional<std::string> host;
  };
  // A port follows an IP address in the same way as a name. A lone trailing slash already counts
  // as a path, and the scheme in capitals is refused because only the host part is lowered.
  const Case cases[] = {
      {"https://g.example", "g.example"},
      {"https://G.Example:8443", "g.example-8443"},
      {"https://127.0.0.1:9", "127.0.0.1-9"},
      {"http://g.example", std::nullopt},
      {"https://g.example/", std::nullopt},
      {"HTTPS://g.example", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(guild::entry_host(c.origin), c.host) << c.origin;
}

TEST(StoredHostSession, WrittenLoadedAndWiped) {
  constexpr std::string_view token = "gs-W1pe-Marker-77e0b5";
  // Has to outlive the inner block, so that buffers released when the store and the records are
  // destroyed are counted too.
  base::testing::FreedWatch watch(token);
  {
    MemoryStore store;
    guild::StoredHostSession s = host_session("https://G.example:8443", 2000000000, token);
    // Without a pin, the round trip also covers the null that is written in its place.
    s.pin.reset();
    ASSERT_TRUE(guild::write_stored_session(store, kProfile, s).has_value());
    EXPECT_TRUE(store.contains("vellum/p1/guild/g.example-8443"));
    auto got = guild::load_stored_session(store, kProfile, "https://G.example:8443");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->guild_session.view(), token);
    EXPECT_EQ(got->pin, std::nullopt);
    EXPECT_EQ(got->expires_at, 2000000000);

    // Another spelling of the origin shares the entry but is not this host's session.
    EXPECT_FALSE(guild::load_stored_session(store, kProfile, "https://g.example:8443").has_value());
    // Another port is another entry, which does not exist.
    EXPECT_FALSE(guild::load_stored_session(store, kProfile, "https://G.example:8444").has_value());

    // Reads the raw value past load_stored_session, to show that the entry decodes by itself. The
    // move hands the buffer to the parser, whose parameter owns it and releases it when the call
    // is done.
    auto entry = store.get("vellum/p1/guild/g.example-8443");
    ASSERT_TRUE(entry.has_value() && entry->has_value());
    auto parsed = guild::parse_guild_session_record(std::move(**entry));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->guild_session.view(), token);
  }
  // The minimum shows that the watch did see the token's buffers; zero leaks alone would also hold
  // if it had seen none.
  EXPECT_GE(watch.released(), 5u);
  EXPECT_EQ(watch.leaked(), 0u);
}

// Compares the whole text, so it fixes the key order as well, which is that of the fields in
// json_record. A missing pin is written as null and not left out, and a negative expiry is written
// unchanged.
TEST(StoredHostSession, EncodesEveryKeyWithThePinAsNull) {
  guild::StoredHostSession s = host_session("https://g.example", -5);
  s.pin.reset();
  EXPECT_EQ(guild::encode_stored_session(s).view(),
            R"({"v":1,"origin":"https://g.example","pin":null,"guild_session":"gs-1","expires_at":-5,"user_id":"u1"})");
  EXPECT_EQ(guild::encode_stored_session(host_session("https://g.example", 1)).view(),
            R"({"v":1,"origin":"https://g.example","pin":"pin-1","guild_session":"gs-1","expires_at":1,"user_id":"u1"})");
}

TEST(StoredHostSession, LoadGivesNoneForWhatCannotBeUsed) {
  MemoryStore store;
  // None for two reasons: the first origin has a valid name but no entry yet, the second gets no
  // name at all.
  EXPECT_FALSE(guild::load_stored_session(store, kProfile, "https://g.example").has_value());
  EXPECT_FALSE(guild::load_stored_session(store, kProfile, "http://g.example").has_value());
  // Puts raw text under the name that entry_host gives for this origin, so that the load finds the
  // entry and fails only at decoding.
  store.put("vellum/p1/guild/g.example", "not json");
  EXPECT_FALSE(guild::load_stored_session(store, kProfile, "https://g.example").has_value());
  EXPECT_FALSE(guild::parse_guild_session_record(base::SecretBytes::from_text("not json")).has_value());
  // The array form loads as well. Its expiry of 5 is long past, yet the load succeeds, because
  // judging the time is left to usable_at.
  store.put("vellum/p1/guild/g.example", R"([1,"https://g.example",null,"gs",5,"u"])");
  EXPECT_TRUE(guild::load_stored_session(store, kProfile, "https://g.example").has_value());
  // The entry has just loaded, so the none that follows can only come from the failed read.
  store.fail(MemoryStore::Op::Get, MemoryStore::lock_timeout());
  EXPECT_FALSE(guild::load_stored_session(store, kProfile, "https://g.example").has_value());
  // Refused with an error before anything is written, since an http origin has no entry name.
  EXPECT_FALSE(guild::write_stored_session(store, kProfile, host_session("http://g.example", 1)).has_value());
}

TEST(StoredHostSession, UsableOnlyBeyondTheNextFiveSeconds) {
  struct Case {
    std::int64_t expires_at;
    std::int64_t now;
    bool usable;
  };
  // At -100 the clock counts as 0, so an expiry of 5 leaves exactly the margin and fails, while 6
  // passes; -1 is already over at 0. With both values at the largest i64, adding the margin to the
  // time would overflow, but the first comparison already gives false. Six seconds earlier the
  // difference is 6, which is enough.
  const Case cases[] = {
      {1005, 1000, false}, {1006, 1000, true},  {1000, 1000, false}, {5, -100, false},
      {6, -100, true},     {-1, -100, false},   {9223372036854775807, 9223372036854775807 - 6, true},
      {9223372036854775807, 9223372036854775807, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guild::usable_at(host_session("https://g.example", c.expires_at), c.now), c.usable)
        << c.expires_at << " at " << c.now;
  }
}

}  // namespace
}  // namespace core
