// The guild index value, and the rows guild.list keeps or skips. Values are
// also sealed by python3-nacl, so that our unsealing meets a cipher we did
// not write.
#include "core/guild/index.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/profile/db.hpp"
#include "core/profile/seal.hpp"
#include "core/guild/python_seal.hpp"
#include "core/profile/test_util.hpp"
#include "core/wire/test_util.hpp"

namespace core::guild::brindle_case_core_guild_index_test {
namespace {

using profile::testing::run_sync;
using profile::testing::TempDir;

constexpr const char* kOrigin = "https://g.example:8443";
constexpr const char* kUnsealMessage = "guild index row does not unseal: skipped";

// Carries `id` into the guild and into the guild_id of its channel, role and member, so two
// samples with the same id compare equal as a whole.
wire::GuildFull sample_guild(std::string id) {
  wire::GuildFull g;
  // The quotes in the description make the round trip pass through JSON string escaping.
  g.guild = {std::move(id), "Gardeners", std::nullopt, "about \"plants\"", "u-owner", true, 25};
  g.channels.push_back({"c1", g.guild.id, wire::ChannelKind::Text, "general", 0, "m9", std::nullopt, std::nullopt,
                        std::nullopt});
  // The last number is 2^64 - 1, the largest a 64-bit unsigned field holds; a decoder that went
  // through a double or a signed integer would not give it back.
  g.roles.push_back({"r1", g.guild.id, "everyone", 0, 0, 18446744073709551615ull});
  g.members.push_back({"u1", g.guild.id, "ann@one", "Ann", "", std::nullopt, {"r1"}, 1700000000, std::nullopt});
  return g;
}

// A guild as a host would write it: keys in its own order, members we do not know.
const std::string kGuildText =
    R"({"voice_states":[],"members":[],"roles":[],"channels":[{"id":"c1","guild_id":"g1","kind":"forum",)"
    R"("name":"general","position":3}],"guild":{"name":"Gardeners","id":"g1","icon_sha256":null,)"
    R"("description":"","owner_id":"u-owner","banner":"x"}})";

// Each text holds the same user and guild and differs in its envelope, so one loop can check the
// decoded value against `written` whatever shape it came in.
TEST(IndexValue, Decodes) {
  const wire::IndexValue written{1, "u1", sample_guild("g1")};
  const std::string text = json::to_json(written);
  // Fixes the order v, user_id, full in what we write; the array case below gives its elements in
  // that same order.
  ASSERT_TRUE(text.starts_with(R"({"v":1,"user_id":"u1","full":{"guild":{"id":"g1",)")) << text;
  const std::string full = json::to_json(written.full);
  struct Case {
    std::string text;
    std::uint32_t v;
  };
  // Trailing whitespace is accepted, and keys may come in any order. The `v` of -1 nested in the
  // unknown `extra` must neither fail the decode nor replace the outer 0. An array is read by
  // position, and 4294967295 is the largest u32.
  const Case cases[] = {
      {text, 1},
      {text + " \t\r\n", 1},
      {R"({"full":)" + full + R"(,"extra":[{"v":-1}],"user_id":"u1","v":0})", 0},
      {R"([2,"u1",)" + full + "]", 2},
      {R"({"v":4294967295,"user_id":"u1","full":)" + full + "}", 4294967295u},
  };
  for (const auto& c : cases) {
    auto got = json::from_json<wire::IndexValue>(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << json::to_string(got.error());
    EXPECT_EQ(got->v, c.v);
    EXPECT_EQ(got->user_id, "u1");
    EXPECT_EQ(got->full, written.full);
  }
}

// Several texts have more than one fault, which pins down the one that is reported.
TEST(IndexValue, Refuses) {
  const std::string full = json::to_json(sample_guild("g1"));
  struct Case {
    std::string text;
    std::string description;  // the message without its position
  };
  // Absent fields are named in declared order: with only `full` given, `v` is reported although
  // `user_id` is absent too. A repeated `v` is reported while reading, before the absent fields
  // are looked at. 4294967296 is one past the largest u32.
  const Case cases[] = {
      {"{}", "missing field `v`"},
      {R"({"full":)" + full + "}", "missing field `v`"},
      {R"({"v":1,"full":)" + full + "}", "missing field `user_id`"},
      {R"({"v":1,"user_id":"u"})", "missing field `full`"},
      {R"({"v":1,"v":1})", "duplicate field `v`"},
      {R"({"v":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"v":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"v":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"([1,"u1"])", "invalid length 2, expected struct IndexValue with 3 elements"},
      {R"({"v":1,"user_id":"u","full":{"guild":{}}})", "missing field `id`"},
      {R"({"v":1,"user_id":"u","full":)" + full + "}x", "trailing characters"},
      {"null", "invalid type: null, expected struct IndexValue"},
  };
  for (const auto& c : cases) {
    auto got = json::from_json<wire::IndexValue>(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().description(), c.description) << c.text;
  }
}

// A store over a fresh profile database with a fixed storage key.
class GuildIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = run_sync(profile::open_db(dir_.path()));
    ASSERT_TRUE(pool.has_value());
    base::SecretBytes key(profile::kStorageKeyBytes);
    // The bytes run 0x40, 0x41 and so on. PythonSealed::python_seal rebuilds the same sequence,
    // since the key itself is moved into the store, so the two loops must change together.
    for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(0x40 + i);
    store_ = profile::ProfileStore::new_shared("p-1", *pool, std::move(key));
  }

  // Stands in for a row read from the database; the fixed time must come out of open_index_row as
  // `ready_at`.
  GuildIndexRow row(std::string guild_id, std::vector<std::uint8_t> sealed) const {
    return {kOrigin, std::move(guild_id), std::move(sealed), 1700000123};
  }

  // Declared before the store so that it is destroyed after it: the fixture lets go of the store
  // while the database folder still exists.
  TempDir dir_;
  std::shared_ptr<profile::ProfileStore> store_;
};

TEST_F(GuildIndex, OwnValueRoundTrip) {
  // Opening does not turn a row away for its `v`: 0 and 2 are listed just as 1 is.
  for (std::uint32_t v : {1u, 0u, 2u}) {
    const wire::IndexValue value{v, "u-me", sample_guild("g1")};
    auto sealed = seal_index_value(*store_, kOrigin, value);
    ASSERT_TRUE(sealed.has_value());
    auto got = open_index_row(*store_, row("g1", *sealed));
    ASSERT_TRUE(got.has_value()) << "v " << v;
    EXPECT_EQ(got->origin, kOrigin);
    EXPECT_EQ(got->user_id, "u-me");
    EXPECT_EQ(got->full, value.full);
    EXPECT_EQ(got->ready_at, 1700000123);
  }
}

// ---- sealed by python3-nacl ----

class PythonSealed : public GuildIndex {
 protected:
  void SetUp() override {
    // The skip returns before the base SetUp, leaving `store_` null; gtest does not run the test
    // body after a skip here.
    if (!testing::have_python_nacl()) GTEST_SKIP() << "no /usr/bin/python3 with python3-nacl on this machine";
    GuildIndex::SetUp();
  }

