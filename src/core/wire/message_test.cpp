// Messages, search pages and invites on both decoding roads and written out.
#include "core/wire/message.hpp"

#include <gtest/gtest.h>

#include "core/wire/invite.hpp"
#include "core/wire/roads_test.hpp"
#include "json/record.hpp"

namespace core::wire::brindle_case_core_wire_message_test {
namespace {

using testing::Case;
using testing::run_roads;
using testing::with;

// The values follow the declaration order of `Message`: an empty attachment list, the time, then
// six empty optionals. Adding a member in the middle would shift them.
Message hello() { return Message{"m1", "c1", "g1", "u1", "hi", {}, 1700000000000, {}, {}, {}, {}, {}, {}}; }
// The fourth value is the largest unsigned 32-bit number, so a pass also shows that the upper
// bound is included.
Attachment png() { return Attachment{"ab", "image/png", 10, 4294967295u, 1, "a.png"}; }

// Each row runs one text down both roads, straight from text and through a buffered tree. A row
// holds either the wanted message or the expected error; a fourth text is there when the tree road
// has its own outcome to state.
TEST(MessageRoads, Cases) {
  // The smallest object that reads: the seven required members, with every optional one missing.
  const std::string_view min =
      R"({"id":"m1","channel_id":"c1","guild_id":"g1","author_id":"u1","content":"hi","attachments":[],)"
      R"("created_at_ms":1700000000000})";
  // Prepends the first five members, 77 characters in all, so the expected columns in the table
  // are 77 plus the offset within the rest. `"created_at_ms":1}` alone, 18 characters, ends at
  // column 95.
  auto msg = [](std::string_view rest) {
    return R"({"id":"m1","channel_id":"c1","guild_id":"g1","author_id":"u1","content":"hi",)" + std::string(rest);
  };
  // Fills every member and mixes the forms: the first attachment is an object and the second an
  // array, within the same list. The nested `reactions` value is unknown and has to be skipped
  // whole.
  const std::string all = msg(
      R"("attachments":[{"sha256":"ab","mime":"image/png","size":10,"w":4294967295,"h":1,"name":"a.png"},)"
      R"(["cd","application/pdf",0,null,null,"r.pdf"]],"created_at_ms":-9223372036854775808,"edited_at_ms":5,)"
      R"("nonce":"n1","mentions":["u2"],"reference":{"message_id":"m0","deleted":false},"pinned_at_ms":7,)"
      R"("pinned_by":"u3","reactions":{"x":[1,[2,{"y":null}]]}})");
  // The lowest signed 64-bit time must survive exactly. The reference names no author or snippet,
  // so both stay empty.
  const Message all_want{"m1",
                         "c1",
                         "g1",
                         "u1",
                         "hi",
                         {png(), Attachment{"cd", "application/pdf", 0, {}, {}, "r.pdf"}},
                         INT64_MIN,
                         5,
                         "n1",
                         std::vector<std::string>{"u2"},
                         MessageRef{"m0", {}, {}, false},
                         7,
                         "u3"};
  // Null for each of the six optional members must equal leaving them out, hence the same wanted
  // value as for the minimal text.
  const std::string nulls =
      msg(R"("attachments":[],"created_at_ms":1700000000000,"edited_at_ms":null,"nonce":null,"mentions":null,)"
          R"("reference":null,"pinned_at_ms":null,"pinned_by":null})");
  // An absent list is not an empty one: `attachments` must be there, and null does not stand in
  // for `[]` either.
  const std::string no_attachments = msg(R"("created_at_ms":1})");
  const std::string null_attachments = msg(R"("attachments":null,"created_at_ms":1})");
  // The inner object lacks `name`, so the error sits at its own closing brace, column 148, not at
  // the end of the message.
  const std::string bad_attachment =
      msg(R"("attachments":[{"sha256":"ab","mime":"image/png","size":10,"w":1,"h":1}],"created_at_ms":1})");
  const std::string negative_size =
      msg(R"("attachments":[["ab","image/png",-1,null,null,"a"]],"created_at_ms":1})");
  // 4294967296 is one above the unsigned 32-bit range and must be refused, not wrapped to 0.
  const std::string wide =
      msg(R"("attachments":[["ab","image/png",1,4294967296,null,"a"]],"created_at_ms":1})");
  // Must read as an engaged, empty list, which compares unequal to the message without `mentions`.
  const std::string empty_mentions = msg(R"("attachments":[],"created_at_ms":1700000000000,"mentions":[]})");
  const std::string bad_mentions = msg(R"("attachments":[],"created_at_ms":1,"mentions":["u2",3]})");
  // A reference that is present must be complete. When several members are missing, as in the next
  // text, the first in declared order, `message_id`, is the one named.
  const std::string ref_no_deleted = msg(R"("attachments":[],"created_at_ms":1,"reference":{"message_id":"m0"}})");
  const std::string ref_empty = msg(R"("attachments":[],"created_at_ms":1,"reference":{}})");
  // Numbers are not taken as booleans.
  const std::string ref_deleted_0 =
      msg(R"("attachments":[],"created_at_ms":1,"reference":{"message_id":"m0","deleted":0}})");
  const std::string created_text = msg(R"("attachments":[],"created_at_ms":"1"})");
  // One above the largest signed 64-bit value.
  const std::string created_big = msg(R"("attachments":[],"created_at_ms":9223372036854775808})");
  const std::string edited_text = msg(R"("attachments":[],"created_at_ms":1,"edited_at_ms":"5"})");
  // The repeat is caught as soon as its key is read: 77 plus the 9 characters of `"content"` gives
  // column 86, before its value is looked at.
  const std::string two_contents = msg(R"("content":"again","attachments":[],"created_at_ms":1})");
  // The first null leaves the member empty but still counts as seen, so the second key is a
  // duplicate even though no value was stored.
  const std::string two_mentions = msg(R"("attachments":[],"created_at_ms":1,"mentions":null,"mentions":[]})");
  // Keys match by exact case, so `ID` is skipped as unknown and `id` is then missing at the
  // closing brace.
  const std::string id_case =
      R"({"ID":"m1","channel_id":"c1","guild_id":"g1","author_id":"u1","content":"hi","attachments":[],)"
      R"("created_at_ms":1})";
  // Skipping an unknown member still checks its syntax: the brace after `[1,` is an error at
  // column 129. Both roads give that position, since the tree cannot be built from broken text.
  const std::string bad_skipped = msg(R"("attachments":[],"created_at_ms":1,"extra":{"a":[1,}})");
  // In the short arrays null keeps a place so that a later member can be set: three nulls sit
  // between the edit time and `pinned_by`. Fourteen elements differ by road: the text reader stops
  // at the extra one as trailing, while the tree knows the full length and reports 14.
  const Case<Message> cases[] = {
      {min, hello()},
      {nulls, hello()},
      {all, all_want},
      {empty_mentions, with(hello(), [](Message& m) { m.mentions.emplace(); })},
      // The array form: 9 to 13 elements.
      {R"(["m1","c1","g1","u1","hi",[],1700000000000,null,null])", hello()},
      {R"(["m1","c1","g1","u1","hi",[],1700000000000,null,"n",null,["m0","u2","quote",true]])",
       with(hello(), [](Message& m) { m.nonce = "n", m.reference = MessageRef{"m0", "u2", "quote", true}; })},
      {R"(["m1","c1","g1","u1","hi",[],1700000000000,null,null,null,null,null,"u3"])",
       with(hello(), [](Message& m) { m.pinned_by = "u3"; })},
      {R"(["m1","c1","g1","u1","hi",[],1700000000000,null])", {},
       "invalid length 8, expected struct Message with 13 elements at line 1 column 47"},
      {R"(["m1","c1","g1","u1","hi",[],1,null,null,null,null,null,null,null])", {}, "trailing characters at line 1 column 62",
       "invalid length 14, expected 13 elements in sequence"},
      {no_attachments, {}, "missing field `attachments` at line 1 column 95"},
      {null_attachments, {}, "invalid type: null, expected a sequence at line 1 column 95"},
      {bad_attachment, {}, "missing field `name` at line 1 column 148"},
      {negative_size, {}, "invalid value: integer `-1`, expected u64 at line 1 column 112"},
      {wide, {}, "invalid value: integer `4294967296`, expected u32 at line 1 column 122"},
      {bad_mentions, {}, "invalid type: integer `3`, expected a string at line 1 column 130"},
      {ref_no_deleted, {}, "missing field `deleted` at line 1 column 143"},
      {ref_empty, {}, "missing field `message_id` at line 1 column 126"},
      {ref_deleted_0, {}, "invalid type: integer `0`, expected a boolean at line 1 column 154"},
      {created_text, {}, "invalid type: string \"1\", expected i64 at line 1 column 113"},
      {created_big, {}, "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 129"},
      {edited_text, {}, "invalid type: string \"5\", expected i64 at line 1 column 130"},
      {two_contents, {}, "duplicate field `content` at line 1 column 86"},
      {two_mentions, {}, "duplicate field `mentions` at line 1 column 138"},
      {id_case, {}, "missing field `id` at line 1 column 112"},
      {bad_skipped, {}, "expected value at line 1 column 129", "expected value at line 1 column 129"},
      {R"(null)", {}, "invalid type: null, expected struct Message at line 1 column 4"},
  };
  run_roads(cases);
}

// Two members are optional yet none is defaulted, so the object may omit them while the array
// needs all four elements. Three elements fail at column 14, the end of the last one.
TEST(MessageRefRoads, Cases) {
  const Case<MessageRef> cases[] = {
      {R"({"message_id":"m0","deleted":true})", MessageRef{"m0", {}, {}, true}},
      {R"(["m0",null,"s",false])", MessageRef{"m0", {}, "s", false}},
      {R"(["m0",null,"s"])", {}, "invalid length 3, expected struct MessageRef with 4 elements at line 1 column 14"},
      {R"({"message_id":"m0","deleted":null})", {}, "invalid type: null, expected a boolean at line 1 column 33"},
  };
  run_roads(cases);
}

// Covers both ends of the number ranges: the largest unsigned 64-bit `size` reads, while 1.5 is
// refused as a type and -1 as a value. Stopping before `name` is too short even when the optional
// members are given as null.
TEST(AttachmentRoads, Cases) {
  const Case<Attachment> cases[] = {
      {R"({"sha256":"ab","mime":"image/png","size":10,"w":4294967295,"h":1,"name":"a.png"})", png()},
      {R"({"sha256":"","mime":"x/y","size":18446744073709551615,"name":""})",
       Attachment{"", "x/y", 18446744073709551615u, {}, {}, ""}},
      {R"(["ab","image/png",10,4294967295,1,"a.png"])", png()},
      {R"(["ab","image/png",10,null,null])", {}, "invalid length 5, expected struct Attachment with 6 elements at line 1 column 30"},
      {R"(["ab","image/png",10,null,null,"a",null])", {}, "trailing characters at line 1 column 36",
       "invalid length 7, expected 6 elements in sequence"},
      {R"({"sha256":"ab","mime":"image/png","size":1.5,"name":"a"})", {},
       "invalid type: floating point `1.5`, expected u64 at line 1 column 44"},
      {R"({"sha256":"ab","mime":"image/png","size":1,"h":-1,"name":"a"})", {},
       "invalid value: integer `-1`, expected u32 at line 1 column 49"},
  };
  run_roads(cases);
}

// The message list and pins answers: an array of messages, failing whole.
TEST(MessageListRoads, Cases) {
  // Two good messages do not rescue the third, which has 8 elements: the result is an error, not a
  // partial list. An object around the array is refused as well, unlike in a search page.
  const Case<std::vector<Message>> cases[] = {
      {R"([])", std::vector<Message>{}},
      {R"([["m1","c1","g1","u1","hi",[],1700000000000,null,null],["m1","c1","g1","u1","hi",[],1700000000000,null,null]])",
       std::vector<Message>{hello(), hello()}},
      {R"([["m1","c1","g1","u1","hi",[],1,null,null],["m2","c1","g1","u1","hi",[],2,null,null],)"
       R"(["m3","c1","g1","u1","hi",[],3,null]])",
       {}, "invalid length 8, expected struct Message with 13 elements at line 1 column 120"},
      {R"({"messages":[]})", {}, "invalid type: map, expected a sequence at line 1 column 1"},
  };
  run_roads(cases);
}

// Keys may come in either order and the unknown `total` is ignored. An empty page still has to
// state `has_more`, and null is not taken for an empty list.
TEST(SearchRespRoads, Cases) {
  const Case<SearchResp> cases[] = {
      {R"({"messages":[],"has_more":false})", SearchResp{}},
      {R"({"has_more":true,"messages":[["m1","c1","g1","u1","hi",[],1700000000000,null,null]],"total":9})",
       SearchResp{{hello()}, true}},
      {R"([[],true])", SearchResp{{}, true}},
      {R"({"messages":[]})", {}, "missing field `has_more` at line 1 column 15"},
      {R"({"messages":null,"has_more":false})", {}, "invalid type: null, expected a sequence at line 1 column 16"},
      {R"([[]])", {}, "invalid length 1, expected struct SearchResp with 2 elements at line 1 column 3"},
  };
  run_roads(cases);
}

// The two empty optionals stand for `expires_at` and `max_uses`, which are written as null.
Invite invite() { return Invite{"abc", "g1", "u1", {}, {}, 0, "https://g.org/i/abc"}; }

// Leaving out `expires_at` and `max_uses` works by name but not by position: an array needs seven
// elements, so null fills their places. `uses` and `link` have no such freedom, and a null `link`
// is a type error.
TEST(InviteRoads, Cases) {
  const Case<Invite> cases[] = {
      {R"({"code":"abc","guild_id":"g1","creator_id":"u1","uses":0,"link":"https://g.org/i/abc"})", invite()},
      {R"({"code":"abc","guild_id":"g1","creator_id":"u1","expires_at":null,"max_uses":null,"uses":0,)"
       R"("link":"https://g.org/i/abc","revoked":false})",
       invite()},
      {R"(["abc","g1","u1",null,null,0,"https://g.org/i/abc"])", invite()},
      {R"(["abc","g1","u1",-5,4294967295,7,"l"])", Invite{"abc", "g1", "u1", -5, 4294967295u, 7, "l"}},
      {R"(["abc","g1","u1",null,null,0])", {}, "invalid length 6, expected struct Invite with 7 elements at line 1 column 28"},
      {R"(["abc","g1","u1",null,null,0,"l",null])", {}, "trailing characters at line 1 column 34",
       "invalid length 8, expected 7 elements in sequence"},
      {R"({"code":"abc","guild_id":"g1","creator_id":"u1","uses":0})", {}, "missing field `link` at line 1 column 57"},
      {R"({"code":"abc","guild_id":"g1","creator_id":"u1","uses":0,"link":null})", {},
       "invalid type: null, expected a string at line 1 column 68"},
      {R"({"code":"abc","guild_id":"g1","creator_id":"u1"})", {}, "missing field `uses` at line 1 column 48"},
      {R"({"code":"abc","guild_id":"g1","creator_id":"u1","uses":-1,"link":"l"})", {},
       "invalid value: integer `-1`, expected u32 at line 1 column 57"},
      {R"({"code":"abc","guild_id":"g1","creator_id":"u1","max_uses":4294967296,"uses":0,"link":"l"})", {},
       "invalid value: integer `4294967296`, expected u32 at line 1 column 69"},
      {R"({"code":"abc","guild_id":"g1","creator_id":"u1","expires_at":1.5,"uses":0,"link":"l"})", {},
       "invalid type: floating point `1.5`, expected i64 at line 1 column 64"},
      {R"({"code":"abc","code":"abc","guild_id":"g1","creator_id":"u1","uses":0,"link":"l"})", {},
       "duplicate field `code` at line 1 column 20"},
      {R"({"code":"abc","guild_id":"g1","creator_id":"u1","max_uses":null,"max_uses":3,"uses":0,"link":"l"})", {},
       "duplicate field `max_uses` at line 1 column 74"},
  };
  run_roads(cases);
}

// Has neither an icon nor an expiry; the rows below set those two through `with`, which leaves the
// rest of the preview as built here.
InvitePreview preview() { return InvitePreview{"abc", "g1", "Home", {}, 3, {}, "https://g.org", false}; }

// The object leaves out `expires_at` and still equals the preview, while the array must give all
// eight values. `admin_readable` is last, so dropping it gives a short array in one form and a
// missing field in the other.
TEST(InvitePreviewRoads, Cases) {
  const Case<InvitePreview> cases[] = {
      {R"({"code":"abc","guild_id":"g1","guild_name":"Home","icon_sha256":null,"member_count":3,)"
       R"("origin":"https://g.org","admin_readable":false})",
       preview()},
      {R"(["abc","g1","Home","ic",3,99,"https://g.org",false])",
       with(preview(), [](InvitePreview& p) { p.icon_sha256 = "ic", p.expires_at = 99; })},
      {R"(["abc","g1","Home",null,3,null,"https://g.org"])", {},
       "invalid length 7, expected struct InvitePreview with 8 elements at line 1 column 46"},
      {R"({"code":"abc","guild_id":"g1","guild_name":"Home","member_count":3,"origin":"https://g.org"})", {},
       "missing field `admin_readable` at line 1 column 92"},
      {R"({"code":"abc","guild_id":"g1","guild_name":"Home","member_count":-1,"origin":"o","admin_readable":true})",
       {}, "invalid value: integer `-1`, expected u32 at line 1 column 67"},
  };
  run_roads(cases);
}

// Follows a fault through three levels: a channel with 4 of its 9 elements fails the guild, and
// with it the whole answer, at the column inside the channel. An empty array is too short even for
// a record of one member.
TEST(AcceptInviteRespRoads, Cases) {
  // The inner guild is built from seven values, but the texts give five: the last two may be cut
  // off the array.
  const GuildFull joined{Guild{"g1", "Home", {}, "", "u1", {}, {}}, {}, {}, {}, {}};
  const Case<AcceptInviteResp> cases[] = {
      {R"({"guild":{"guild":["g1","Home",null,"","u1"],"channels":[],"roles":[],"members":[],"voice_states":[]},)"
       R"("welcome":"hi"})",
       AcceptInviteResp{joined}},
      {R"([[["g1","Home",null,"","u1"],[],[],[],[]]])", AcceptInviteResp{joined}},
      {R"({})", {}, "missing field `guild` at line 1 column 2"},
      {R"([])", {}, "invalid length 0, expected struct AcceptInviteResp with 1 element at line 1 column 1"},
      {R"([[["g1","Home",null,"","u1"],[],[],[],[]],1])", {}, "trailing characters at line 1 column 43",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"guild":{"guild":["g1","Home",null,"","u1"],"channels":[["c1","g1","text","x"]],"roles":[],)"
       R"("members":[],"voice_states":[]}})",
       {}, "invalid length 4, expected struct Channel with 9 elements at line 1 column 78"},
  };
  run_roads(cases);
}

// Compares exact text, so member order, nulls, omissions and escapes are all fixed here. The bare
// message ends after `nonce`: its two empty members there are written as null, the later four not
// at all. The tree version sorts the keys by name.
TEST(MessageRecordsEncoding, MembersAndOmissions) {
  struct Case {
    std::string got;
    const char* want;
  };
  // Picks values that a careless writer would spoil. 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, so it shows that sizes stay integers; the name has a line break and quotes that
  // must be escaped.
  const Message replied = with(hello(), [](Message& m) {
    m.attachments = {Attachment{"ab", "image/png", 9007199254740993u, {}, 2, "a\n\"b\".png"}};
    m.nonce = "n1";
    // Engaged but empty, so it must appear as `[]` rather than be omitted.
    m.mentions.emplace();
    // The two bytes are one UTF-8 letter and are expected unescaped in the output. The wanted text
    // puts them in an ordinary literal between raw ones, because a raw literal would keep the
    // backslashes.
    m.reference = MessageRef{"m0", {}, "caf\xC3\xA9", false};
  });
  const Case cases[] = {
      {json::to_json(hello()),
       R"({"id":"m1","channel_id":"c1","guild_id":"g1","author_id":"u1","content":"hi","attachments":[],)"
       R"("created_at_ms":1700000000000,"edited_at_ms":null,"nonce":null})"},
      {json::to_json(replied),
       R"({"id":"m1","channel_id":"c1","guild_id":"g1","author_id":"u1","content":"hi",)"
       R"("attachments":[{"sha256":"ab","mime":"image/png","size":9007199254740993,"w":null,"h":2,)"
       R"("name":"a\n\"b\".png"}],"created_at_ms":1700000000000,"edited_at_ms":null,"nonce":"n1","mentions":[],)"
       R"("reference":{"message_id":"m0","author_id":null,"snippet":"caf)"
       "\xC3\xA9"
       R"(","deleted":false}})"},
      {json::to_json(json::to_value(hello())),
       R"({"attachments":[],"author_id":"u1","channel_id":"c1","content":"hi","created_at_ms":1700000000000,)"
       R"("edited_at_ms":null,"guild_id":"g1","id":"m1","nonce":null})"},
      {json::to_json(SearchResp{{}, true}), R"({"messages":[],"has_more":true})"},
      {json::to_json(invite()),
       R"({"code":"abc","guild_id":"g1","creator_id":"u1","expires_at":null,"max_uses":null,"uses":0,)"
       R"("link":"https://g.org/i/abc"})"},
      {json::to_json(preview()),
       R"({"code":"abc","guild_id":"g1","guild_name":"Home","icon_sha256":null,"member_count":3,"expires_at":null,)"
       R"("origin":"https://g.org","admin_readable":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Written and read back on both roads: the same record.
  const auto text = json::to_json(replied);
  EXPECT_EQ(testing::direct<Message>(text), replied);
  // The tree road has to agree too, including the large size and the empty `mentions`.
  EXPECT_EQ(testing::buffered<Message>(text), replied);
}

}  // namespace
}  // namespace core::wire
