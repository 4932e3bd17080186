// The text operations through the core's dispatcher against the test
// instance's guild hosts over pinned TLS: what goes over the wire (method,
// path and query, the request's label, the body bytes), what comes back, the
// order of the checks against host access, and the frame's failures.
#include "core/text/text.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/log.hpp"
#include "core/api/dispatch.hpp"
#include "core/guild/instance_rig.hpp"
#include "proto/links.hpp"

namespace brindle_case_core_text_ops_test {
namespace {

using namespace core;
using namespace core::guild;
namespace rig = core::guild::testing;

constexpr std::string_view kJoined = rig::kHostA;
constexpr std::string_view kUnknown = rig::kHostB;  // served, but not in the host table

// Every row that puts this where an id belongs expects "not an id" once the ids are looked at.
const std::string kBadId = "01hzx3k4m5n6p7q8r9s0t1v2w3";

// One request as the host saw it and as the client labelled it.
struct Sent {
  // The first four come from the instance's traffic log, label from the client's own log record;
  // call() joins the two by position.
  std::string method, path, query, body, label;
};

// Fixture with one guild owned by alice, its first channel and a ready connection to kJoined.
// Tests change the host's state through host(), send a request through call(), and then read what
// went over the wire from sent_, which holds the last call only.
class TextOps : public rig::GuildRig {
 protected:
  void SetUp() override {
    GuildRig::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before its results are used.
    if (HasFatalFailure()) return;
    hold_session();
    alice_ = host().user_id(kJoined, "alice");  // first, so that she owns the guilds
    guild_ = host().create_guild(kJoined, "text");
    channel_ = host().guild(kJoined, guild_)->channels.at(0).id;
    auto h = started(kJoined);
    // The connection must be ready before a test runs: the "joined host" column of the check table
    // and every request that is really sent depend on it.
    ASSERT_TRUE(ready(h));
    joined_ = origin_of(kJoined);
  }

  // Gives a bare "guild" member without outer braces, to be spliced between the other members of a
  // request. The id goes in unescaped, so it must hold no quotes or backslashes.
  std::string ref(std::string_view guild_id) const {
    return R"("guild":{"host":")" + joined_ + R"(","guild_id":")" + std::string(guild_id) + "\"}";
  }
  // The same member for a host chosen by name, which lets a request point at kUnknown; ref()
  // always uses kJoined.
  std::string ref_at(std::string_view name, std::string_view guild_id) {
    return R"("guild":{"host":")" + origin_of(name) + R"(","guild_id":")" + std::string(guild_id) + "\"}";
  }

  // One request as the pages send it, and the REST requests it made.
  api::Answer call(const std::string& text) {
    auto request = view::CoreRequest::from_text(text);
    EXPECT_TRUE(request.has_value()) << text;
    // An ASSERT cannot be used in a function that returns a value, so a request that fails to
    // parse is reported above and then handed back as an error.
    if (!request) return std::unexpected(CoreError::internal("bad test request"));
    // Empties the log so that sent_ shows this call alone. The fault tests add their fault before
    // call(), so they rely on reset() leaving faults in place.
    instance().traffic().reset();
    // Capturing has to start before the dispatch, or the record that carries the request's label
    // would be missed.
    base::log::ScopedCapture cap;
    // get() waits for the answer, so the request and its log record exist by the time they are
    // read below.
    auto answer = spawn(api::dispatch(core_, std::move(*request))).get();
    sent_.clear();
    for (const auto& seen : instance().traffic().log()) {
      // Leaves out the gateway connection and anything outside the guild API, which can run beside
      // the request under test and would upset the count of one.
      if (!seen.path.starts_with("/guild/v1/") || seen.path == "/guild/v1/gateway") continue;
      // The host does not see the label, so it stays empty here and is filled in from the client's
      // records below.
      sent_.push_back({seen.method, seen.path, seen.query, seen.body, ""});
    }
    std::vector<std::string> labels;
    // Only the guild hosts' records: a gateway reconnecting meanwhile asks the account instance too.
    for (const auto& rec : cap->with_message("outbound https")) {
      const std::string dest = rec.field("dest");
      // A prefix match, so whatever follows the host name in dest does not matter.
      if (dest.starts_with(kJoined) || dest.starts_with(kUnknown)) labels.push_back(rec.field("purpose"));
    }
    // Labels are matched to requests by order alone, so unequal counts mean a pairing that cannot
    // be trusted. The loop below stops at the shorter list, as this check does not end the
    // function.
    EXPECT_EQ(labels.size(), sent_.size()) << text;
    for (std::size_t i = 0; i < sent_.size() && i < labels.size(); ++i) sent_[i].label = labels[i];
    return answer;
  }
  // Used in failure messages: the answer as JSON, or the error with "error " in front.
  static std::string text(const api::Answer& a) { return a ? json::to_json(*a) : "error " + to_string(a.error()); }

