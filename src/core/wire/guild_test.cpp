// The guild records on both decoding roads and in both written forms.
#include "core/wire/guild.hpp"

#include <gtest/gtest.h>

#include "core/wire/roads_test.hpp"
#include "core/wire/voice.hpp"
#include "json/record.hpp"

namespace core::wire::brindle_case_core_wire_guild_test {
namespace {

using testing::Case;
using testing::run_roads;
using testing::with;

// The largest unsigned 64-bit number, 2 to the 64th minus 1; the u suffix is there because the
// literal is beyond the signed 64-bit range. The tables use it as the highest permission set that
// still decodes, and 18446744073709551616, one more, as the first that must fail.
constexpr std::uint64_t kMaxU64 = 18446744073709551615u;

// The smallest record shows the rules that the later tables rely on: object members come in free
// order, unknown members are skipped whatever they hold, keys match by exact case after escapes
// are resolved, and an array lists the fields in declaration order.
TEST(ChannelOverrideRoads, Cases) {
  // allow and deny are numbers in the struct but decimal strings in JSON, so 1024 here must come
  // from "1024", and a bare 1024 in the text is refused.
  const ChannelOverride o{"r1", 1024, 0};
  // A row holds the text, the record it should give, the error of the direct road and, where
  // spelled out, that of the buffered one. Columns count from 1 and show where reading stopped. A
  // bare 1024 ends at column 28, a missing field is noticed at the closing brace, and a repeated
  // key at its own end, column 25. A short array stops just before its bracket, at 12, while a
  // long one stops on the first extra element, at 18. With allow and deny both absent, allow is
  // named, being declared first.
  const Case<ChannelOverride> cases[] = {
      {R"({"role_id":"r1","allow":"1024","deny":"0"})", o},
      {R"({"deny":"0","extra":{"a":[1,{"b":null}]},"allow":"1024","role_id":"r1"})", o},
      {R"({"role\u005fid":"r1","allow":"1024","deny":"0"})", o},
      {R"(["r1","1024","0"])", o},
      {R"({"role_id":"r1","allow":"18446744073709551615","deny":"18446744073709551615"})",
       ChannelOverride{"r1", kMaxU64, kMaxU64}},
      {R"({"role_id":"r1","allow":1024,"deny":"0"})", {}, "invalid type: integer `1024`, expected a string at line 1 column 28"},
      {R"({"role_id":"r1","allow":"18446744073709551616","deny":"0"})", {}, "number too large to fit in target type at line 1 column 46"},
      {R"({"role_id":"r1","allow":"1024","deny":"-1"})", {}, "expected a decimal u64 string at line 1 column 42"},
      {R"({"role_id":"r1","allow":"007","deny":"0"})", {}, "expected a decimal u64 string at line 1 column 29"},
      {R"({"role_id":"r1","allow":" 5","deny":"0"})", {}, "expected a decimal u64 string at line 1 column 28"},
      {R"({"role_id":"r1","allow":"","deny":"0"})", {}, "expected a decimal u64 string at line 1 column 26"},
      {R"({"role_id":"r1","allow":"1024"})", {}, "missing field `deny` at line 1 column 31"},
      {R"({"role_id":"r1"})", {}, "missing field `allow` at line 1 column 16"},
      {R"({"Role_id":"r1","allow":"1","deny":"0"})", {}, "missing field `role_id` at line 1 column 39"},
      {R"({"role_id":"r1","role_id":"r2","allow":"1","deny":"0"})", {}, "duplicate field `role_id` at line 1 column 25"},
      {R"(["r1","1024"])", {}, "invalid length 2, expected struct ChannelOverride with 3 elements at line 1 column 12"},
      {R"(["r1","1024","0","x"])", {}, "trailing characters at line 1 column 18", "invalid length 4, expected 3 elements in sequence"},
      {R"("r1")", {}, "invalid type: string \"r1\", expected struct ChannelOverride at line 1 column 4"},
  };
  run_roads(cases);
}

// Baseline with the five required fields set and last_message_id, overrides, parent_id and color
// absent. Rows change one or two fields of it through with, so a change here shifts the expected
// result of many rows and of the guild and encoding tests below.
Channel text_channel() { return Channel{"c1", "g1", ChannelKind::Text, "general", 0, {}, {}, {}, {}}; }

// Optional members may be missing or null, and both read as absent. An empty overrides list is a
// third state: it gives a present but empty vector, which the writer later keeps as [] instead of
// leaving it out.
TEST(ChannelRoads, Cases) {
  // Holds just the required members, so it also proves that the four optional ones can be left out
  // together.
  const std::string_view min = R"({"id":"c1","guild_id":"g1","kind":"text","name":"general","position":0})";
  // Returns the baseline with only its kind replaced, so the rows about kinds compare the
  // remaining fields as well.
  auto kind = [](ChannelKind k) { return with(text_channel(), [&](Channel& c) { c.kind = k; }); };
  // Kind names are matched by exact case, so "Voice" becomes Unknown instead of an error, whereas
  // a number, null or boolean fails. The object form needs exactly one member holding null. For
  // {"voice":{}} the row carries both a record and an error because the roads differ: the direct
  // one refuses the empty object at column 44, the buffered one takes it as Voice. In the row with
  // last_message_id twice, the first is null yet counts as seen, so the second is a duplicate at
  // column 111. The lowest position is written as -2147483647 - 1 because 2147483648 alone does
  // not fit an int.
  const Case<Channel> cases[] = {
      {min, text_channel()},
      {R"({"id":"c1","guild_id":"g1","kind":"text","name":"general","position":0,"last_message_id":null,)"
       R"("overrides":null,"parent_id":null,"color":null})",
       text_channel()},
      {R"({"id":"c1","guild_id":"g1","kind":"text","name":"general","position":0,"overrides":[]})",
       with(text_channel(), [](Channel& c) { c.overrides.emplace(); })},
      {R"({"id":"c1","guild_id":"g1","kind":"voice","name":"general","position":-3,"last_message_id":"m9",)"
       R"("overrides":[{"role_id":"r1","allow":"1","deny":"2"},["r2","3","4"]],"parent_id":"cat","color":"teal",)"
       R"("read_only":{"nested":[true,{"x":[]}]}})",
       Channel{"c1", "g1", ChannelKind::Voice, "general", -3, "m9",
               std::vector<ChannelOverride>{{"r1", 1, 2}, {"r2", 3, 4}}, "cat", "teal"}},
      // Kinds: three names, every other text is unknown; the one-member object form.
      {R"({"id":"c1","guild_id":"g1","kind":"Voice","name":"general","position":0})", kind(ChannelKind::Unknown)},
      {R"({"id":"c1","guild_id":"g1","kind":"","name":"general","position":0})", kind(ChannelKind::Unknown)},
      {R"({"id":"c1","guild_id":"g1","kind":"unknown","name":"general","position":0})", kind(ChannelKind::Unknown)},
      {R"({"id":"c1","guild_id":"g1","kind":"forum","name":"general","position":0})", kind(ChannelKind::Unknown)},
      {R"({"id":"c1","guild_id":"g1","kind":{"category":null},"name":"general","position":0})",
       kind(ChannelKind::Category)},
      {R"({"id":"c1","guild_id":"g1","kind":{"voice":{}},"name":"general","position":0})", kind(ChannelKind::Voice),
       "invalid type: map, expected unit at line 1 column 44"},
      {R"({"id":"c1","guild_id":"g1","kind":{"category":null,"text":null},"name":"general","position":0})", {},
       "expected value at line 1 column 51", "invalid value: map, expected map with a single key"},
      {R"({"id":"c1","guild_id":"g1","kind":{},"name":"general","position":0})", {}, "expected value at line 1 column 36",
       "invalid value: map, expected map with a single key"},
      {R"({"id":"c1","guild_id":"g1","kind":{"voice":1},"name":"general","position":0})", {},
       "invalid type: integer `1`, expected unit at line 1 column 44"},
      {R"({"id":"c1","guild_id":"g1","kind":3,"name":"general","position":0})", {}, "expected value at line 1 column 35",
       "invalid type: integer `3`, expected string or map"},
      {R"({"id":"c1","guild_id":"g1","kind":null,"name":"general","position":0})", {}, "expected value at line 1 column 35",
       "invalid type: null, expected string or map"},
      {R"({"id":"c1","guild_id":"g1","kind":true,"name":"general","position":0})", {}, "expected value at line 1 column 35",
       "invalid type: boolean `true`, expected string or map"},
      // Position: a signed 32-bit JSON integer.
      {R"({"id":"c1","guild_id":"g1","kind":"text","name":"general","position":2147483647})",
       with(text_channel(), [](Channel& c) { c.position = 2147483647; })},
      {R"({"id":"c1","guild_id":"g1","kind":"text","name":"general","position":-2147483648})",
       with(text_channel(), [](Channel& c) { c.position = -2147483647 - 1; })},
      {R"({"id":"c1","guild_id":"g1","kind":"text","name":"general","position":2147483648})", {},
       "invalid value: integer `2147483648`, expected i32 at line 1 column 79"},
      {R"({"id":"c1","guild_id":"g1","kind":"text","name":"general","position":-2147483649})", {},
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 80"},
      {R"({"id":"c1","guild_id":"g1","kind":"text","name":"general","position":1.0})", {},
       "invalid type: floating point `1.0`, expected i32 at line 1 column 72"},
      {R"({"id":"c1","guild_id":"g1","kind":"text","name":"general","position":"1"})", {},
       "invalid type: string \"1\", expected i32 at line 1 column 72"},
      // Presence.
      {R"({"id":"c1","guild_id":"g1","kind":"text","name":"general"})", {}, "missing field `position` at line 1 column 58"},
      {R"({"id":"c1","kind":"text","position":0})", {}, "missing field `guild_id` at line 1 column 38"},
      {R"({"id":"c1","guild_id":"g1","name":"general","position":0})", {}, "missing field `kind` at line 1 column 57"},
      {R"({"id":"c1","guild_id":"g1","kind":"text","name":"general","position":0,"last_message_id":null,)"
       R"("last_message_id":"m1"})",
       {}, "duplicate field `last_message_id` at line 1 column 111"},
      {R"({"id":"c1","guild_id":"g1","kind":"text","name":"general","position":0,)"
       R"("overrides":[{"role_id":"r1","allow":"1","deny":"0"},{"role_id":"r2","allow":"1","deny":"-0"}]})",
       {}, "expected a decimal u64 string at line 1 column 163"},
      {R"({"id":"c1","guild_id":"g1","kind":"text","name":"general","position":0,"overrides":{}})", {},
       "invalid type: map, expected a sequence at line 1 column 84"},
      // Array form: 5 to 9 elements.
      {R"(["c1","g1","text","general",0])", text_channel()},
      {R"(["c1","g1","voice","general",3,null])",
       with(text_channel(), [](Channel& c) { c.kind = ChannelKind::Voice, c.position = 3; })},
      {R"(["c1","g1","text","general",0,"m1",[],"cat","red"])",
       with(text_channel(), [](Channel& c) {
         // emplace makes overrides present and empty, to match the [] in the seventh slot; leaving
         // it out would mean null. The array in this row fills the full nine slots, whereas the
         // shortest accepted one stops after position.
         c.last_message_id = "m1", c.overrides.emplace(), c.parent_id = "cat", c.color = "red";
       })},
      {R"(["c1","g1","text","general"])", {}, "invalid length 4, expected struct Channel with 9 elements at line 1 column 27"},
      {R"([])", {}, "invalid length 0, expected struct Channel with 9 elements at line 1 column 1"},
      {R"(["c1","g1","text","general",0,null,null,null,null,null])", {}, "trailing characters at line 1 column 51",
       "invalid length 10, expected 9 elements in sequence"},
      {R"(["c1","g1","text","general",0,])", {}, "trailing comma at line 1 column 31",
       "trailing comma at line 1 column 31"},
      {R"(7)", {}, "invalid type: integer `7`, expected struct Channel at line 1 column 1"},
  };
  run_roads(cases);
}

TEST(ChannelKindText, HandedOnAsItsName) {
  // Local to this test and hides the testing::Case template brought in above, since only a kind
  // and its text are needed here.
  struct Case {
    ChannelKind kind;
    const char* text;
  };
  // Unknown is written as "unknown", so a name that was not recognised on reading is not handed
  // on: "forum" decodes to Unknown and goes out again as "unknown".
  for (auto c : {Case{ChannelKind::Text, "\"text\""}, Case{ChannelKind::Voice, "\"voice\""},
                 Case{ChannelKind::Category, "\"category\""}, Case{ChannelKind::Unknown, "\"unknown\""}}) {
    // The first check writes the kind straight to text and the next one goes through a json value
    // first. Both must give the same quoted name, or the two written forms of a record would
    // disagree on its kind.
    EXPECT_EQ(json::to_json(c.kind), c.text);
    EXPECT_EQ(json::to_json(json::to_value(c.kind)), c.text);
  }
}

// 0xff0000 is 16711680, the decimal number the JSON rows carry as color. The last two fields are
// position 2 and perms 8, and perms travels as the string "8".
RoleInfo admin() { return RoleInfo{"r1", "g1", "admin", 0xff0000, 2, 8}; }

// One record mixes three number rules: color is an unsigned 32-bit integer, position a signed
// 32-bit one, and perms an unsigned 64-bit number inside a string. The rows push each to its own
// limits, so swapping two of the types would show up here.
TEST(RoleInfoRoads, Cases) {
  // An integer outside the range is an invalid value, as with color -1 or 4294967296, but a
  // fraction is an invalid type even when it is whole, as with 16.0. In perms a leading plus is
  // refused, like the sign and the leading zeros in the override table. No field is optional, so
  // an array of five fails with length 5. The row without both name and perms reports name, the
  // earlier of the two in declaration order.
  const Case<RoleInfo> cases[] = {
      {R"({"id":"r1","guild_id":"g1","name":"admin","color":16711680,"position":2,"perms":"8"})", admin()},
      {R"(["r1","g1","admin",16711680,2,"8"])", admin()},
      {R"({"id":"r1","guild_id":"g1","name":"admin","color":4294967295,"position":-2147483648,)"
       R"("perms":"18446744073709551615"})",
       RoleInfo{"r1", "g1", "admin", 4294967295u, -2147483647 - 1, kMaxU64}},
      {R"({"id":"r1","guild_id":"g1","name":"admin","color":0,"position":0,"perms":"0"})",
       RoleInfo{"r1", "g1", "admin", 0, 0, 0}},
      {R"({"id":"r1","guild_id":"g1","name":"admin","color":-1,"position":2,"perms":"8"})", {},
       "invalid value: integer `-1`, expected u32 at line 1 column 52"},
      {R"({"id":"r1","guild_id":"g1","name":"admin","color":4294967296,"position":2,"perms":"8"})", {},
       "invalid value: integer `4294967296`, expected u32 at line 1 column 60"},
      {R"({"id":"r1","guild_id":"g1","name":"admin","color":16.0,"position":2,"perms":"8"})", {},
       "invalid type: floating point `16.0`, expected u32 at line 1 column 54"},
      {R"({"id":"r1","guild_id":"g1","name":"admin","color":0,"position":2147483648,"perms":"8"})", {},
       "invalid value: integer `2147483648`, expected i32 at line 1 column 73"},
      {R"({"id":"r1","guild_id":"g1","name":"admin","color":0,"position":2,"perms":8})", {},
       "invalid type: integer `8`, expected a string at line 1 column 74"},
      {R"({"id":"r1","guild_id":"g1","name":"admin","color":0,"position":2,"perms":"+5"})", {},
       "expected a decimal u64 string at line 1 column 77"},
      {R"({"id":"r1","guild_id":"g1","name":"admin","color":0,"position":2,"perms":"18446744073709551616"})", {},
       "number too large to fit in target type at line 1 column 95"},
      {R"({"id":"r1","guild_id":"g1","color":0,"position":2})", {}, "missing field `name` at line 1 column 50"},
      {R"({"id":"r1","guild_id":"g1","name":"admin","color":0,"perms":"8"})", {}, "missing field `position` at line 1 column 64"},
      {R"(["r1","g1","admin",16711680,2])", {}, "invalid length 5, expected struct RoleInfo with 6 elements at line 1 column 29"},
      {R"(["r1","g1","admin",16711680,2,"8",null])", {}, "trailing characters at line 1 column 35",
       "invalid length 7, expected 6 elements in sequence"},
  };
  run_roads(cases);
}

// Baseline member with avatar_sha256 and badge absent and roles empty. Roles is a plain list, not
// an optional one, so the empty list has to be written out in the JSON.
Member alice() { return Member{"u1", "g1", "alice@example.org", "Alice", "", {}, {}, 1700000000, {}}; }

// Of the two optional fields, avatar_sha256 sits in the middle and badge at the end, and this
// decides the array form: badge can be dropped, but avatar_sha256 must keep its slot as null so
// that roles and joined_at stay in place. Eight elements are therefore the shortest accepted
// array.
TEST(MemberRoads, Cases) {
  // The first literal is 104 characters long and opens many rows below, which makes their columns
  // easy to check: "roles":null adds 8 for the key and colon and 4 for the value, so the error is
  // at 116.
  const std::string_view min =
      R"({"user_id":"u1","guild_id":"g1","handle":"alice@example.org","display_name":"Alice","description_md":"",)"
      R"("roles":[],"joined_at":1700000000})";
  // joined_at is a signed 64-bit integer: -1 and 9223372036854775807 are accepted, and one more
  // than the latter fails. The key "Roles" is skipped as unknown, so roles itself is then reported
  // missing at the closing brace. An absent list and a null list are both errors, with different
  // messages. As with channels, a null badge followed by a second badge is a duplicate.
  const Case<Member> cases[] = {
      {min, alice()},
      {R"({"user_id":"u1","guild_id":"g1","handle":"alice@example.org","display_name":"Alice","description_md":"",)"
       R"("avatar_sha256":null,"roles":[],"joined_at":1700000000,"badge":null,"nick":"al"})",
       alice()},
      {R"({"user_id":"u1","guild_id":"g1","handle":"alice@example.org","display_name":"Alice","description_md":"",)"
       R"("avatar_sha256":"ab12","roles":["r1","r2"],"joined_at":9223372036854775807,"badge":"rd"})",
       Member{"u1", "g1", "alice@example.org", "Alice", "", "ab12", {"r1", "r2"}, 9223372036854775807, "rd"}},
      {R"(["u1","g1","alice@example.org","Alice","",null,[],1700000000])", alice()},
      {R"(["u1","g1","alice@example.org","Alice","",null,[],-1,"dev"])",
       with(alice(), [](Member& m) { m.joined_at = -1, m.badge = "dev"; })},
      {R"({"user_id":"u1","guild_id":"g1","handle":"alice@example.org","display_name":"Alice","description_md":"",)"
       R"("joined_at":1700000000})",
       {}, "missing field `roles` at line 1 column 127"},
      {R"({"user_id":"u1","guild_id":"g1","handle":"alice@example.org","display_name":"Alice","description_md":"",)"
       R"("Roles":[],"joined_at":1700000000})",
       {}, "missing field `roles` at line 1 column 138"},
      {R"({"user_id":"u1","guild_id":"g1","handle":"alice@example.org","display_name":"Alice","description_md":"",)"
       R"("roles":null,"joined_at":1700000000})",
       {}, "invalid type: null, expected a sequence at line 1 column 116"},
      {R"({"user_id":"u1","guild_id":"g1","handle":"alice@example.org","display_name":"Alice","description_md":"",)"
       R"("roles":["r1",2],"joined_at":1700000000})",
       {}, "invalid type: integer `2`, expected a string at line 1 column 119"},
      {R"({"user_id":"u1","guild_id":"g1","handle":"alice@example.org","display_name":null,"description_md":"",)"
       R"("roles":[],"joined_at":1700000000})",
       {}, "invalid type: null, expected a string at line 1 column 80"},
      {R"({"user_id":"u1","guild_id":"g1","handle":"alice@example.org","display_name":"Alice","description_md":"",)"
       R"("roles":[],"joined_at":9223372036854775808})",
       {}, "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 146"},
      {R"({"user_id":"u1","guild_id":"g1","handle":"alice@example.org","display_name":"Alice","description_md":"",)"
       R"("roles":[],"joined_at":1.5})",
       {}, "invalid type: floating point `1.5`, expected i64 at line 1 column 130"},
      {R"({"user_id":"u1","guild_id":"g1","handle":"alice@example.org","display_name":"Alice","description_md":"",)"
       R"("roles":[],"joined_at":1,"badge":null,"badge":"x"})",
       {}, "duplicate field `badge` at line 1 column 149"},
      {R"(["u1","g1","alice@example.org","Alice","",null,[]])", {},
       "invalid length 7, expected struct Member with 9 elements at line 1 column 49"},
      {R"(["u1","g1","alice@example.org","Alice",""])", {},
       "invalid length 5, expected struct Member with 9 elements at line 1 column 41"},
      {R"(["u1","g1","alice@example.org","Alice","",null,[],1,null,null])", {}, "trailing characters at line 1 column 58",
       "invalid length 10, expected 9 elements in sequence"},
  };
  run_roads(cases);
}

// The guild's member list answer: a list fails whole on its first bad element.
TEST(MemberListRoads, Cases) {
  // In the broken row the third member lacks joined_at and the fourth element is not valid JSON.
  // The direct road decodes as it reads and stops at the third member, column 162. The buffered
  // road has to read the whole text before it decodes, so it meets the syntax error first, at
  // column 174. Text after the closing bracket fails on both roads with the same position. A wrong
  // object is reported at its opening brace, column 1, but null at its last letter, column 4.
  const Case<std::vector<Member>> cases[] = {
      {R"([])", std::vector<Member>{}},
      {R"([["u1","g1","alice@example.org","Alice","",null,[],1700000000],)"
       R"(["u1","g1","alice@example.org","Alice","",null,[],1700000000]])",
       std::vector<Member>{alice(), alice()}},
      {R"([["u1","g1","h","d","",null,[],1],["u2","g1","h","d","",null,[],2],)"
       R"({"user_id":"u3","guild_id":"g1","handle":"h","display_name":"d","description_md":"","roles":[]},)"
       R"({"broken":})",
       {}, "missing field `joined_at` at line 1 column 162", "expected value at line 1 column 174"},
      {R"({})", {}, "invalid type: map, expected a sequence at line 1 column 1"},
      {R"(null)", {}, "invalid type: null, expected a sequence at line 1 column 4"},
      {R"([] x)", {}, "trailing characters at line 1 column 4", "trailing characters at line 1 column 4"},
  };
  run_roads(cases);
}

// Baseline for a user in no channel: channel_id, rtt_ms and streaming are absent and the four
// flags are false, in the order self_mute, self_deaf, server_mute, mic_error.
VoiceState present() { return VoiceState{"g1", {}, "u1", false, false, false, false, {}, {}}; }

// channel_id, rtt_ms and streaming may each be missing from the object form, yet the array form
// needs eight elements: rtt_ms must have its slot, if only as null, and just the final streaming
// can be dropped. That is why the array of seven fails although the same data passes as an object.
TEST(VoiceStateRoads, Cases) {
  // Zero is a real rtt_ms and differs from null, and 4294967295 is the highest value before the
  // unsigned 32-bit range ends. The nested streaming record takes both forms too: [true,false]
  // sets camera, while {"screen":true,"camera":false} sets screen, because array slots follow
  // declaration order and object members go by name. An empty streaming object names camera first,
  // and one holding camera alone then names screen. An empty guild_id is accepted, since the text
  // is not checked for content.
  const Case<VoiceState> cases[] = {
      {R"({"guild_id":"g1","user_id":"u1","self_mute":false,"self_deaf":false,"server_mute":false,"mic_error":false})",
       present()},
      {R"({"guild_id":"g1","channel_id":null,"user_id":"u1","self_mute":false,"self_deaf":false,"server_mute":false,)"
       R"("mic_error":false,"rtt_ms":null,"streaming":null,"speaking":true})",
       present()},
      {R"({"guild_id":"","channel_id":"v1","user_id":"u1","self_mute":true,"self_deaf":false,"server_mute":true,)"
       R"("mic_error":false,"rtt_ms":4294967295,"streaming":[true,false]})",
       VoiceState{"", "v1", "u1", true, false, true, false, 4294967295u, VoiceStreaming{true, false}}},
      {R"(["g1",null,"u1",false,false,false,false,null])", present()},
      {R"(["g1","v1","u1",false,false,false,false,0,{"screen":true,"camera":false}])",
       with(present(), [](VoiceState& v) { v.channel_id = "v1", v.rtt_ms = 0, v.streaming = VoiceStreaming{false, true}; })},
      {R"({"guild_id":"g1","user_id":"u1","self_mute":false,"mic_error":false})", {}, "missing field `self_deaf` at line 1 column 68"},
      {R"({"Guild_id":"g1","user_id":"u1","self_mute":false,"self_deaf":false,"server_mute":false,"mic_error":false})",
       {}, "missing field `guild_id` at line 1 column 106"},
      {R"({"guild_id":"g1","user_id":"u1","self_mute":false,"self_deaf":false,"server_mute":false,"mic_error":null})",
       {}, "invalid type: null, expected a boolean at line 1 column 104"},
      {R"({"guild_id":"g1","user_id":"u1","self_mute":false,"self_deaf":false,"server_mute":false,"mic_error":false,)"
       R"("rtt_ms":4294967296})",
       {}, "invalid value: integer `4294967296`, expected u32 at line 1 column 125"},
      {R"({"guild_id":"g1","user_id":"u1","self_mute":false,"self_deaf":false,"server_mute":false,"mic_error":false,)"
       R"("rtt_ms":-1})",
       {}, "invalid value: integer `-1`, expected u32 at line 1 column 117"},
      {R"({"guild_id":"g1","user_id":"u1","self_mute":false,"self_deaf":false,"server_mute":false,"mic_error":false,)"
       R"("rtt_ms":12.5})",
       {}, "invalid type: floating point `12.5`, expected u32 at line 1 column 119"},
      {R"({"guild_id":"g1","user_id":"u1","self_mute":false,"self_deaf":false,"server_mute":false,"mic_error":false,)"
       R"("streaming":{}})",
       {}, "missing field `camera` at line 1 column 120"},
      {R"({"guild_id":"g1","user_id":"u1","self_mute":false,"self_deaf":false,"server_mute":false,"mic_error":false,)"
       R"("streaming":{"camera":true}})",
       {}, "missing field `screen` at line 1 column 133"},
      {R"({"guild_id":"g1","user_id":"u1","self_mute":false,"self_deaf":false,"server_mute":false,"mic_error":false,)"
       R"("streaming":[true]})",
       {}, "invalid length 1, expected struct VoiceStreaming with 2 elements at line 1 column 123"},
      {R"({"guild_id":"g1","user_id":"u1","user_id":"u2","self_mute":false,"self_deaf":false,"server_mute":false,)"
       R"("mic_error":false})",
       {}, "duplicate field `user_id` at line 1 column 41"},
      {R"(["g1",null,"u1",false,false,false,false])", {},
       "invalid length 7, expected struct VoiceState with 9 elements at line 1 column 39"},
      {R"(["g1",null,"u1",false,false,false,false,null,null,null])", {}, "trailing characters at line 1 column 51",
       "invalid length 10, expected 9 elements in sequence"},
      {R"(false)", {}, "invalid type: boolean `false`, expected struct VoiceState at line 1 column 5"},
  };
  run_roads(cases);
}

TEST(SpeakingEventRoads, Cases) {
  // All four fields are required here, unlike the voice state, where channel_id may be null; a
  // null channel_id in this event is an error.
  const SpeakingEvent on{"g1", "v1", "u1", true};
  // The flag must be a JSON boolean: 1 fails at column 56. The unknown level member is skipped,
  // and an event without channel_id and on reports channel_id, which is declared first.
  const Case<SpeakingEvent> cases[] = {
      {R"({"guild_id":"g1","channel_id":"v1","user_id":"u1","on":true,"level":0.5})", on},
      {R"(["g1","v1","u1",true])", on},
      {R"({"guild_id":"g1","channel_id":null,"user_id":"u1","on":true})", {}, "invalid type: null, expected a string at line 1 column 34"},
      {R"({"guild_id":"g1","channel_id":"v1","user_id":"u1","on":1})", {},
       "invalid type: integer `1`, expected a boolean at line 1 column 56"},
      {R"({"guild_id":"g1","user_id":"u1"})", {}, "missing field `channel_id` at line 1 column 32"},
      {R"(["g1","v1","u1"])", {}, "invalid length 3, expected struct SpeakingEvent with 4 elements at line 1 column 15"},
  };
  run_roads(cases);
}

// Baseline guild with icon_sha256, is_default and max_upload_mb absent and an empty description.
// The description is required, so it appears in the JSON as "" and may be neither null nor left
// out.
Guild home() { return Guild{"g1", "Home", {}, "", "u1", {}, {}}; }

TEST(GuildRoads, Cases) {
  // "Name":7 passes beside a proper "name" because an unknown key's value is not type checked, but
  // "Name" alone leaves name missing. False and absent are different states of is_default. 1e2 is
  // refused for max_upload_mb although it equals 100, since an exponent makes it a floating point
  // number, shown as 100.0. In arrays the icon slot must be kept as null: dropping it leaves four
  // elements, one short of the five needed, while the last two fields can be left off.
  const Case<Guild> cases[] = {
      {R"({"id":"g1","name":"Home","description":"","owner_id":"u1"})", home()},
      {R"({"id":"g1","name":"Home","icon_sha256":null,"description":"","owner_id":"u1","is_default":null,)"
       R"("max_upload_mb":null,"Name":7})",
       home()},
      {R"({"id":"g1","name":"Home","icon_sha256":"ic","description":"d","owner_id":"u1","is_default":false,)"
       R"("max_upload_mb":4294967295})",
       Guild{"g1", "Home", "ic", "d", "u1", false, 4294967295u}},
      {R"(["g1","Home",null,"","u1"])", home()},
      {R"(["g1","Home",null,"","u1",true])", with(home(), [](Guild& g) { g.is_default = true; })},
      {R"(["g1","Home",null,"","u1",null,25])", with(home(), [](Guild& g) { g.max_upload_mb = 25; })},
      {R"({"id":"g1","name":"Home","owner_id":"u1"})", {}, "missing field `description` at line 1 column 41"},
      {R"({"id":"g1","name":"Home","description":null,"owner_id":"u1"})", {}, "invalid type: null, expected a string at line 1 column 43"},
      {R"({"id":"g1","description":""})", {}, "missing field `name` at line 1 column 28"},
      {R"({"id":"g1","Name":"Home","description":"","owner_id":"u1"})", {}, "missing field `name` at line 1 column 58"},
      {R"({"id":"g1","name":"Home","icon_sha256":5,"description":"","owner_id":"u1"})", {},
       "invalid type: integer `5`, expected a string at line 1 column 40"},
      {R"({"id":"g1","name":"Home","description":"","owner_id":"u1","is_default":1})", {},
       "invalid type: integer `1`, expected a boolean at line 1 column 72"},
      {R"({"id":"g1","name":"Home","description":"","owner_id":"u1","is_default":"true"})", {},
       "invalid type: string \"true\", expected a boolean at line 1 column 77"},
      {R"({"id":"g1","name":"Home","description":"","owner_id":"u1","max_upload_mb":4294967296})", {},
       "invalid value: integer `4294967296`, expected u32 at line 1 column 84"},
      {R"({"id":"g1","name":"Home","description":"","owner_id":"u1","max_upload_mb":25.5})", {},
       "invalid type: floating point `25.5`, expected u32 at line 1 column 78"},
      {R"({"id":"g1","name":"Home","description":"","owner_id":"u1","max_upload_mb":1e2})", {},
       "invalid type: floating point `100.0`, expected u32 at line 1 column 77"},
      {R"({"id":"g1","id":"g1","name":"Home","description":"","owner_id":"u1"})", {}, "duplicate field `id` at line 1 column 15"},
      {R"({"id":"g1","name":"Home","description":"","owner_id":"u1","is_default":null,"is_default":true})", {},
       "duplicate field `is_default` at line 1 column 88"},
      {R"(["g1","Home","","u1"])", {}, "invalid length 4, expected struct Guild with 7 elements at line 1 column 20"},
      {R"(["g1","Home",null,"","u1",null,null,null])", {}, "trailing characters at line 1 column 37",
       "invalid length 8, expected 7 elements in sequence"},
  };
  run_roads(cases);
}

// The whole-guild answer with its four lists empty. Being built on home(), it needs the same guild
// text in the JSON below.
GuildFull empty_full() { return GuildFull{home(), {}, {}, {}, {}}; }

// Checks that the records above also decode when nested, and that an error deep inside keeps its
// column in the outer text. The four lists are required: leaving one out or writing null is an
// error, not an empty list.
TEST(GuildFullRoads, Cases) {
  const std::string_view guild = R"({"id":"g1","name":"Home","description":"","owner_id":"u1"})";
  // Puts the guild in front of the rest, which must begin with a comma and end with the object's
  // closing brace. The prefix is 9 characters and the guild 58, so the character at place n of
  // rest stands at column 67 + n. Without voice_states the rest is 39 long, which gives the error
  // at column 106.
  auto full = [&](std::string_view rest) { return R"({"guild":)" + std::string(guild) + std::string(rest); };
  // This and the texts that follow are named locals, so their characters stay alive while
  // run_roads works through the table.
  const std::string empty_lists = full(R"(,"channels":[],"roles":[],"members":[],"voice_states":[]})");
  // Uses the array form for the list elements inside an object, showing that the two forms can be
  // mixed at different depths. The elements match text_channel(), admin(), alice() and present().
  const std::string populated = full(
      R"(,"channels":[["c1","g1","text","general",0]],"roles":[["r1","g1","admin",16711680,2,"8"]],)"
      R"("members":[["u1","g1","alice@example.org","Alice","",null,[],1700000000]],)"
      R"("voice_states":[["g1",null,"u1",false,false,false,false,null]]})");
  const std::string no_voice = full(R"(,"channels":[],"roles":[],"members":[]})");
  const std::string voice_null = full(R"(,"channels":[],"roles":[],"members":[],"voice_states":null})");
  // The first two members are complete with eight elements and the third has only seven, so the
  // failure must come from the third and discard the entire answer.
  const std::string bad_member = full(
      R"(,"channels":[],"roles":[],"members":[["u1","g1","h","d","",null,[],1],["u2","g1","h","d","",null,[],2],)"
      R"(["u3","g1","h","d","",null,[]]],"voice_states":[]})");
  // The error lies three levels down, in the streaming record of a voice state in the list, and
  // must still name screen as the missing field.
  const std::string bad_streaming = full(
      R"(,"channels":[],"roles":[],"members":[],"voice_states":[{"guild_id":"g1","user_id":"u1","self_mute":false,)"
      R"("self_deaf":false,"server_mute":false,"mic_error":false,"streaming":{"camera":true}}]})");
  // empty_lists is a complete document of 124 characters, so the stray x lands at column 126,
  // after the space.
  const std::string trailing = empty_lists + " x";
  // A guild without owner_id is reported at column 51, the brace that closes the inner guild, not
  // at the end of the text. When guild and members are both missing, guild is named because it is
  // declared first. The array form has no optional slots: four elements are too few and six too
  // many.
  const Case<GuildFull> cases[] = {
      {empty_lists, empty_full()},
      {R"([["g1","Home",null,"","u1"],[],[],[],[]])", empty_full()},
      {populated, GuildFull{home(), {text_channel()}, {admin()}, {alice()}, {present()}}},
      {no_voice, {}, "missing field `voice_states` at line 1 column 106"},
      {voice_null, {}, "invalid type: null, expected a sequence at line 1 column 125"},
      {R"({"channels":[],"roles":[],"voice_states":[]})", {}, "missing field `guild` at line 1 column 44"},
      {R"({"guild":null,"channels":[],"roles":[],"members":[],"voice_states":[]})", {},
       "invalid type: null, expected struct Guild at line 1 column 13"},
      {R"({"guild":{"id":"g1","name":"Home","description":""},"channels":[],"roles":[],"members":[],)"
       R"("voice_states":[]})",
       {}, "missing field `owner_id` at line 1 column 51"},
      {bad_member, {}, "invalid length 7, expected struct Member with 9 elements at line 1 column 199"},
      {bad_streaming, {}, "missing field `screen` at line 1 column 255"},
      {R"([["g1","Home",null,"","u1"],[],[],[]])", {}, "invalid length 4, expected struct GuildFull with 5 elements at line 1 column 36"},
      {R"([["g1","Home",null,"","u1"],[],[],[],[],[]])", {}, "trailing characters at line 1 column 41",
       "invalid length 6, expected 5 elements in sequence"},
      {trailing, {}, "trailing characters at line 1 column 126", "trailing characters at line 1 column 126"},
      {R"("g1")", {}, "invalid type: string \"g1\", expected struct GuildFull at line 1 column 4"},
  };
  run_roads(cases);
}

TEST(VoiceJoinedRoads, Cases) {
  // Four required strings, declared as guild_id, channel_id, lk_token and lk_path; the array form
  // follows this order.
  const VoiceJoined j{"g1", "v1", "tok", "/rtc"};
  // The first row lists the members in reverse to show that their order does not matter. An empty
  // lk_token is kept as an empty string, while a missing field is an error.
  const Case<VoiceJoined> cases[] = {
      {R"({"lk_path":"/rtc","lk_token":"tok","channel_id":"v1","guild_id":"g1"})", j},
      {R"(["g1","v1","tok","/rtc"])", j},
      {R"({"guild_id":"g1","channel_id":"v1","lk_token":"","lk_path":"/rtc"})",
       with(j, [](VoiceJoined& v) { v.lk_token.clear(); })},
      {R"({"guild_id":"g1","channel_id":"v1","lk_token":"tok"})", {}, "missing field `lk_path` at line 1 column 52"},
      {R"({"channel_id":"v1","lk_path":"/rtc"})", {}, "missing field `guild_id` at line 1 column 36"},
      {R"({"guild_id":5,"channel_id":"v1","lk_token":"tok","lk_path":"/rtc"})", {},
       "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"(["g1","v1","tok"])", {}, "invalid length 3, expected struct VoiceJoined with 4 elements at line 1 column 16"},
  };
  run_roads(cases);
}

// The written forms: text in declaration order with each absent member left
// out or written as null, and the sorted value with the same members.
TEST(GuildRecordsEncoding, MembersAndOmissions) {
  // value and want_value hold the text of the sorted form. Rows that only check the direct text
  // put "" in value and nullptr in want_value. The name hides testing::Case inside this test.
  struct Case {
    std::string text;
    std::string value;
    const char* want_text;
    const char* want_value;
  };
  // Writes a record twice: first straight to text, then by way of a json value that is turned into
  // text. The first keeps declaration order, the second sorts the keys, so a channel starts with
  // id in one and guild_id in the other.
  auto both = [](const auto& v) { return std::pair{json::to_json(v), json::to_json(json::to_value(v))}; };
  // Sets all nine fields, so nothing is left out, and gives name quotes and a backslash, which
  // must come out escaped. The -5 stays a plain number while the zero and the largest permission
  // set become strings.
  Channel full_channel{"c1",          "g1", ChannelKind::Unknown, "a \"b\"\\", -5, "m1",
                       std::vector<ChannelOverride>{{"r1", 0, kMaxU64}}, "cat", "teal"};
  // Which absent members appear as null depends on the field: icon_sha256, avatar_sha256,
  // channel_id and rtt_ms are written as null, while the channel's four optional members,
  // is_default, max_upload_mb, badge and streaming are left out. Present values are written even
  // when they are false, 0 or an empty list. Sorting touches only keys: the roles r2, r1 keep
  // their order.
  Case cases[] = {
      {both(text_channel()).first, both(text_channel()).second,
       R"({"id":"c1","guild_id":"g1","kind":"text","name":"general","position":0})",
       R"({"guild_id":"g1","id":"c1","kind":"text","name":"general","position":0})"},
      {both(with(text_channel(), [](Channel& c) { c.overrides.emplace(); })).first, "",
       R"({"id":"c1","guild_id":"g1","kind":"text","name":"general","position":0,"overrides":[]})", nullptr},
      {both(full_channel).first, both(full_channel).second,
       R"({"id":"c1","guild_id":"g1","kind":"unknown","name":"a \"b\"\\","position":-5,"last_message_id":"m1",)"
       R"("overrides":[{"role_id":"r1","allow":"0","deny":"18446744073709551615"}],"parent_id":"cat","color":"teal"})",
       R"({"color":"teal","guild_id":"g1","id":"c1","kind":"unknown","last_message_id":"m1","name":"a \"b\"\\",)"
       R"("overrides":[{"allow":"0","deny":"18446744073709551615","role_id":"r1"}],"parent_id":"cat","position":-5})"},
      {both(home()).first, both(home()).second,
       R"({"id":"g1","name":"Home","icon_sha256":null,"description":"","owner_id":"u1"})",
       R"({"description":"","icon_sha256":null,"id":"g1","name":"Home","owner_id":"u1"})"},
      {both(Guild{"g1", "Home", "ic", "d", "u1", false, 0}).first, both(Guild{"g1", "Home", "ic", "d", "u1", false, 0}).second,
       R"({"id":"g1","name":"Home","icon_sha256":"ic","description":"d","owner_id":"u1","is_default":false,"max_upload_mb":0})",
       R"({"description":"d","icon_sha256":"ic","id":"g1","is_default":false,"max_upload_mb":0,"name":"Home","owner_id":"u1"})"},
      {both(RoleInfo{"r1", "g1", "all", 0, -1, kMaxU64}).first, "",
       R"({"id":"r1","guild_id":"g1","name":"all","color":0,"position":-1,"perms":"18446744073709551615"})", nullptr},
      {both(alice()).first, both(alice()).second,
       R"({"user_id":"u1","guild_id":"g1","handle":"alice@example.org","display_name":"Alice","description_md":"",)"
       R"("avatar_sha256":null,"roles":[],"joined_at":1700000000})",
       R"({"avatar_sha256":null,"description_md":"","display_name":"Alice","guild_id":"g1","handle":"alice@example.org",)"
       R"("joined_at":1700000000,"roles":[],"user_id":"u1"})"},
      {both(with(alice(), [](Member& m) { m.badge = "dev", m.roles = {"r2", "r1"}; })).first, "",
       R"({"user_id":"u1","guild_id":"g1","handle":"alice@example.org","display_name":"Alice","description_md":"",)"
       R"("avatar_sha256":null,"roles":["r2","r1"],"joined_at":1700000000,"badge":"dev"})",
       nullptr},
      {both(present()).first, both(present()).second,
       R"({"guild_id":"g1","channel_id":null,"user_id":"u1","self_mute":false,"self_deaf":false,"server_mute":false,)"
       R"("mic_error":false,"rtt_ms":null})",
       R"({"channel_id":null,"guild_id":"g1","mic_error":false,"rtt_ms":null,"self_deaf":false,"self_mute":false,)"
       R"("server_mute":false,"user_id":"u1"})"},
      {both(with(present(), [](VoiceState& v) { v.streaming = VoiceStreaming{true, false}; })).first, "",
       R"({"guild_id":"g1","channel_id":null,"user_id":"u1","self_mute":false,"self_deaf":false,"server_mute":false,)"
       R"("mic_error":false,"rtt_ms":null,"streaming":{"camera":true,"screen":false}})",
       nullptr},
      {both(SpeakingEvent{"g1", "v1", "u1", false}).first, "",
       R"({"guild_id":"g1","channel_id":"v1","user_id":"u1","on":false})", nullptr},
      {both(empty_full()).first, "",
       R"({"guild":{"id":"g1","name":"Home","icon_sha256":null,"description":"","owner_id":"u1"},)"
       R"("channels":[],"roles":[],"members":[],"voice_states":[]})",
       nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.want_text);
    // A null want_value marks a row without a sorted form to check, so its empty value is not
    // compared.
    if (c.want_value) {
      EXPECT_EQ(c.value, c.want_value);
    }
  }
}

// Whatever the writers leave out or write as null reads back as the same record.
TEST(GuildRecordsEncoding, ReadBackEqual) {
  // One guild has its optional fields absent and the other has them set, with is_default false, so
  // both null and omitted members are covered along with a false that must not come back as
  // absent.
  const Guild guilds[] = {home(), Guild{"g1", "Home", "ic", "d", "u1", false, 25}};
  for (const auto& g : guilds) {
    auto text = json::to_json(g);
    // The same text goes through both roads, and each result must equal the record it was written
    // from. The text is printed if the comparison fails.
    EXPECT_EQ(testing::direct<Guild>(text), g) << text;
    EXPECT_EQ(testing::buffered<Guild>(text), g) << text;
  }
  // The second state has streaming present with default contents. It must come back as present,
  // which an omitted member would not give.
  const VoiceState states[] = {present(), with(present(), [](VoiceState& v) { v.streaming = VoiceStreaming{}; })};
  for (const auto& v : states) {
    auto text = json::to_json(v);
    EXPECT_EQ(testing::direct<VoiceState>(text), v) << text;
    EXPECT_EQ(testing::buffered<VoiceState>(text), v) << text;
  }
}

}  // namespace
}  // namespace core::wire
