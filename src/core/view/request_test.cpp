// Decoding of the pages' requests. Every case is decoded twice, straight
// from text and from its parsed Value, and both must agree to the letter.
#include "core/view/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::view::brindle_case_core_view_request_test {
namespace {

// The outcome of one decode, reduced to plain data so that two decodes can be compared with ==.
// Because `text` holds either JSON or a message, `ok` is needed to say which of the two it is.
struct Decoded {
  std::string text;  // the request written back, or the failure's message
  bool ok = false;
};

// The text road: the decoder reads the JSON text itself. On success the request is written back as
// JSON, so a comparison covers what each field holds and not just that decoding worked.
Decoded from_text(std::string_view in) {
  auto r = CoreRequest::from_text(in);
  if (!r) return {r.error().message(), false};
  return {json::to_json(*r), true};
}
// The Value road: the text is parsed first and the request is then built from the parsed tree.
Decoded from_value(std::string_view in) {
  auto v = json::parse_value(in);
  // Text that is not JSON stops here, before any request decoding. The prefix keeps this message
  // apart from the text road's own, so decode() reports a disagreement for malformed input. Syntax
  // faults are therefore tested on CoreRequest::from_text directly and not through decode().
  if (!v) return {"(no value) " + v.error().message(), false};
  auto r = CoreRequest::deserialize(std::move(*v));
  if (!r) return {r.error().message(), false};
  return {json::to_json(*r), true};
}

// Both roads; gives the text road's answer after checking that they agree.
Decoded decode(std::string_view in) {
  // Both checks are EXPECTs, which do not end the test: a disagreement is recorded, the text
  // road's answer is still returned, and the caller goes on to compare it with its own
  // expectation.
  Decoded t = from_text(in);
  Decoded v = from_value(in);
  EXPECT_EQ(t.text, v.text) << "roads disagree on " << in;
  EXPECT_EQ(t.ok, v.ok) << in;
  return t;
}

// Passes when `in` decodes and is written back as exactly `written`. The comparison is on the
// characters, so `written` must have its members in the writer's order, with optional members that
// were left out spelled as null where the writer spells them so.
void expect_ok(std::string_view in, std::string_view written) {
  SCOPED_TRACE(std::string(in));
  Decoded d = decode(in);
  EXPECT_TRUE(d.ok) << d.text;
  EXPECT_EQ(d.text, written);
}
// Passes when `in` is refused with exactly this message. A change in the wording of a failure
// breaks the callers here, even if the same inputs are still refused.
void expect_fail(std::string_view in, std::string_view message) {
  SCOPED_TRACE(std::string(in));
  Decoded d = decode(in);
  EXPECT_FALSE(d.ok) << d.text;
  EXPECT_EQ(d.text, message);
}

// The expectation part of the message for an op's array form that is too short. It counts the op's
// fields, optional ones included, and has a singular: ("LinkParse", 1) gives "struct variant
// CoreRequest::LinkParse with 1 element".
std::string with_elements(std::string_view variant, std::size_t n) {
  return "struct variant CoreRequest::" + std::string(variant) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}
// The expectation part of the message for an array that is too long, which names no type. Zero
// takes the plural, "0 elements in sequence", as the ops without members need.
std::string in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

// Macros rather than constants, because the tables below join them to neighbouring string
// literals, and that joining works on literals alone. This one has the same members in the same
// order as the written form, so it serves as input and as expected output.
#define G R"({"host":"https://g.example","guild_id":"01J0000000000000000000000G"})"
// A host with its two optional members left out. It is used as input; HW is what the writer makes
// of it.
#define H R"({"origin":"https://a.example","host":"a.example","port":443})"
// H as written back: `pin` and `lan` appear as null although the input did not have them.
#define HW R"({"origin":"https://a.example","host":"a.example","port":443,"pin":null,"lan":null})"

// One row drives the whole series of checks in EveryOpWithMembers. The strings are fragments
// without the op and the outer brackets; object() and array() add those.
struct OpCase {
  const char* op;
  // The name that the failure for a too short array gives to this op, passed to with_elements().
  const char* variant;
  // Counts the optional fields too. For invite.create it is 4, although its object form gets by
  // with `guild` and `never`.
  std::size_t fields;
  // Optional members are left out here, so that the row also tests what they become when absent.
  const char* object;     // the members of a minimal object form beside `op`
  // Optional members that were left out show up as null, in field order: invite.create gains
  // `expires_in_s` and `max_uses`. In guild.update `max_upload_mb` stays out, since for that field
  // absent and null are different states.
  const char* written;    // the decoded request written back, after `op`
  // Can need more than the object form does, since an array has no names to tell which field is
  // absent. channel.update needs `guild` and `channel_id` as an object, but four elements as an
  // array, two of them null. It must decode to the same request as `object`.
  const char* min_array;  // the elements of the shortest array form after the op text
  // Must hold exactly `fields` elements, because the test appends one more and expects the failure
  // to report `fields` + 1.
  const char* full_array; // every field's element
  // The first field, in field order, that may not be left out. In guild.create that is `name`,
  // because `host` comes before it but is optional.
  const char* missing;    // the field named when no member is given
  // The other required members are usually given and valid, so that the failure can only come from
  // the intended one. Where two are wrong, the key order decides which one is reported.
  const char* wrong;      // members with one of the wrong JSON type...
  const char* wrong_message;  // ...and the failure
};

// The ops without members.
const char* const kUnitOps[] = {"app.status",   "settings.get",    "profile.get",      "profile.remove_avatar",
                                "profile.forget", "profile.new",   "guild.list",       "voice.leave",
                                "voice.rejoin", "system.wer_status", "update.check",   "update.download",
                                "update.install", "update.status", "update.ack"};

// One row for each op that has members. A new op needs a row here or an entry in kUnitOps, or the
// count at the end of EveryOpWithMembers fails. The written form can differ from the input in more
// than added nulls: profile.set_avatar takes "aGk=" and writes "aGk", without the padding.
const OpCase kOps[] = {
    {"settings.set", "SettingsSet", 1, R"("patch":{})",
     R"("patch":{"language":null,"mic_device_id":null,"speaker_device_id":null})", "{}", "{}", "patch",
     R"("patch":null)", "invalid type: null, expected struct SettingsPatch"},
    {"link.parse", "LinkParse", 1, R"("text":"")", R"("text":"")", R"("")", R"("")", "text", R"("text":null)",
     "invalid type: null, expected a string"},
    {"account.register", "AccountRegister", 4, R"("host":)" H R"(,"code":"c","handle":"h","password":"pw")",
     R"("host":)" HW R"(,"code":"c","handle":"h","password":"pw")", H R"(,"c","h","pw")", H R"(,"c","h","pw")",
     "host", R"("host":"https://a.example","code":"c","handle":"h","password":"pw")",
     R"(invalid type: string "https://a.example", expected struct HostRef)"},
    {"account.login", "AccountLogin", 4, R"("handle":"h","password":"pw","replace_device":false)",
     R"("handle":"h","password":"pw","replace_device":false,"host":null)", R"("h","pw",false)",
     R"("h","pw",false,null)", "handle", R"("handle":"h","password":"pw","replace_device":0)",
     "invalid type: integer `0`, expected a boolean"},
    {"account.logout", "AccountLogout", 1, R"("all":true)", R"("all":true)", "true", "true", "all",
     R"("all":"true")", R"(invalid type: string "true", expected a boolean)"},
    // Of two wrong members the one whose key sorts first is named.
    {"account.change_password", "AccountChangePassword", 2, R"("old_password":"a","new_password":"b")",
     R"("old_password":"a","new_password":"b")", R"("a","b")", R"("a","b")", "old_password",
     R"("old_password":1,"new_password":2)", "invalid type: integer `2`, expected a string"},
    {"profile.update", "ProfileUpdate", 2, R"("display_name":"","description_md":"")",
     R"("display_name":"","description_md":"")", R"("","")", R"("","")", "display_name",
     R"("display_name":"d","description_md":[])", "invalid type: sequence, expected a string"},
    {"profile.set_avatar", "ProfileSetAvatar", 1, R"("file":{"name":"a.png","bytes_b64":"aGk="})",
     R"("file":{"name":"a.png","bytes_b64":"aGk"})", R"(["a.png","aGk"])", R"(["a.png","aGk"])", "file",
     R"("file":"a.png")", R"(invalid type: string "a.png", expected struct UploadFile)"},
    {"guild.create", "GuildCreate", 3, R"("name":"G")", R"("host":null,"name":"G","code":null)", R"(null,"G")",
     R"(null,"G",null)", "name", R"("name":"G","code":5)", "invalid type: integer `5`, expected a string"},
    {"guild.members", "GuildMembers", 1, R"("guild":)" G, R"("guild":)" G, G, G, "guild", R"("guild":"h")",
     R"(invalid type: string "h", expected struct GuildRef)"},
    {"guild.leave", "GuildLeave", 1, R"("guild":)" G, R"("guild":)" G, G, G, "guild", R"("guild":7)",
     "invalid type: integer `7`, expected struct GuildRef"},
    {"guild.update", "GuildUpdate", 3, R"("guild":)" G, R"("guild":)" G R"(,"name":null)", G, G ",null,null",
     "guild", R"("guild":)" G R"(,"max_upload_mb":"5")", R"(invalid type: string "5", expected u32)"},
    {"guild.delete", "GuildDelete", 1, R"("guild":)" G, R"("guild":)" G, G, G, "guild", R"("guild":null)",
     "invalid type: null, expected struct GuildRef"},
    {"invite.preview", "InvitePreview", 1, R"("text":"x")", R"("text":"x")", R"("x")", R"("x")", "text",
     R"("text":{})", "invalid type: map, expected a string"},
    {"invite.accept", "InviteAccept", 1, R"("text":"x")", R"("text":"x")", R"("x")", R"("x")", "text",
     R"("text":true)", "invalid type: boolean `true`, expected a string"},
    {"invite.create", "InviteCreate", 4, R"("guild":)" G R"(,"never":false)",
     R"("guild":)" G R"(,"expires_in_s":null,"never":false,"max_uses":null)", G ",null,false,null",
     G ",null,false,null", "guild", R"("guild":)" G R"(,"never":null)",
     "invalid type: null, expected a boolean"},
    {"invite.revoke", "InviteRevoke", 2, R"("guild":)" G R"(,"code":"c")", R"("guild":)" G R"(,"code":"c")",
     G R"(,"c")", G R"(,"c")", "guild", R"("guild":)" G R"(,"code":1)",
     "invalid type: integer `1`, expected a string"},
    {"channel.create", "ChannelCreate", 6, R"("guild":)" G R"(,"kind":"text","name":"n")",
     R"("guild":)" G R"(,"kind":"text","name":"n","read_only":null,"parent_id":null,"color":null)",
     G R"(,"text","n")", G R"(,"text","n",null,null,null)", "guild",
     R"("guild":)" G R"(,"kind":null,"name":"n")", "invalid type: null, expected string or map"},
    {"channel.update", "ChannelUpdate", 5, R"("guild":)" G R"(,"channel_id":"c")",
     R"("guild":)" G R"(,"channel_id":"c","name":null,"position":null,"read_only":null)", G R"(,"c",null,null)",
     G R"(,"c",null,null,null)", "guild", R"("guild":)" G R"(,"channel_id":"c","position":1.5)",
     "invalid type: floating point `1.5`, expected i32"},
    {"channel.move", "ChannelMove", 4, R"("guild":)" G R"(,"channel_id":"c")",
     R"("guild":)" G R"(,"channel_id":"c","category_id":null,"position":null)", G R"(,"c",null,null)",
     G R"(,"c",null,null)", "guild", R"("guild":)" G R"(,"channel_id":"c","position":"3")",
     R"(invalid type: string "3", expected i32)"},
    {"channel.color", "ChannelColor", 3, R"("guild":)" G R"(,"channel_id":"c")",
     R"("guild":)" G R"(,"channel_id":"c","color":null)", G R"(,"c",null)", G R"(,"c",null)", "guild",
     R"("guild":)" G R"(,"channel_id":"c","color":1)", "invalid type: integer `1`, expected a string"},
    {"channel.delete", "ChannelDelete", 2, R"("guild":)" G R"(,"channel_id":"c")",
     R"("guild":)" G R"(,"channel_id":"c")", G R"(,"c")", G R"(,"c")", "guild",
     R"("guild":)" G R"(,"channel_id":false)", "invalid type: boolean `false`, expected a string"},
    {"message.list", "MessageList", 6, R"("guild":)" G R"(,"channel_id":"c")",
     R"("guild":)" G R"(,"channel_id":"c","before":null,"limit":null,"after":null,"around":null)",
     G R"(,"c",null,null)", G R"(,"c",null,null,null,null)", "guild",
     R"("guild":)" G R"(,"channel_id":"c","limit":-1)", "invalid value: integer `-1`, expected u32"},
    {"message.pin", "MessagePin", 2, R"("guild":)" G R"(,"message_id":"m")",
     R"("guild":)" G R"(,"message_id":"m")", G R"(,"m")", G R"(,"m")", "guild",
     R"("guild":)" G R"(,"message_id":null)", "invalid type: null, expected a string"},
    {"message.unpin", "MessageUnpin", 2, R"("guild":)" G R"(,"message_id":"m")",
     R"("guild":)" G R"(,"message_id":"m")", G R"(,"m")", G R"(,"m")", "guild",
     R"("guild":[1,2],"message_id":"m")", "invalid type: integer `1`, expected a string"},
    {"message.pins", "MessagePins", 2, R"("guild":)" G R"(,"channel_id":"c")",
     R"("guild":)" G R"(,"channel_id":"c")", G R"(,"c")", G R"(,"c")", "guild",
     R"("guild":)" G R"(,"channel_id":3)", "invalid type: integer `3`, expected a string"},
    {"message.search", "MessageSearch", 8, R"("guild":)" G R"(,"q":"")",
     R"("guild":)" G
     R"(,"q":"","channel_id":null,"author_id":null,"has":null,"before":null,"after":null,"limit":null)",
     G R"(,"")", G R"(,"",null,null,null,null,null,null)", "guild", R"("guild":)" G R"(,"q":"","before":1234)",
     "invalid type: integer `1234`, expected a string"},
    {"message.send", "MessageSend", 7, R"("guild":)" G R"(,"channel_id":"c","content":"","attachments":[])",
     R"("guild":)" G
     R"(,"channel_id":"c","content":"","attachments":[],"nonce":null,"reply_to":null,"reply_mention":null)",
     G R"(,"c","",[],null)", G R"(,"c","",[],null,null,null)", "guild",
     R"("guild":)" G R"(,"channel_id":"c","content":"","attachments":null)",
     "invalid type: null, expected a sequence"},
    {"message.cancel_send", "MessageCancelSend", 1, R"("nonce":"")", R"("nonce":"")", R"("")", R"("")", "nonce",
     R"("nonce":0)", "invalid type: integer `0`, expected a string"},
    {"message.edit", "MessageEdit", 3, R"("guild":)" G R"(,"message_id":"m","content":"")",
     R"("guild":)" G R"(,"message_id":"m","content":"")", G R"(,"m","")", G R"(,"m","")", "guild",
     R"("guild":)" G R"(,"message_id":"m","content":null)", "invalid type: null, expected a string"},
    {"message.delete", "MessageDelete", 2, R"("guild":)" G R"(,"message_id":"m")",
     R"("guild":)" G R"(,"message_id":"m")", G R"(,"m")", G R"(,"m")", "guild",
     R"("guild":)" G R"(,"message_id":["m"])", "invalid type: sequence, expected a string"},
    {"typing.start", "TypingStart", 2, R"("guild":)" G R"(,"channel_id":"c")",
     R"("guild":)" G R"(,"channel_id":"c")", G R"(,"c")", G R"(,"c")", "guild",
     R"("guild":{"host":"h","guild_id":1},"channel_id":"c")", "invalid type: integer `1`, expected a string"},
    {"media.fetch", "MediaFetch", 1, R"("source":{"kind":"avatar","host":"h","sha256":"s"})",
     R"("source":{"kind":"avatar","host":"h","sha256":"s"})", R"(["avatar","h","s"])",
     R"(["attachment","h","s"])", "source", R"("source":null)", "invalid type: null, expected struct MediaSource"},
    {"voice.join", "VoiceJoin", 2, R"("guild":)" G R"(,"channel_id":"c")", R"("guild":)" G R"(,"channel_id":"c")",
     G R"(,"c")", G R"(,"c")", "guild", R"("guild":)" G R"(,"channel_id":{})",
     "invalid type: map, expected a string"},
    {"voice.set_state", "VoiceSetState", 3, R"("self_mute":true,"self_deaf":false,"mic_error":false)",
     R"("self_mute":true,"self_deaf":false,"mic_error":false)", "true,false,false", "true,false,false",
     "self_mute", R"("self_mute":true,"self_deaf":false,"mic_error":null)",
     "invalid type: null, expected a boolean"},
    {"voice.speaking", "VoiceSpeaking", 1, R"("on":false)", R"("on":false)", "false", "false", "on", R"("on":1)",
     "invalid type: integer `1`, expected a boolean"},
    {"voice.rtt", "VoiceRtt", 1, R"("rtt_ms":0)", R"("rtt_ms":0)", "0", "0", "rtt_ms", R"("rtt_ms":1.5)",
     "invalid type: floating point `1.5`, expected u32"},
    {"host.rtt", "HostRtt", 1, R"("host":"https://h")", R"("host":"https://h")", R"("https://h")",
     R"("https://h")", "host", R"("host":{})", "invalid type: map, expected a string"},
    {"host.retry_now", "HostRetryNow", 1, R"("host":"https://h")", R"("host":"https://h")", R"("https://h")",
     R"("https://h")", "host", R"("host":null)", "invalid type: null, expected a string"},
    {"host.limits", "HostLimits", 1, R"("host":"https://h")", R"("host":"https://h")", R"("https://h")",
     R"("https://h")", "host", R"("host":[])", "invalid type: sequence, expected a string"},
    {"attachment.export", "AttachmentExport", 3, R"("host":"h","sha256":"abc","name":"n")",
     R"("host":"h","sha256":"abc","name":"n")", R"("h","abc","n")", R"("h","abc","n")", "host",
     R"("host":"h","sha256":"abc","name":1)", "invalid type: integer `1`, expected a string"},
    {"system.wer_set", "SystemWerSet", 1, R"("exclude":false)", R"("exclude":false)", "false", "false", "exclude",
     R"("exclude":"true")", R"(invalid type: string "true", expected a boolean)"},
};

// Builds the object form with `op` first, as the writer does, so the result serves as input and as
// expected output. object("voice.rtt", R"("rtt_ms":0)") gives {"op":"voice.rtt","rtt_ms":0}.
// Nothing is escaped; the arguments must already be valid JSON pieces.
std::string object(std::string_view op, std::string_view members) {
  std::string s = R"({"op":")" + std::string(op) + "\"";
  // Without members there must be no comma either, or the text would not be JSON.
  if (!members.empty()) s += "," + std::string(members);
  return s + "}";
}
// Builds the array form: the op's name, then its fields by position. array("voice.rtt", "0") gives
// ["voice.rtt",0]. The lengths in the failures do not count the name, so this one has length 1.
std::string array(std::string_view op, std::string_view elements) {
  std::string s = R"([")" + std::string(op) + "\"";
  if (!elements.empty()) s += "," + std::string(elements);
  return s + "]";
}
// The elements of an array text without its last one.
std::string drop_last(std::string_view elements) {
  // Parsed rather than cut at the last comma, because that comma may stand inside an element: the
  // elements of guild.leave are a single object that has a comma of its own.
  json::Value v = json::parse_value("[" + std::string(elements) + "]").value();
  // Needs at least one element to remove, which each `min_array` in kOps has.
  v.as_array().pop_back();
  std::string s = json::to_json(v);
  // Takes off the brackets added above: "true,false,false" becomes [true,false] and then
  // "true,false". A single element leaves an empty string, from which array() makes an array with
  // the name alone.
  return s.substr(1, s.size() - 2);
}

// Runs each row of kOps through both forms: the accepted shapes first, then a missing member, a
// wrong type, and arrays one element too short and one too long.
TEST(CoreRequestDecode, EveryOpWithMembers) {
  std::size_t seen = 0;
  for (const auto& c : kOps) {
    SCOPED_TRACE(c.op);
    // The one expected text for the minimal object, the object with unknown members and the
    // shortest array. All three must decode to the same request.
    const std::string written = object(c.op, c.written);
    expect_ok(object(c.op, c.object), written);
    // Unknown members are skipped, whatever they hold.
    expect_ok(object(c.op, std::string(c.object) + R"(,"zz":[{"op":1}],"Op":null)"), written);
    // Fields past the end of the shortest array must come out just as members left out of the
    // object do, since the expected text is the same.
    expect_ok(array(c.op, c.min_array), written);
    // Checked for success alone, because the full array need not be the same request as `written`.
    // The media.fetch row names another kind, and the last null of guild.update sets
    // `max_upload_mb` to null where the shortest form leaves it absent.
    EXPECT_TRUE(decode(array(c.op, c.full_array)).ok);
    // With no member given, several fields can be missing at once; the failure names the first
    // required one in field order.
    expect_fail(object(c.op, ""), "missing field `" + std::string(c.missing) + "`");
    expect_fail(object(c.op, c.wrong), c.wrong_message);
    // One element below the shortest form. The length found comes from parsing `min_array`, the
    // length expected from the full field count, so the two can lie further apart than one. For
    // message.send the shortest form has 5 elements: the failure says length 4, expected 7
    // elements.
    expect_fail(array(c.op, drop_last(c.min_array)),
                "invalid length " + std::to_string(json::parse_value("[" + std::string(c.min_array) + "]")->as_array().size() - 1) +
                    ", expected " + with_elements(c.variant, c.fields));
    // One element too many, which is refused and not skipped as an unknown member would be. For
    // voice.set_state this gives "invalid length 4, expected 3 elements in sequence". The message
    // differs in form from the one for a short array.
    expect_fail(array(c.op, std::string(c.full_array) + ",0"),
                "invalid length " + std::to_string(c.fields + 1) + ", expected " + in_sequence(c.fields));
    auto r = CoreRequest::from_text(object(c.op, c.object));
    // An ASSERT, since the next line reaches into the result. On failure it leaves the test, so
    // the remaining rows and the final count are not checked in that run.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->op_name(), c.op);
    ++seen;
  }
  // Ties the two tables to the number of ops the code under test declares: when kOpCount grows,
  // this fails until the new op has a row in kOps or an entry in kUnitOps.
  EXPECT_EQ(seen + std::size(kUnitOps), kOpCount);
}

// An op without members ignores whatever members an object gives it, but its array form must hold
// the name and nothing else.
TEST(CoreRequestDecode, EveryOpWithoutMembers) {
  for (const char* op : kUnitOps) {
    SCOPED_TRACE(op);
    const std::string written = object(op, "");
    expect_ok(object(op, ""), written);
    // `all` is a real member of account.logout, yet for these ops it counts as unknown and is
    // skipped, and it does not appear in the written form.
    expect_ok(object(op, R"("extra":{"a":[1,2]},"all":true)"), written);
    expect_ok(array(op, ""), written);
    // Even null counts as an element. It does not stand for "nothing given".
    expect_fail(array(op, "null"), "invalid length 1, expected 0 elements in sequence");
    EXPECT_EQ(CoreRequest::from_text(object(op, ""))->op_name(), op);
  }
}

// The op names in their order, as the unknown-op message lists them.
std::string all_op_names() {
  // Spelled out rather than gathered from kOps and kUnitOps, because the order is part of the
  // message and the ops with and without members are mixed in it. A new op must be added here at
  // its right place too.
  std::string s = "one of ";
  for (const auto& c : std::initializer_list<const char*>{
           "app.status", "settings.get", "settings.set", "link.parse", "account.register", "account.login",
           "account.logout", "account.change_password", "profile.get", "profile.update", "profile.set_avatar",
           "profile.remove_avatar", "profile.forget", "profile.new", "guild.list", "guild.create",
           "guild.members", "guild.leave", "guild.update", "guild.delete", "invite.preview", "invite.accept",
           "invite.create", "invite.revoke", "channel.create", "channel.update", "channel.move", "channel.color",
           "channel.delete", "message.list", "message.pin", "message.unpin", "message.pins", "message.search",
           "message.send", "message.cancel_send", "message.edit", "message.delete", "typing.start",
           "media.fetch", "voice.join", "voice.leave", "voice.set_state", "voice.speaking", "voice.rtt",
           "voice.rejoin", "host.rtt", "host.retry_now", "host.limits", "attachment.export",
           "system.wer_status", "system.wer_set", "update.check", "update.download", "update.install",
           "update.status", "update.ack"}) {
    // "one of " is 7 characters long, so the size is 7 just before the first name and greater from
    // then on. That puts a comma between names and none before the first.
    if (s.size() > 7) s += ", ";
    s += "`" + std::string(c) + "`";
  }
  return s;
}

// How `op` is found and checked, before the members of the chosen op matter.
TEST(CoreRequestDecode, TheOpMember) {
  const std::string names = all_op_names();
  // The name is compared as it stands, without folding case or trimming blanks, and the message
  // quotes it unchanged. The array form in the third case gives the same message as the object
  // form.
  expect_fail(R"({"op":"App.Status"})", "unknown variant `App.Status`, expected " + names);
  expect_fail(R"({"op":" app.status"})", "unknown variant ` app.status`, expected " + names);
  expect_fail(R"(["app.status "])", "unknown variant `app.status `, expected " + names);
  // An `op` that is not a string is a type failure and not an unknown name, so the list of names
  // is not given. A null `op` is treated in the same way and not as a missing one.
  expect_fail(R"({"op":1})", "invalid type: integer `1`, expected variant identifier");
  expect_fail(R"({"op":null,"all":true})", "invalid type: null, expected variant identifier");
  expect_fail(R"({"all":true})", "missing field `op`");
  // An empty array has no place for the name, and is reported just like an object without `op`.
  expect_fail(R"([])", "missing field `op`");
  // The bare name is refused even for an op without members: a request must be an object or an
  // array. Named values inside a request, such as a channel's kind, do accept a bare string.
  expect_fail(R"("app.status")", R"(invalid type: string "app.status", expected internally tagged enum CoreRequest)");
  expect_fail(R"(5)", "invalid type: integer `5`, expected internally tagged enum CoreRequest");
  // Wherever `op` stands.
  expect_ok(R"({"guild":)" G R"(,"op":"guild.members"})", R"({"op":"guild.members","guild":)" G "}");
  // A repeated key keeps its last value, `op` included.
  expect_ok(R"({"op":"account.logout","all":true,"all":false})", R"({"op":"account.logout","all":false})");
  // The choice of op has to wait for the end of the object. A decoder that settled on the first
  // `op` would take app.status and skip `all`; here the later account.logout wins and uses the
  // `all` that stood before it.
  expect_ok(R"({"op":"app.status","all":true,"op":"account.logout"})", R"({"op":"account.logout","all":true})");
  // Names are matched exactly.
  expect_fail(R"({"op":"account.logout","All":true})", "missing field `all`");
}

// Uses the text road alone. A parsed Value has no positions left, and from_value() marks its parse
// failures with a prefix that would make decode() report a difference.
TEST(CoreRequestDecode, SyntaxFaultsKeepTheirPosition) {
  // The fault is the closing brace after the comma, on the second line of the input.
  auto r = CoreRequest::from_text("{\"op\":\"app.status\",\n \"x\": [1,}");
  ASSERT_FALSE(r);
  // Checks that the failure carries a position, without fixing which one; the next input pins the
  // exact line and column.
  EXPECT_TRUE(r.error().positioned);
  r = CoreRequest::from_text(R"({"op":"voice.rtt","rtt_ms":1} x)");
  ASSERT_FALSE(r);
  // A complete request followed by more text is refused. Columns count from 1: the request fills
  // columns 1 to 29, the blank is column 30 and the `x` is column 31, so the blank itself is not
  // the fault.
  EXPECT_EQ(r.error().message(), "trailing characters at line 1 column 31");
}

// The limits of the number types and the refusal of anything that merely looks like a number or a
// boolean.
TEST(CoreRequestDecode, NumbersAndBooleans) {
  struct Case {
    const char* in;
    const char* result;  // written back, or the failure
  };
  // An integer outside the range is an "invalid value", while another JSON type is an "invalid
  // type". A number with a fraction or an exponent counts as floating point even when it is whole,
  // so 5.0 and 1e3 are refused. For u32 the last good value is 4294967295. 18446744073709551616 is
  // one more than u64 holds; it is read as floating point, so its failure is about the type and
  // not the range.
  const Case cases[] = {
      {R"({"op":"voice.rtt","rtt_ms":4294967295})", R"({"op":"voice.rtt","rtt_ms":4294967295})"},
      {R"({"op":"voice.rtt","rtt_ms":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"op":"voice.rtt","rtt_ms":-3})", "invalid value: integer `-3`, expected u32"},
      {R"({"op":"voice.rtt","rtt_ms":5.0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"op":"voice.rtt","rtt_ms":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"op":"voice.rtt","rtt_ms":"5"})", R"(invalid type: string "5", expected u32)"},
      {R"({"op":"channel.move","guild":)" G R"(,"channel_id":"c","position":-3})",
       R"({"op":"channel.move","guild":)" G R"(,"channel_id":"c","category_id":null,"position":-3})"},
      {R"({"op":"channel.move","guild":)" G R"(,"channel_id":"c","position":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"op":"channel.move","guild":)" G R"(,"channel_id":"c","position":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"op":"invite.create","guild":)" G R"(,"never":false,"expires_in_s":18446744073709551615})",
       R"({"op":"invite.create","guild":)" G
       R"(,"expires_in_s":18446744073709551615,"never":false,"max_uses":null})"},
      {R"({"op":"invite.create","guild":)" G R"(,"never":false,"expires_in_s":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"op":"invite.create","guild":)" G R"(,"never":false,"expires_in_s":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"op":"invite.create","guild":)" G R"(,"never":false,"max_uses":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"op":"invite.create","guild":)" G R"(,"never":0})", "invalid type: integer `0`, expected a boolean"},
      // Of several wrong members the one whose key sorts first.
      {R"({"op":"invite.create","never":"x","max_uses":-1,"guild":1,"expires_in_s":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"op":"message.list","limit":-1,"guild":1,"channel_id":2,"before":3})",
       "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Comparing the text is enough to tell success from failure here: a request written back
    // starts with a brace, and none of the expected messages does.
    EXPECT_EQ(decode(c.in).text, c.result);
  }
}

// In guild.update an absent `max_upload_mb`, a null one and a number are three different requests,
// and must stay so through decoding and writing.
TEST(CoreRequestDecode, MaxUploadMbHasThreeStates) {
  struct Case {
    const char* in;
    // The outer optional says whether the member was given, the inner one whether it was null or a
    // number. Flattening the two would make absent and null the same.
    std::optional<std::optional<std::uint32_t>> max;
  };
  const Case cases[] = {
      {R"({"op":"guild.update","guild":)" G "}", std::nullopt},
      {R"({"op":"guild.update","guild":)" G R"(,"max_upload_mb":null})", std::optional<std::uint32_t>{}},
      {R"({"op":"guild.update","guild":)" G R"(,"max_upload_mb":25})", std::optional<std::uint32_t>{25}},
      {R"({"op":"guild.update","guild":)" G R"(,"max_upload_mb":0})", std::optional<std::uint32_t>{0}},
      {R"(["guild.update",)" G "]", std::nullopt},
      {R"(["guild.update",)" G R"(,null])", std::nullopt},
      {R"(["guild.update",)" G R"(,null,null])", std::optional<std::uint32_t>{}},
      {R"(["guild.update",)" G R"(,"n",7])", std::optional<std::uint32_t>{7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Road 0 is the text, road 1 the parsed Value. decode() is not used because it returns text,
    // and here the field itself has to be looked at.
    for (auto road : {0, 1}) {
      auto r = road == 0 ? CoreRequest::from_text(c.in) : CoreRequest::deserialize(json::parse_value(c.in).value());
      ASSERT_TRUE(r) << r.error().message();
      // Comparing nested optionals compares both levels, so an absent limit does not equal a null
      // one.
      EXPECT_EQ(std::get<request::GuildUpdate>(*r).max_upload_mb, c.max);
      // Written back and read again, the state survives.
      auto again = CoreRequest::from_text(json::to_json(*r));
      ASSERT_TRUE(again);
      // Holds only if the writer leaves out an absent limit and writes a null one as null. Writing
      // null for both would turn the first state into the second on the next read. Requests that
      // came in as arrays are read back from the object form here.
      EXPECT_EQ(std::get<request::GuildUpdate>(*again).max_upload_mb, c.max);
    }
  }
  // The refused numbers go through expect_fail(), which covers both roads by itself.
  expect_fail(R"({"op":"guild.update","guild":)" G R"(,"max_upload_mb":4294967296})",
              "invalid value: integer `4294967296`, expected u32");
  expect_fail(R"({"op":"guild.update","guild":)" G R"(,"max_upload_mb":-1})",
              "invalid value: integer `-1`, expected u32");
}

// A kind may be a bare name or an object with that name as its single key. Unlike the language and
// the media kind in ArgumentRecords, a name that is not known is accepted and becomes `unknown`.
TEST(CoreRequestDecode, ChannelKind) {
  // Ends right after `"kind":` with the object still open, so each case adds the value and one
  // closing brace. `name` stands before `kind` here but after it in the expected text, because the
  // writer keeps field order and not input order.
  const std::string pre = R"({"op":"channel.create","guild":)" G R"(,"name":"n","kind":)";
  const std::string out = R"({"op":"channel.create","guild":)" G R"(,"kind":")";
  const std::string post = R"(","name":"n","read_only":null,"parent_id":null,"color":null})";
  expect_ok(pre + R"("voice"})", out + "voice" + post);
  expect_ok(pre + R"("forum"})", out + "unknown" + post);
  // Case matters, but the result is `unknown` and not a failure.
  expect_ok(pre + R"("Text"})", out + "unknown" + post);
  // `unknown` may be sent by name as well, so a request that was written back with it can be read
  // again.
  expect_ok(pre + R"("unknown"})", out + "unknown" + post);
  expect_ok(pre + R"({"category":null}})", out + "category" + post);
  // The object form treats a name that is not known in the same way as the bare string does. Its
  // content here is an empty object, which is accepted in place of null.
  expect_ok(pre + R"({"forum":{}}})", out + "unknown" + post);
  expect_fail(pre + "1}", "invalid type: integer `1`, expected string or map");
  // The content under the key must stand for nothing. A number does not, even though the name
  // itself is good.
  expect_fail(pre + R"({"text":1}})", "invalid type: integer `1`, expected unit");
  // Exactly one key is required: none and two give the same failure.
  expect_fail(pre + R"({}})", "invalid value: map, expected map with a single key");
  expect_fail(pre + R"({"text":null,"voice":null}})", "invalid value: map, expected map with a single key");
  // A repeated key in the one-member object collapses, as in a Value.
  expect_ok(pre + R"({"voice":null,"voice":{}}})", out + "voice" + post);
}

// The records nested inside requests: SettingsPatch, MediaSource, HostRef and GuildRef, each as an
// object and most of them also as an array.
TEST(CoreRequestDecode, ArgumentRecords) {
  // Three names are listed after "one of"; the media kind has two, and its message joins them with
  // "or" instead.
  const std::string names = "one of `system`, `fr`, `en`";
  struct Case {
    std::string in;
    std::string result;
  };
  // Each of these prefixes stops where the record begins and leaves the request's object open, so
  // a case supplies the record followed by one closing brace.
  const std::string set = R"({"op":"settings.set","patch":)";
  const std::string login = R"({"op":"account.login","handle":"h","password":"p","replace_device":true,"host":)";
  const std::string media = R"({"op":"media.fetch","source":)";
  const std::string members = R"({"op":"guild.members","guild":)";
  // In the array form a record needs each of its elements, optional ones too: four elements are
  // too few for HostRef although `lan` may be left out of the object. One too many gives the
  // shorter message without the type's name. Missing members are named in field order, so
  // {"sha256":"s"} reports `kind` and not `host`. The port is a u16, with 65535 accepted and 65536
  // refused. An unknown language fails, and so does a known one in capitals.
  const Case cases[] = {
      {set + R"({"language":"fr","mic_device_id":""}})",
       R"({"op":"settings.set","patch":{"language":"fr","mic_device_id":"","speaker_device_id":null}})"},
      {set + R"({"language":{"en":null}}})",
       R"({"op":"settings.set","patch":{"language":"en","mic_device_id":null,"speaker_device_id":null}})"},
      {set + R"({"language":null,"mic_device_id":null,"speaker_device_id":null}})",
       R"({"op":"settings.set","patch":{"language":null,"mic_device_id":null,"speaker_device_id":null}})"},
      {set + R"({"language":"FR"}})", "unknown variant `FR`, expected " + names},
      {set + R"({"language":"de"}})", "unknown variant `de`, expected " + names},
      {set + R"({"language":{"fr":1}}})", "invalid type: integer `1`, expected unit"},
      {set + R"({"language":1}})", "invalid type: integer `1`, expected string or map"},
      {set + R"([null,null]})", "invalid length 2, expected struct SettingsPatch with 3 elements"},
      {media + R"({"kind":"Avatar","host":"h","sha256":"s"}})",
       "unknown variant `Avatar`, expected `avatar` or `attachment`"},
      {media + R"({"kind":{"avatar":null},"host":"h","sha256":"s"}})",
       R"({"op":"media.fetch","source":{"kind":"avatar","host":"h","sha256":"s"}})"},
      {media + R"({"sha256":"s"}})", "missing field `kind`"},
      {login + "null}", R"({"op":"account.login","handle":"h","password":"p","replace_device":true,"host":null})"},
      {login + R"({"origin":"o","host":"h","port":1,"pin":"P","lan":null,"x":1}})",
       R"({"op":"account.login","handle":"h","password":"p","replace_device":true,)"
       R"("host":{"origin":"o","host":"h","port":1,"pin":"P","lan":null}})"},
      {login + R"(["o","h",65535,null,"10.0.0.1:443"]})",
       R"({"op":"account.login","handle":"h","password":"p","replace_device":true,)"
       R"("host":{"origin":"o","host":"h","port":65535,"pin":null,"lan":"10.0.0.1:443"}})"},
      {login + R"(["o","h",443,null]})", "invalid length 4, expected struct HostRef with 5 elements"},
      {login + R"({"origin":"o","host":"h","port":65536}})", "invalid value: integer `65536`, expected u16"},
      {login + R"({"origin":"o","host":"h","port":-1}})", "invalid value: integer `-1`, expected u16"},
      {login + R"({"origin":"o","host":"h","port":"443"}})", R"(invalid type: string "443", expected u16)"},
      {login + R"({"origin":"o","host":"h"}})", "missing field `port`"},
      {login + R"("https://a.example"})", R"(invalid type: string "https://a.example", expected struct HostRef)"},
      {members + R"({"host":"h","guild_id":"g","other":1}})",
       R"({"op":"guild.members","guild":{"host":"h","guild_id":"g"}})"},
      {members + R"(["h","g"]})", R"({"op":"guild.members","guild":{"host":"h","guild_id":"g"}})"},
      {members + R"(["h"]})", "invalid length 1, expected struct GuildRef with 2 elements"},
      {members + R"(["h","g","x"]})", "invalid length 3, expected 2 elements in sequence"},
      {members + R"({"guild_id":"g"}})", "missing field `host`"},
      {members + R"({}})", "missing field `host`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode(c.in).text, c.result);
  }
}

// The optional members of message.send, its list of files, and the shortest array form it accepts.
TEST(CoreRequestDecode, MessageSend) {
  // Leaves the object open and without `attachments`, which is required; the case that adds
  // nothing but the closing brace shows that.
  const std::string pre = R"({"op":"message.send","guild":)" G R"(,"channel_id":"c","content":"hi")";
  // Stops before the value of `attachments`, so each expected text supplies the list and the
  // members that follow it.
  const std::string out = R"({"op":"message.send","guild":)" G R"(,"channel_id":"c","content":"hi","attachments":)";
  struct Case {
    std::string in;
    std::string result;
  };
  // `reply_mention` keeps false apart from absent: one is written as false, the other as null.
  // With `content` and `attachments` both missing, `content` is named, because missing fields go
  // by field order; sorted keys would give `attachments`. A single bad file refuses the whole
  // request, whatever good ones stand before it. Files may be objects or arrays, mixed in one
  // list, and are written back as objects without padding.
  const Case cases[] = {
      {pre + R"(,"attachments":[],"reply_to":null})", out + R"([],"nonce":null,"reply_to":null,"reply_mention":null})"},
      {pre + R"(,"attachments":[],"reply_mention":false})",
       out + R"([],"nonce":null,"reply_to":null,"reply_mention":false})"},
      {pre + R"(,"attachments":[],"reply_mention":true,"nonce":"n1","reply_to":"m"})",
       out + R"([],"nonce":"n1","reply_to":"m","reply_mention":true})"},
      {pre + R"(,"attachments":[],"reply_mention":0})", "invalid type: integer `0`, expected a boolean"},
      {pre + R"(,"attachments":[],"reply_mention":"false"})", R"(invalid type: string "false", expected a boolean)"},
      {pre + "}", "missing field `attachments`"},
      {R"({"op":"message.send","guild":)" G R"(,"channel_id":"c"})", "missing field `content`"},
      // Two files keep their order; the third lacks its content.
      {pre + R"(,"attachments":[{"name":"a","bytes_b64":"YQ"},["b","Yg=="]]})",
       out + R"([{"name":"a","bytes_b64":"YQ"},{"name":"b","bytes_b64":"Yg"}],"nonce":null,"reply_to":null,)"
             R"("reply_mention":null})"},
      {pre + R"(,"attachments":[{"name":"a","bytes_b64":"YQ"},["b","Yg"],{"name":"c"}]})",
       "missing field `bytes_b64`"},
      {pre + R"(,"attachments":[{"name":"a","bytes_b64":7}]})", "invalid type: integer `7`, expected a string"},
      {pre + R"(,"attachments":{}})", "invalid type: map, expected a sequence"},
      // The array form: the nonce must be there, null being enough.
      {R"(["message.send",)" G R"(,"c","hi",[],null])", out + R"([],"nonce":null,"reply_to":null,"reply_mention":null})"},
      {R"(["message.send",)" G R"(,"c","hi",[]])", "invalid length 4, expected " + with_elements("MessageSend", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode(c.in).text, c.result);
  }
}

// Text that is not valid base64 does not fail the request; it is kept and marked as not valid.
// These cases fix which texts count as valid and which bytes they give.
TEST(CoreRequestDecode, UploadBytes) {
  struct Case {
    const char* b64;
    std::optional<std::vector<std::uint8_t>> bytes;  // none: kept as not valid
  };
  // The URL alphabet is used. "=" signs at the end are dropped whatever their number, so "====" is
  // as good as an empty text, but one inside makes the text invalid. Three characters carry 18
  // bits, which is two bytes and two left-over bits, and those two must be zero. A single
  // character has 6 bits, too few for a byte.
  const Case cases[] = {
      {"aGk", std::vector<std::uint8_t>{0x68, 0x69}},
      {"aGk=", std::vector<std::uint8_t>{0x68, 0x69}},
      {"aGk==", std::vector<std::uint8_t>{0x68, 0x69}},
      {"aGk===", std::vector<std::uint8_t>{0x68, 0x69}},
      {"aGl", std::nullopt},  // left-over bits not zero
      {"-_8", std::vector<std::uint8_t>{0xfb, 0xff}},
      {"+/8", std::nullopt},  // the standard alphabet
      {"", std::vector<std::uint8_t>{}},
      {"====", std::vector<std::uint8_t>{}},
      {"a", std::nullopt},
      {"aG=k", std::nullopt},  // "=" inside
      {"aG k", std::nullopt},
      {"aGk\\u0041", std::vector<std::uint8_t>{0x68, 0x69, 0x00}},  // "aGkA", escaped in the JSON text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b64);
    const std::string in = std::string(R"({"op":"profile.set_avatar","file":{"name":"x","bytes_b64":")") + c.b64 + "\"}}";
    for (auto road : {0, 1}) {
      auto r = road == 0 ? CoreRequest::from_text(in) : CoreRequest::deserialize(json::parse_value(in).value());
      // Must succeed for the invalid texts too, since the fault is recorded in the field and not
      // returned as a failure.
      ASSERT_TRUE(r) << r.error().message();
      const UploadBytes& got = std::get<request::ProfileSetAvatar>(*r).file.bytes;
      // The flag is what separates an empty upload from a broken one: both have no bytes, but the
      // first is valid.
      EXPECT_EQ(got.valid, c.bytes.has_value());
      // A text that is not valid must leave no bytes behind, not even those decoded before the
      // fault was met.
      EXPECT_EQ(got.bytes, c.bytes.value_or(std::vector<std::uint8_t>{}));
      // Written back and read again, it is the same.
      auto again = CoreRequest::from_text(json::to_json(*r));
      ASSERT_TRUE(again);
      // Covers the invalid cases as well: what the writer puts out for them must again be read as
      // not valid, and not as a valid empty upload.
      EXPECT_EQ(std::get<request::ProfileSetAvatar>(*again).file.bytes, got);
    }
  }
}

// The passwords must arrive unchanged in the fields of their own names, and have a type of their
// own instead of a plain string.
TEST(CoreRequestDecode, PasswordsAreSecrets) {
  // The new password comes first in the input, the reverse of the field order, so fields filled by
  // position would be swapped and caught below.
  auto r = CoreRequest::from_text(R"({"op":"account.change_password","new_password":"n\u00e9w","old_password":"old"})");
  ASSERT_TRUE(r);
  const auto& p = std::get<request::AccountChangePassword>(*r);
  EXPECT_EQ(p.old_password.view(), "old");
  EXPECT_EQ(p.new_password.view(), "n\xc3\xa9w");
  // Checked by the compiler: changing one of these fields to another type stops the build of this
  // test, without a case having to run.
  static_assert(std::is_same_v<decltype(request::AccountLogin::password), base::SecretString>);
  static_assert(std::is_same_v<decltype(request::AccountRegister::password), base::SecretString>);
}

}  // namespace
}  // namespace core::view