  // Puts a message by alice straight into the host, not through the dispatcher under test, and
  // returns its id.
  std::string post(std::string_view content) { return host().post_message(kJoined, guild_, channel_, alice_, content); }

  // Ids of the objects SetUp made, and the origin of kJoined as ref() writes it into requests.
  std::string guild_, channel_, alice_, joined_;
  std::vector<Sent> sent_;
};

// A table row: the request, the one REST request it must make, and a look
// at the answer.
struct Row {
  std::string name;
  std::string request;
  Sent want;  // body "" for none
  // Runs last, after the request itself has been compared, and gets the decoded answer.
  std::function<void(const json::Value&)> check;
};

// A macro and not a function, so that a failed ASSERT leaves the test itself and not just a
// helper. That matters because later rows build on what earlier rows did to the host. It expects
// call() and sent_ in scope, and demands exactly one request before sent_[0] is read. An ASSERT
// inside row.check leaves only that check.
#define RUN_ROWS(rows)                                                                  \
  for (const auto& row : rows) {                                                        \
    SCOPED_TRACE(row.name);                                                             \
    const auto got = call(row.request);                                                 \
    ASSERT_TRUE(got.has_value()) << text(got);                                          \
    ASSERT_EQ(sent_.size(), 1u);                                                        \
    EXPECT_EQ(sent_[0].method, row.want.method);                                        \
    EXPECT_EQ(sent_[0].path, row.want.path);                                            \
    EXPECT_EQ(sent_[0].query, row.want.query);                                          \
    EXPECT_EQ(sent_[0].body, row.want.body);                                            \
    EXPECT_EQ(sent_[0].label, row.want.label);                                          \
    row.check(*got);                                                                    \
  }

std::function<void(const json::Value&)> is_null() {
  return [](const json::Value& v) { EXPECT_TRUE(v.is_null()) << json::to_json(v); };
}
// Compares JSON text, so want is written as JSON: "\"news\"" with its quotes for a string, "3" for
// a number.
std::function<void(const json::Value&)> member_is(std::string key, std::string want) {
  return [key, want](const json::Value& v) {
    const auto* m = v.find(key);
    ASSERT_NE(m, nullptr) << json::to_json(v);
    EXPECT_EQ(json::to_json(*m), want) << key;
  };
}
// Accepts a missing member as well as a null one, since either way the value is gone.
std::function<void(const json::Value&)> absent_or_null(std::string key) {
  return [key](const json::Value& v) {
    const auto* m = v.find(key);
    EXPECT_TRUE(m == nullptr || m->is_null()) << json::to_json(v);
  };
}
// Takes a bare array or an object with a "messages" array, so it fits the list, pins and search
// answers alike. The order of the ids counts too.
std::function<void(const json::Value&)> ids_are(std::vector<std::string> ids) {
  return [ids](const json::Value& v) {
    const json::Value* list = v.is_array() ? &v : v.find("messages");
    ASSERT_TRUE(list && list->is_array()) << json::to_json(v);
    std::vector<std::string> got;
    for (const auto& m : list->as_array()) got.push_back(m.find("id")->as_string());
    EXPECT_EQ(got, ids);
  };
}

