/*
 * Pins the exact JSON text of the three record types, and which inputs are read back or refused. A
 * table pairs input texts with the record expected, or with none for a refusal. Error messages are
 * compared word for word with their positions, so a change of wording in the JSON code shows up
 * here.
 */
#include "core/profile/records.hpp"

#include <gtest/gtest.h>

namespace brindle_case_core_profile_records_test {
namespace {

using namespace core::profile;

TEST(ProfileRecords, GenRecordForms) {
  // Empty optionals are left out altogether, not written as null.
  EXPECT_EQ(json::to_json(GenRecord{.gen = 7}), R"({"gen":7})");
  EXPECT_EQ(json::to_json(GenRecord{.gen = 7, .pending = 8, .nonce = "ab"}), R"({"gen":7,"pending":8,"nonce":"ab"})");

  struct Case {
    const char* text;
    std::optional<GenRecord> want;
  };
  // Null counts as absent, unknown keys are skipped, and an array fills the fields by position.
  // The large number is the highest a 64-bit unsigned field can hold. Only gen has no default, so
  // a text with pending alone is refused.
  const Case cases[] = {
      {R"({"gen":5})", GenRecord{.gen = 5}},
      {R"({"gen":5,"pending":null,"nonce":null})", GenRecord{.gen = 5}},
      {R"({"nonce":"x","gen":5,"pending":6,"other":[1]})", GenRecord{.gen = 5, .pending = 6, .nonce = "x"}},
      {"[7]", GenRecord{.gen = 7}},
      {" {\"gen\":18446744073709551615}\r\n\t", GenRecord{.gen = 18446744073709551615ull}},
      {R"({"gen":"5"})", std::nullopt},
      {R"({"gen":-1})", std::nullopt},
      {R"({"pending":5})", std::nullopt},
      {R"({"gen":5} x)", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = json::from_json<GenRecord>(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << json::to_string(got.error());
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

TEST(ProfileRecords, DbGenAndBinding) {
  EXPECT_EQ(json::to_json(DbGen{.gen = 1, .nonce = "00ff"}), R"({"gen":1,"nonce":"00ff"})");
  auto missing = json::from_json<DbGen>("{}");
  ASSERT_FALSE(missing.has_value());
  // Column 2 is the closing brace, where the field is known to be missing.
  EXPECT_EQ(json::to_string(missing.error()), "missing field `gen` at line 1 column 2");

  Binding b{.instance_id = "i1", .account_id = "a1", .handle = "alice@one", .origin = "https://one"};
  const std::string text = json::to_json(b);
  EXPECT_EQ(text, R"({"instance_id":"i1","account_id":"a1","handle":"alice@one","origin":"https://one"})");
  auto back = json::from_json<Binding>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, b);
  auto partial = json::from_json<Binding>(R"({"instance_id":"i1","handle":"h","origin":"o"})");
  ASSERT_FALSE(partial.has_value());
  EXPECT_EQ(json::to_string(partial.error()), "missing field `account_id` at line 1 column 46");
  auto short_array = json::from_json<Binding>(R"(["i","a","h"])");
  ASSERT_FALSE(short_array.has_value());
  // Column 12 is the end of "h", the last element before the bracket.
  EXPECT_EQ(json::to_string(short_array.error()),
            "invalid length 3, expected struct Binding with 4 elements at line 1 column 12");
}

}  // namespace
}  // namespace brindle_case_core_profile_records_test