  // Sealed by python for the row key `row_key` under the store's key.
  std::vector<std::uint8_t> python_seal(const std::string& row_key, const std::string& plain) {
    // Must equal the key built in GuildIndex::SetUp. With another key the cases that expect a
    // failed unseal would still pass, but for the wrong reason.
    std::vector<std::uint8_t> key(profile::kStorageKeyBytes);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
    return testing::python_seal(dir_.path(), key, row_key, plain);
  }
  // Puts `v` last, unlike our own writer, so opening these rows also shows that key order does not
  // matter.
  std::string value_text(std::string_view guild_text) {
    return std::string(R"({"user_id":"u-me","full":)") + std::string(guild_text) + R"(,"v":1})";
  }
};

TEST_F(PythonSealed, OpensDecodesAndPasses) {
  base::log::ScopedCapture logs;
  // The row key is the origin, "|" and the guild id; open_index_row has to arrive at the same key
  // from the row's own columns.
  auto sealed = python_seal(std::string(kOrigin) + "|g1", value_text(kGuildText));
  // The seal adds a fixed number of bytes and no padding, so the length follows from the plain
  // text.
  ASSERT_EQ(sealed.size(), profile::kSealOverhead + value_text(kGuildText).size());
  auto got = open_index_row(*store_, row("g1", sealed));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->origin, kOrigin);
  EXPECT_EQ(got->user_id, "u-me");
  EXPECT_EQ(got->ready_at, 1700000123);
  EXPECT_EQ(got->full.guild.id, "g1");
  EXPECT_EQ(got->full.guild.name, "Gardeners");
  ASSERT_EQ(got->full.channels.size(), 1u);
  // The kind "forum" is not one we know; it decodes to Unknown instead of costing the user the
  // whole guild.
  EXPECT_EQ(got->full.channels[0].kind, wire::ChannelKind::Unknown);
  EXPECT_EQ(got->full.channels[0].position, 3);
  // A row that opens leaves no log record, even with unknown keys and kinds in it.
  EXPECT_TRUE(logs->records().empty());
}

TEST_F(PythonSealed, SkipsWhatItCannotUse) {
  const std::string key_g1 = std::string(kOrigin) + "|g1";
  auto good = python_seal(key_g1, value_text(kGuildText));
  auto tampered = good;
  // Flips one bit past the nonce, so the nonce is intact and it is the authentication that has to
  // fail.
  tampered[profile::kSealNonceBytes + 3] ^= 0x01;
  std::string other_guild = kGuildText;
  // Replaces the nine characters of the guild's own id. The channel's "guild_id":"g1" does not
  // match, because the text sought has a quote right before `id`.
  other_guild.replace(other_guild.find(R"("id":"g1")"), 9, R"("id":"g2")");

  struct Case {
    const char* name;
    GuildIndexRow row;
    // Splits the two ways to skip a row: one that does not unseal is warned about, while one that
    // unseals to something unusable is dropped without a record.
    bool logged;  // "does not unseal"
  };
  // The first four fail at the seal, the short one by a single byte. The last four are sealed
  // properly under the right row key, so they get as far as the decode or the check of the guild
  // id.
  Case cases[] = {
      {"tampered", row("g1", tampered), true},
      {"sealed for another guild's row", row("g1", python_seal(std::string(kOrigin) + "|g2", value_text(kGuildText))),
       true},
      {"sealed for another host", row("g1", python_seal("https://g.example|g1", value_text(kGuildText))), true},
      {"too short to hold a seal", row("g1", std::vector<std::uint8_t>(profile::kSealOverhead - 1, 0)), true},
      {"a value of another guild", row("g1", python_seal(key_g1, value_text(other_guild))), false},
      {"not JSON", row("g1", python_seal(key_g1, "{\"v\":1,")), false},
      {"a v below zero", row("g1", python_seal(key_g1, R"({"v":-1,"user_id":"u","full":)" + kGuildText + "}")), false},
      {"text after the value", row("g1", python_seal(key_g1, value_text(kGuildText) + " x")), false},
  };
  for (auto& c : cases) {
    // A fresh capture for each case, so the counts below cover that row alone.
    base::log::ScopedCapture logs;
    // The row is moved out, which is why `cases` is not const and each case can be used once.
    EXPECT_FALSE(open_index_row(*store_, std::move(c.row)).has_value()) << c.name;
    const auto recs = logs->records();
    if (c.logged) {
      ASSERT_EQ(recs.size(), 1u) << c.name;
      EXPECT_EQ(recs[0].message, kUnsealMessage);
      EXPECT_EQ(recs[0].level, base::log::Level::warn);
      EXPECT_EQ(recs[0].field("host"), kOrigin);
    } else {
      EXPECT_TRUE(recs.empty()) << c.name;
    }
  }
  // The other rows of the same host are still listed.
  EXPECT_TRUE(open_index_row(*store_, row("g1", good)).has_value());
}

TEST_F(GuildIndex, NothingOpensWithoutTheStorageKey) {
  // Sealed by the intact store, so the value is good and the later failure comes from the store it
  // is opened with.
  auto sealed = seal_index_value(*store_, kOrigin, {1, "u", sample_guild("g1")});
  ASSERT_TRUE(sealed.has_value());
  // Shares the database of the intact store but has no storage key.
  auto damaged = profile::ProfileStore::new_damaged("p-1", store_->pool());
  base::log::ScopedCapture logs;
  EXPECT_FALSE(open_index_row(*damaged, row("g1", *sealed)).has_value());
  // A missing key is logged like a failed seal, once for the row; sealing a new value is refused
  // as well.
  EXPECT_EQ(logs->with_message(kUnsealMessage).size(), 1u);
  EXPECT_FALSE(seal_index_value(*damaged, kOrigin, {1, "u", sample_guild("g1")}).has_value());
}

}  // namespace
}  // namespace core::guild