// The rows share one channel and run in order: "pins" finds what "pin" pinned, and the deletion of
// m3 comes last because the earlier rows still expect to see it.
TEST_F(TextOps, Messages) {
  // Posted oldest first; the before and after rows and the newest search hit depend on this order.
  const std::string m1 = post("first"), m2 = post("hello world"), m3 = post("third hello");
  const std::string messages = "/guild/v1/channels/" + channel_ + "/messages";
  // The limit in the query is the one after clamping: none given becomes 50, 0 becomes 1 and 500
  // becomes 50. Search text is trimmed, so "  hello " is sent as "hello", and a blank inside it is
  // sent as %20. Unpin and delete carry "any text" as the guild id and still succeed, because
  // their paths name only the message.
  const std::vector<Row> rows = {
      {"list, newest page",
       R"({"op":"message.list",)" + ref(guild_) + R"(,"channel_id":")" + channel_ + "\"}",
       {"GET", messages, "limit=50", "", "message list"},
       ids_are({m1, m2, m3})},
      {"list after, limit 0",
       R"({"op":"message.list",)" + ref(guild_) + R"(,"channel_id":")" + channel_ + R"(","limit":0,"after":")" + m1 +
           "\"}",
       {"GET", messages, "limit=1&after=" + m1, "", "message list"},
       ids_are({m2})},
      {"list before, limit 500",
       R"({"op":"message.list",)" + ref(guild_) + R"(,"channel_id":")" + channel_ + R"(","limit":500,"before":")" +
           m3 + "\"}",
       {"GET", messages, "limit=50&before=" + m3, "", "message list"},
       ids_are({m1, m2})},
      {"pin",
       R"({"op":"message.pin",)" + ref(guild_) + R"(,"message_id":")" + m1 + "\"}",
       {"PUT", "/guild/v1/messages/" + m1 + "/pin", "", "{}", "message pin"},
       member_is("pinned_by", "\"" + alice_ + "\"")},
      {"pins",
       R"({"op":"message.pins",)" + ref(guild_) + R"(,"channel_id":")" + channel_ + "\"}",
       {"GET", "/guild/v1/channels/" + channel_ + "/pins", "", "", "message pins"},
       ids_are({m1})},
      {"search, filters in the fixed order",
       R"({"op":"message.search",)" + ref(guild_) + R"(,"q":"  hello ","author_id":")" + alice_ +
           R"(","channel_id":")" + channel_ + R"(","limit":1})",
       {"GET", "/guild/v1/guilds/" + guild_ + "/messages/search",
        "q=hello&channel_id=" + channel_ + "&author_id=" + alice_ + "&limit=1", "", "message search"},
       [m3](const json::Value& v) {
         ids_are({m3})(v);
         // Both m2 and m3 contain "hello"; with limit 1 the newer m3 is returned and m2 is what
         // remains.
         EXPECT_EQ(json::to_json(*v.find("has_more")), "true");
       }},
      {"search, encoded text",
       R"({"op":"message.search",)" + ref(guild_) + R"(,"q":"o w"})",
       {"GET", "/guild/v1/guilds/" + guild_ + "/messages/search", "q=o%20w", "", "message search"},
       ids_are({m2})},
      {"edit",
       R"({"op":"message.edit",)" + ref(guild_) + R"(,"message_id":")" + m2 + R"(","content":"édité \"ok\""})",
       {"PATCH", "/guild/v1/messages/" + m2, "", R"({"content":"édité \"ok\""})", "message edit"},
       member_is("content", R"("édité \"ok\"")")},
      {"unpin",
       R"({"op":"message.unpin",)" + ref("any text") + R"(,"message_id":")" + m1 + "\"}",
       {"DELETE", "/guild/v1/messages/" + m1 + "/pin", "", "", "message unpin"},
       is_null()},
      {"delete",
       R"({"op":"message.delete",)" + ref("any text") + R"(,"message_id":")" + m3 + "\"}",
       {"DELETE", "/guild/v1/messages/" + m3, "", "", "message delete"},
       is_null()},
  };
  RUN_ROWS(rows);
  // With m3 deleted the channel's last message falls back to m2, and the edit of m2 has not
  // changed its id.
  EXPECT_EQ(host().guild(kJoined, guild_)->channels.at(0).last_message_id, m2);
}

