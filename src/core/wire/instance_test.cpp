// The health answer and the community document as read from instances, and
// their forms for the pages.
#include "core/wire/instance.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/wire/test_util.hpp"

namespace core::wire::brindle_case_core_wire_instance_test {
namespace {

using testutil::fails_with;
using enum HostRole;

// One expected value serves three spellings. The second text shuffles the keys and carries an
// unknown `uptime` tree that is skipped; the third is the array form, read by position. The second
// role comes out Unknown each time: "mailer" is no known name, while "Account" and "COMMUNITY"
// fail because role names match by exact case.
TEST(Healthz, Decodes) {
  const Healthz want{true, "vizariz", "0.9.1", 1, "one.example", {Community, Unknown}, false};
  for (const char* text : {
           R"({"ok":true,"service":"vizariz","version":"0.9.1","proto":1,"name":"one.example",)"
           R"("roles":["community","mailer"],"test_hooks":false})",
           R"({"test_hooks":false,"roles":["community",{"Account":null}],"name":"one.example","proto":1,)"
           R"("version":"0.9.1","service":"vizariz","ok":true,"uptime":{"s":[1,2]}})",
           R"([true,"vizariz","0.9.1",1,"one.example",["community","COMMUNITY"],false])",
       }) {
    auto got = json::from_json<Healthz>(text);
    // The assertion stops the test before an empty result could be dereferenced below.
    ASSERT_TRUE(got.has_value()) << text << ": " << json::to_string(got.error());
    EXPECT_EQ(*got, want) << text;
  }
  // A role may also be written as a map from its name to null: `{"community":null}` reads as
  // Community, just like the plain string.
  auto both = json::from_json<Healthz>(
      R"({"ok":false,"service":"s","version":"v","proto":0,"name":"n","roles":["account",{"community":null}],"test_hooks":true})");
  ASSERT_TRUE(both.has_value()) << json::to_string(both.error());
  EXPECT_TRUE(both->has_role(Account));
  EXPECT_TRUE(both->has_role(Community));
  // An empty role list is valid, and `has_role` then falls through to false.
  auto none = json::from_json<Healthz>(R"([true,"s","v",1,"n",[],false])");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->roles.empty());
  EXPECT_FALSE(none->has_role(Community));
  // An Unknown entry in the list does not answer for a role that was asked for by name.
  EXPECT_FALSE(want.has_role(Account));
}

// Each refusal pins both wording and column. A missing member shows once the object closes, so
// column 79 is the closing brace. A short array is reported at the end of its last element, one
// column before the bracket: 22 in a text of 23 characters.
TEST(Healthz, Refuses) {
  // The shared start is 47 characters long, so `-1` ends at column 49 and `"1"` at column 50.
  const std::string head = R"({"ok":true,"service":"s","version":"v","proto":)";
  const testutil::Failure failures[] = {
      {R"({"ok":true,"service":"s","version":"v","proto":1,"name":"n","test_hooks":false})",
       "missing field `roles` at line 1 column 79"},
      {R"({"ok":true,"service":"s","version":"v","proto":1,"name":"n","roles":null,"test_hooks":false})",
       "invalid type: null, expected a sequence at line 1 column 72"},
      {head + R"("1","name":"n","roles":[],"test_hooks":false})",
       "invalid type: string \"1\", expected u32 at line 1 column 50"},
      {head + R"(-1,"name":"n","roles":[],"test_hooks":false})",
       "invalid value: integer `-1`, expected u32 at line 1 column 49"},
      {R"({"ok":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 11"},
      {R"([true,"s","v",1,"n",[]])", "invalid length 6, expected struct Healthz with 7 elements at line 1 column 22"},
      {R"([true,"s","v",1,"n",[5],false])", "expected value at line 1 column 22"},
      {R"([true,"s","v",1,"n",[{"community":1}],false])",
       "invalid type: integer `1`, expected unit at line 1 column 35"},
  };
  for (const auto& f : failures) fails_with<Healthz>(f);
}

// Written directly, the members keep the order of the record's declaration; through a value tree
// they come out sorted by name. Unknown is written as "unknown", so the text that an unrecognised
// role arrived with is not kept.
TEST(Healthz, WrittenForThePages) {
  const Healthz h{true, "vizariz", "0.9.1", 1, "one.example", {Account, Community, Unknown}, true};
  EXPECT_EQ(json::to_json(h),
            R"({"ok":true,"service":"vizariz","version":"0.9.1","proto":1,"name":"one.example",)"
            R"("roles":["account","community","unknown"],"test_hooks":true})");
  EXPECT_EQ(json::to_json(json::to_value(h)),
            R"({"name":"one.example","ok":true,"proto":1,"roles":["account","community","unknown"],)"
            R"("service":"vizariz","test_hooks":true,"version":"0.9.1"})");
}

// Also spliced into larger documents below. Its 75 characters count towards the expected column
// 147 in the refusals, so a change here moves that number.
constexpr const char* kLimits = R"({"max_upload_mb":25,"avatar_mb":2,"message_chars":4000,"messages_per_5s":5})";

// Access names match by exact case: "Open" and "invite-only" both give Unknown rather than an
// error, while "open" gives Open. The key may be missing or null with the same result, and the
// array form may stop after seven elements because the eighth is defaulted.
TEST(CommunityDoc, Decodes) {
  const Limits limits{25, 2, 4000, 5};
  const CommunityDoc base{2, 3, 1, "https://g.example", "G", CommunityAccess::OwnInstance, limits, std::nullopt};
  // Each variant copies the base and changes one member, so a failed comparison points at that
  // member.
  CommunityDoc with_key = base;
  with_key.transition_key = "tk";
  CommunityDoc unknown_access = base;
  unknown_access.access = CommunityAccess::Unknown;
  CommunityDoc open = base;
  open.access = CommunityAccess::Open;

  const std::string head = R"({"v":2,"proto":3,"min_client_proto":1,"origin":"https://g.example","name":"G",)";
  struct Case {
    std::string text;
    CommunityDoc want;
  };
  const Case cases[] = {
      {head + R"("access":"own-instance","limits":)" + kLimits + "}", base},
      {head + R"("access":"own-instance","limits":)" + kLimits + R"(,"transition_key":null})", base},
      {head + R"("transition_key":"tk","access":"own-instance","limits":)" + kLimits + "}", with_key},
      {head + R"("access":"invite-only","limits":)" + kLimits + "}", unknown_access},
      {head + R"("access":"Open","limits":)" + kLimits + "}", unknown_access},
      {head + R"("access":"open","limits":[25,2,4000,5]})", open},
      {R"([2,3,1,"https://g.example","G","own-instance",)" + std::string(kLimits) + "]", base},
      {R"([2,3,1,"https://g.example","G","own-instance",[25,2,4000,5],"tk"])", with_key},
      {R"([2,3,1,"https://g.example","G","own-instance",[25,2,4000,5],null])", base},
  };
  for (const auto& c : cases) {
    auto got = json::from_json<CommunityDoc>(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << json::to_string(got.error());
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Only `transition_key` may be left out of the array form, so six elements are too few and a ninth
// is trailing. A null `access` fails at the first letter of null, column 72: the catch-all covers
// unknown names, not a missing name.
TEST(CommunityDoc, Refuses) {
  const std::string head = R"({"v":2,"proto":3,"min_client_proto":1,"origin":"o","name":"G",)";
  const testutil::Failure failures[] = {
      {head + R"("limits":)" + kLimits + "}", "missing field `access` at line 1 column 147"},
      {head + R"("access":"open","limits":{"max_upload_mb":25,"avatar_mb":2,"message_chars":4000}})",
       "missing field `messages_per_5s` at line 1 column 142"},
      {head + R"("access":"open","limits":[25,2,4000]})",
       "invalid length 3, expected struct Limits with 4 elements at line 1 column 97"},
      {R"([2,3,1,"o","G","open"])", "invalid length 6, expected struct CommunityDoc with 8 elements at line 1 column 21"},
      {R"([2,3,1,"o","G","open",[1,2,3,4],null,0])", "trailing characters at line 1 column 38"},
      {head + R"("access":null,"limits":)" + kLimits + "}",
       "expected value at line 1 column 72"},
  };
  for (const auto& f : failures) fails_with<CommunityDoc>(f);
}

// The tree puts `avatar_mb` first, ahead of the declared order, and reading the declared order
// back gives the same limits.
TEST(Limits, ForThePages) {
  EXPECT_EQ(json::to_json(json::to_value(Limits{25, 2, 4000, 5})),
            R"({"avatar_mb":2,"max_upload_mb":25,"message_chars":4000,"messages_per_5s":5})");
  auto back = json::from_json<Limits>(kLimits);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (Limits{25, 2, 4000, 5}));
}

}  // namespace
}  // namespace core::wire