// Runs every channel and guild change as one sequence on the shared guild. What gets deleted or
// left has its own channel or guild, so the rows on guild_ and channel_ are not disturbed.
TEST_F(TextOps, GuildsAndChannels) {
  const std::string cat = host().create_channel(kJoined, guild_, "Topics", "category");
  const std::string doomed = host().create_channel(kJoined, guild_, "doomed");
  const std::string left = host().create_guild(kJoined, "to leave");
  const std::string gone = host().create_guild(kJoined, "to delete");
  const std::string create = "/guild/v1/guilds/" + guild_ + "/channels";
  const std::string patch = "/guild/v1/channels/" + channel_;
  // These prefixes are left open: each row adds its own members and the closing brace. The guild
  // id "ignored" shows that update, move and color do not check it, as their path holds only the
  // channel.
  auto chan = R"({"op":"channel.update",)" + ref("ignored") + R"(,"channel_id":")" + channel_ + "\"";
  auto move = R"({"op":"channel.move",)" + ref("ignored") + R"(,"channel_id":")" + channel_ + "\"";
  auto color = R"({"op":"channel.color",)" + ref("ignored") + R"(,"channel_id":")" + channel_ + "\"";
  // Here the guild id is real, because it becomes part of the path.
  auto gupdate = R"({"op":"guild.update",)" + ref(guild_);
  // A channel PATCH always carries name and position, null when not given; read_only, parent_id
  // and color appear only when the operation concerns them. A move without category_id therefore
  // sends parent_id null, and a color request without a color sends color null. For a guild, a
  // missing max_upload_mb means untouched and null means cleared. Colours are trimmed and lowered
  // (" Teal " to "teal"), while the name " Talk " is sent as typed.
  const std::vector<Row> rows = {
      {"create a text channel, bare",
       R"({"op":"channel.create",)" + ref(guild_) + R"(,"kind":"text","name":"news"})",
       {"POST", create, "", R"({"kind":"text","name":"news"})", "channel create"},
       member_is("name", "\"news\"")},
      {"create a category, read-only false is sent",
       R"({"op":"channel.create",)" + ref(guild_) + R"(,"kind":"category","name":"More","read_only":false})",
       {"POST", create, "", R"({"kind":"category","name":"More","read_only":false})", "channel create"},
       member_is("kind", "\"category\"")},
      {"create a voice channel in a category with a colour",
       R"({"op":"channel.create",)" + ref(guild_) + R"(,"kind":"voice","name":" Talk ","parent_id":")" + cat +
           R"(","color":" Teal "})",
       {"POST", create, "", R"({"kind":"voice","name":" Talk ","parent_id":")" + cat + R"(","color":"teal"})",
        "channel create"},
       member_is("color", "\"teal\"")},
      {"update, read-only alone", chan + R"(,"read_only":false})",
       {"PATCH", patch, "", R"({"name":null,"position":null,"read_only":false})", "channel update"},
       member_is("id", "\"" + channel_ + "\"")},
      {"update, position alone", chan + R"(,"position":3})",
       {"PATCH", patch, "", R"({"name":null,"position":3})", "channel update"}, member_is("position", "3")},
      {"update, all three", chan + R"(,"name":"renamed","position":1,"read_only":true})",
       {"PATCH", patch, "", R"({"name":"renamed","position":1,"read_only":true})", "channel update"},
       member_is("name", "\"renamed\"")},
      {"move into a category", move + R"(,"category_id":")" + cat + "\"}",
       {"PATCH", patch, "", R"({"name":null,"position":null,"parent_id":")" + cat + "\"}", "channel update"},
       member_is("parent_id", "\"" + cat + "\"")},
      {"move out, to a position", move + R"(,"position":2})",
       {"PATCH", patch, "", R"({"name":null,"position":2,"parent_id":null})", "channel update"},
       absent_or_null("parent_id")},
      {"colour", color + R"(,"color":" Grey "})",
       {"PATCH", patch, "", R"({"name":null,"position":null,"color":"grey"})", "channel update"},
       member_is("color", "\"grey\"")},
      {"colour removed", color + "}",
       {"PATCH", patch, "", R"({"name":null,"position":null,"color":null})", "channel update"},
       absent_or_null("color")},
      {"delete a channel", R"({"op":"channel.delete",)" + ref("ignored") + R"(,"channel_id":")" + doomed + "\"}",
       {"DELETE", "/guild/v1/channels/" + doomed, "", "", "channel delete"}, is_null()},
      {"guild update, limit untouched", gupdate + R"(,"name":"Renamed"})",
       {"PATCH", "/guild/v1/guilds/" + guild_, "", R"({"name":"Renamed"})", "guild update"},
       member_is("name", "\"Renamed\"")},
      {"guild update, limit set", gupdate + R"(,"max_upload_mb":10})",
       {"PATCH", "/guild/v1/guilds/" + guild_, "", R"({"name":null,"max_upload_mb":10})", "guild update"},
       member_is("max_upload_mb", "10")},
      {"guild update, limit cleared", gupdate + R"(,"max_upload_mb":null})",
       {"PATCH", "/guild/v1/guilds/" + guild_, "", R"({"name":null,"max_upload_mb":null})", "guild update"},
       absent_or_null("max_upload_mb")},
      {"leave", R"({"op":"guild.leave",)" + ref(left) + "}",
       {"DELETE", "/guild/v1/guilds/" + left + "/members/@me", "", "", "guild leave"}, is_null()},
      {"delete a guild", R"({"op":"guild.delete",)" + ref(gone) + "}",
       {"DELETE", "/guild/v1/guilds/" + gone, "", "", "guild delete"}, is_null()},
  };
  RUN_ROWS(rows);
  const auto g = host().guild(kJoined, guild_);
  // The two later updates sent the name as null, so a name that is still "Renamed" shows that null
  // leaves it alone.
  EXPECT_EQ(g->name, "Renamed");
  // An earlier row set the limit to 10, so an empty value here proves that the explicit null
  // cleared it.
  EXPECT_EQ(g->max_upload_mb, std::nullopt);
  EXPECT_FALSE(host().guild(kJoined, gone).has_value());
}

TEST_F(TextOps, Invites) {
  // Made directly in the host, so there is a known code to revoke that did not come from the rows
  // below.
  const std::string made = host().create_invite(kJoined, guild_);
  std::string typed;  // lower case, with hyphens
  // Hyphens go in before the characters at index 3 and 7, so "ABCDEFGH" would become "abc-defg-h".
  // The revoke row expects the plain code in the path, which means the operation has to undo both
  // changes.
  for (std::size_t i = 0; i < made.size(); ++i) {
    if (i == 3 || i == 7) typed += '-';
    // tolower is undefined for negative values, hence the cast to unsigned char first.
    typed += static_cast<char>(std::tolower(static_cast<unsigned char>(made[i])));
  }
  const std::string create = "/guild/v1/guilds/" + guild_ + "/invites";
  // Parses the answer's link back instead of comparing text, so it checks that the link leads to
  // this host and to the same code as the code member. Its ASSERTs leave only the lambda, and the
  // caller's own checks still run.
  auto link_names_its_code = [this](const json::Value& v) {
    const std::string code = v.find("code")->as_string();
    const auto parsed = proto::links::parse_link(v.find("link")->as_string());
    ASSERT_TRUE(parsed.has_value()) << v.find("link")->as_string();
    EXPECT_EQ(parsed->host.origin, joined_);
    const auto* invite = std::get_if<proto::links::Invite>(&parsed->kind);
    ASSERT_NE(invite, nullptr);
    EXPECT_EQ(invite->code, code);
    EXPECT_EQ(json::to_json(*v.find("creator_id")), "\"" + alice_ + "\"");
  };
  // Options that were not given are sent as explicit nulls: the first row has null for both
  // expires_in_s and max_uses.
  const std::vector<Row> rows = {
      {"never expires",
       R"({"op":"invite.create",)" + ref(guild_) + R"(,"never":true})",
       {"POST", create, "", R"({"expires_in_s":null,"never":true,"max_uses":null})", "invite create"},
       [&](const json::Value& v) {
         link_names_its_code(v);
         EXPECT_TRUE(v.find("expires_at")->is_null());
         EXPECT_TRUE(v.find("max_uses")->is_null());
       }},
      {"an hour, five uses",
       R"({"op":"invite.create",)" + ref(guild_) + R"(,"expires_in_s":3600,"never":false,"max_uses":5})",
       {"POST", create, "", R"({"expires_in_s":3600,"never":false,"max_uses":5})", "invite create"},
       [&](const json::Value& v) {
         link_names_its_code(v);
         // The time depends on the clock, so only its kind is checked; in the row above, never
         // gives null.
         EXPECT_TRUE(v.find("expires_at")->is_number());
         EXPECT_EQ(json::to_json(*v.find("max_uses")), "5");
       }},
      {"revoke a typed code",
       R"({"op":"invite.revoke",)" + ref("any text") + R"(,"code":")" + typed + "\"}",
       {"DELETE", "/guild/v1/invites/" + made, "", "", "invite revoke"},
       is_null()},
  };
  RUN_ROWS(rows);
  const auto invites = host().guild(kJoined, guild_)->invites;
  // A revoked invite stays in the list with its flag set, so the live ones have to be counted by
  // that flag.
  const auto live = std::count_if(invites.begin(), invites.end(), [](const auto& i) { return !i.revoked; });
  EXPECT_TRUE(host().invite(kJoined, made)->revoked);
  // Three invites were made, one directly and two by the rows, and the direct one was revoked: 3 -
  // 1 = 2.
  EXPECT_EQ(live, 2);
}

// Which check comes first: the host's, or the arguments'. Either way nothing is sent.
TEST_F(TextOps, ChecksBeforeAndAfterHostAccess) {
  const CoreError unknown = CoreError::make(CoreErrorCode::HostUnknown);
  const CoreError not_an_id = CoreError::bad_request("not an id");
  const CoreError bad_code = CoreError::make(CoreErrorCode::LinkInvalid, "bad invite code");
  // The two error columns show where a check sits. The same error in both means it runs before the
  // host is looked up; HostUnknown in the first means the host is looked up before that check.
  struct Case {
    std::string op_and_args;   // after {"op": and before the guild
    std::string guild_id;      // of the guild reference
    CoreError on_unknown;      // against a host not in the table
    CoreError on_joined;       // against the ready host
  };
  const std::string bad = kBadId;
  // The order differs by operation: message.edit, message.delete, guild.leave and channel.delete
  // look up the host before the id, while message.pin and channel.create look at the id first.
  // invite.create does both: its options are checked before the host, its guild id after.
  const Case cases[] = {
      {R"("message.list","channel_id":")" + bad + "\"", guild_, not_an_id, not_an_id},
      {R"("message.list","channel_id":")" + channel_ + R"(","around":")" + bad + "\"", guild_, not_an_id, not_an_id},
      {R"("message.pins","channel_id":")" + bad + "\"", guild_, not_an_id, not_an_id},
      {R"("message.search","q":"x")", bad, not_an_id, not_an_id},
      {R"("message.search","q":"x","author_id":"me")", guild_, not_an_id, not_an_id},
      {R"("message.pin","message_id":")" + bad + "\"", guild_, not_an_id, not_an_id},
      {R"("message.unpin","message_id":")" + bad + "\"", guild_, not_an_id, not_an_id},
      {R"("message.edit","message_id":")" + bad + R"(","content":"x")", guild_, unknown, not_an_id},
      {R"("message.delete","message_id":")" + bad + "\"", guild_, unknown, not_an_id},
      {R"("guild.leave")", bad, unknown, not_an_id},
      {R"("guild.delete")", bad, unknown, not_an_id},
      {R"("guild.update","name":"x")", bad, unknown, not_an_id},
      {R"("channel.create","kind":"text","name":"x")", bad, not_an_id, not_an_id},
      {R"("channel.create","kind":"voice","name":"x","parent_id":")" + bad + "\"", guild_, not_an_id, not_an_id},
      {R"("channel.update","channel_id":")" + bad + "\"", guild_, unknown, not_an_id},
      {R"("channel.move","channel_id":")" + bad + "\"", guild_, not_an_id, not_an_id},
      {R"("channel.move","channel_id":")" + channel_ + R"(","category_id":")" + bad + "\"", guild_, not_an_id,
       not_an_id},
      {R"("channel.color","channel_id":")" + bad + R"(","color":"red")", guild_, not_an_id, not_an_id},
      {R"("channel.delete","channel_id":")" + bad + "\"", guild_, unknown, not_an_id},
      {R"("invite.create","never":true)", bad, unknown, not_an_id},
      {R"("invite.revoke","code":"ABCDE-1234")", guild_, bad_code, bad_code},
      {R"("invite.revoke","code":"ABCDE12345U")", guild_, bad_code, bad_code},
      // Argument rules come before the host even when the ids are bad too.
      {R"("message.list","channel_id":"c","before":")" + bad + R"(","around":"")", guild_,
       CoreError::bad_request("at most one of before / after / around"),
       CoreError::bad_request("at most one of before / after / around")},
      {R"("message.search","q":"  ","has":"Image")", guild_, CoreError::bad_request("q: 1-100 characters"),
       CoreError::bad_request("q: 1-100 characters")},
      {R"("message.search","q":"x","has":"Image")", guild_,
       CoreError::bad_request("has: attachment, image, file or link"),
       CoreError::bad_request("has: attachment, image, file or link")},
      {R"("channel.create","kind":"forum","name":"x")", guild_, CoreError::bad_request("kind: text, voice or category"),
       CoreError::bad_request("kind: text, voice or category")},
      {R"("channel.create","kind":"category","name":"x","parent_id":")" + channel_ + "\"", guild_,
       CoreError::bad_request("a category has no category and no read-only switch"),
       CoreError::bad_request("a category has no category and no read-only switch")},
      {R"("channel.create","kind":"category","name":"x","read_only":true)", guild_,
       CoreError::bad_request("a category has no category and no read-only switch"),
       CoreError::bad_request("a category has no category and no read-only switch")},
      {R"("channel.create","kind":"text","name":"x","color":"magenta")", guild_,
       CoreError::bad_request("color: red, orange, yellow, green, teal, blue, purple, pink or grey"),
       CoreError::bad_request("color: red, orange, yellow, green, teal, blue, purple, pink or grey")},
      {R"("channel.color","channel_id":")" + channel_ + R"(","color":"gray")", guild_,
       CoreError::bad_request("color: red, orange, yellow, green, teal, blue, purple, pink or grey"),
       CoreError::bad_request("color: red, orange, yellow, green, teal, blue, purple, pink or grey")},
      {R"("invite.create","never":false,"expires_in_s":7200)", guild_,
       CoreError::bad_request("expires_in_s: one of the dialog's options"),
       CoreError::bad_request("expires_in_s: one of the dialog's options")},
      {R"("invite.create","never":false,"max_uses":2)", guild_,
       CoreError::bad_request("max_uses: one of the dialog's options"),
       CoreError::bad_request("max_uses: one of the dialog's options")},
      {R"("invite.create","never":true,"expires_in_s":3600)", guild_,
       CoreError::bad_request("never and expires_in_s are exclusive"),
       CoreError::bad_request("never and expires_in_s are exclusive")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op_and_args);
    // The same arguments go to both hosts, so only the host can account for a difference between
    // the two answers.
    for (const bool joined : {false, true}) {
      // op_and_args begins with the operation's name as a quoted string, which completes the "op"
      // member opened here.
      const std::string request = R"({"op":)" + c.op_and_args + "," +
                                  ref_at(joined ? kJoined : kUnknown, c.guild_id) + "}";
      const auto got = call(request);
      ASSERT_FALSE(got.has_value()) << text(got);
      EXPECT_EQ(got.error(), joined ? c.on_joined : c.on_unknown) << (joined ? "joined host" : "unknown host");
      // Holds for both hosts: a refused request must not reach the wire even when the host is
      // ready.
      EXPECT_TRUE(sent_.empty());
    }
  }
  // Looked at after all the refused calls, so none of them may have left a connection entry
  // behind.
  EXPECT_EQ(find_host_conn(*core_, origin_of(kUnknown)), nullptr) << "an unknown host is never entered";
}

// The frame's failures, through answers the host is made to give.
TEST_F(TextOps, FrameFailures) {
  // A real message, so that its id and paths are valid and only the planted answer can make a
  // request fail.
  const std::string m = post("to pin");
  const std::string pin = "/guild/v1/messages/" + m + "/pin";
  const std::string one = "/guild/v1/messages/" + m;
  const std::string list = "/guild/v1/channels/" + channel_ + "/messages";
  const std::string pin_req = R"({"op":"message.pin",)" + ref(guild_) + R"(,"message_id":")" + m + "\"}";
  const std::string edit_req =
      R"({"op":"message.edit",)" + ref(guild_) + R"(,"message_id":")" + m + R"(","content":"x"})";
  const std::string list_req = R"({"op":"message.list",)" + ref(guild_) + R"(,"channel_id":")" + channel_ + "\"}";
  // Encoded by the instance's own encoder, so the client can decode it and a failure in the rows
  // comes from what is added around it.
  const std::string message_json = [&] {
    // The values are given by position and have to follow the order of GMessage's members.
    instance::GMessage g{m, channel_, guild_, alice_, "to pin", 1, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt};
    return instance::encode::message(g);
  }();
  // A JSON list of messages exactly `bytes` long, blanks filling the rest.
  auto list_of = [&](std::size_t bytes) {
    // The loop stops while more than 64 bytes are still free, so the padding count below cannot
    // wrap under zero. bytes itself must be above 64, since the loop's bound subtracts that from
    // an unsigned number.
    std::string out = "[";
    while (out.size() + message_json.size() + 2 < bytes - 64) out += (out.size() > 1 ? "," : "") + message_json;
    // Fills up to bytes - 1 and leaves one byte for the bracket: for 2,097,152 the text is
    // 2,097,151 long before "]" is added. Blanks there are legal JSON.
    out.append(bytes - out.size() - 1, ' ');
    return out + "]";
  };
  // Builds an answer that replaces the host's own once for the given path; no body at all is
  // written as nullopt, which differs from an empty string.
  auto answer = [](std::string path, unsigned status, std::optional<std::string> body) {
    instance::Fault f;
    f.path = std::move(path);
    f.status = status;
    f.body = std::move(body);
    f.times = 1;
    return f;
  };
  struct Case {
    std::string name;
    instance::Fault fault;
    std::string request;
    std::optional<CoreError> error;  // none: success
    bool decode_error = false;        // `internal` whose detail begins "decode: "
  };
  const std::string big = list_of(2 * 1024 * 1024);
  // Guards the helper: if the list were a byte off, the two rows around the limit would no longer
  // test the limit.
  ASSERT_EQ(big.size(), 2'097'152u);
  // Each size row sits one byte from the limit: 65,537 is 64 KiB + 1, and big + " " is 2 MiB + 1.
  // That last body is still valid JSON, so only its size can get it refused. The pin's body is all
  // blanks, and its Network error shows that size is judged before decoding. The text after a
  // complete message shows that the whole body has to be JSON, not just its start.
  const Case cases[] = {
      {"one byte over 64 KiB", answer(pin, 200, std::string(65'537, ' ')), pin_req,
       CoreError::make(CoreErrorCode::Network, "response larger than 65536 bytes")},
      {"a list of exactly 2 MiB", answer(list, 200, big), list_req, std::nullopt},
      {"a list one byte over", answer(list, 200, big + " "), list_req,
       CoreError::make(CoreErrorCode::Network, "response larger than 2097152 bytes")},
      {"an empty 200", answer(pin, 200, std::nullopt), pin_req, std::nullopt, true},
      {"JSON and then text", answer(one, 200, message_json + " and more"), edit_req, std::nullopt, true},
      {"not found", instance::Fault::error(one, 404, "not_found"), edit_req,
       CoreError{CoreErrorCode::Server, net::ApiErrorCode::NotFound, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fault that an earlier case did not use up must not answer this one.
    instance().traffic().clear_faults();
    instance().traffic().add_fault(c.fault);
    const auto got = call(c.request);
    // Holds for failures too: a bad answer is not followed by a second try.
    EXPECT_EQ(sent_.size(), 1u);
    // Neither an error nor the decode flag marks the one row that must succeed, the list of
    // exactly 2 MiB.
    if (!c.error && !c.decode_error) {
      // The answer can be megabytes of JSON, so the message shows only its start.
      ASSERT_TRUE(got.has_value()) << text(got).substr(0, 200);
      // A count this high shows that the long list was decoded in full size and not answered with
      // an empty or short one.
      EXPECT_GT(got->as_array().size(), 1000u);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    if (c.decode_error) {
      EXPECT_EQ(got.error().code, CoreErrorCode::Internal);
      // The status was 200, so no server error code may be attached; the fault lies in the body
      // alone.
      EXPECT_EQ(got.error().server, std::nullopt);
      EXPECT_TRUE(got.error().detail && got.error().detail->starts_with("decode: ")) << to_string(got.error());
    } else {
      EXPECT_EQ(got.error().code, c.error->code);
      EXPECT_EQ(got.error().server, c.error->server);
      // The not_found row names no detail, so there only the code and the server's code are
      // compared.
      if (c.error->detail) {
        EXPECT_EQ(got.error().detail, c.error->detail);
      }
    }
  }
  instance().traffic().clear_faults();
}

// Status-only requests answer null on any 2xx, whatever the body.
TEST_F(TextOps, StatusOnlyRequestsTakeAny2xx) {
  struct Case {
    std::string name;
    unsigned status;
    std::optional<std::string> body;
  };
  // These bodies would fail as a decoded answer: the text is no JSON and the 204 has none. In
  // FrameFailures an empty 200 to a pin is an error; here a missing body has to be fine.
  const Case answers[] = {{"200 with a body that is no JSON", 200, "not json"},
                          {"202 with an object", 202, R"({"ok":true})"},
                          {"204", 204, std::nullopt}};
  for (const auto& a : answers) {
    SCOPED_TRACE(a.name);
    // A new message and guild for every answer, so a round does not depend on what the one before
    // did to them.
    const std::string m = post("x");
    const std::string left = host().create_guild(kJoined, "to leave");
    // Each path is where the planted answer waits, and it must equal the path the request beside
    // it produces, or the host's own answer would be tested instead.
    const std::pair<std::string, std::string> ops[] = {
        {"/guild/v1/messages/" + m + "/pin",
         R"({"op":"message.unpin",)" + ref(guild_) + R"(,"message_id":")" + m + "\"}"},
        {"/guild/v1/messages/" + m, R"({"op":"message.delete",)" + ref(guild_) + R"(,"message_id":")" + m + "\"}"},
        {"/guild/v1/guilds/" + left + "/members/@me", R"({"op":"guild.leave",)" + ref(left) + "}"},
    };
    for (const auto& [path, request] : ops) {
      SCOPED_TRACE(request);
      instance().traffic().clear_faults();
      instance::Fault f;
      f.path = path;
      f.status = a.status;
      f.body = a.body;
      // An answer without a body should not announce a type for one, so the fault's preset content
      // type is emptied.
      if (!a.body) f.content_type.clear();
      instance().traffic().add_fault(f);
      const auto got = call(request);
      ASSERT_TRUE(got.has_value()) << text(got);
      // For the 202 this means that the object in the body is not passed on, though it is valid
      // JSON.
      EXPECT_TRUE(got->is_null());
      EXPECT_EQ(sent_.size(), 1u);
    }
  }
  instance().traffic().clear_faults();
}

}  // namespace
}  // namespace brindle_case_core_text_ops_test
