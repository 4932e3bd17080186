// The event rules against small guild lists: each event's effect on the
// list and what it asks for afterwards.
#include "core/guild/conn/rules.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/guild/conn/conn.hpp"
#include "json/record.hpp"

namespace brindle_case_core_guild_conn_rules_test {
namespace {

using namespace core::guild;
namespace gw = core::wire::gateway;
using core::wire::GuildFull;
using core::wire::VoiceState;

// T can't be deduced from the argument, so the caller names it. Text that doesn't decode throws
// with the decoder's error and the text itself, so a mistake in a fixture fails the test loudly
// instead of comparing a default value.
template <class T>
T from(std::string_view text) {
  auto v = json::from_json<T>(text);
  if (!v) throw std::runtime_error(json::to_string(v.error()) + ": " + std::string(text));
  return *v;
}

// An event as a host sends it, decoded by the client's own frame decoder.
gw::WireGuildEvent event(std::string_view t, std::string_view d) {
  // `t` is placed between quotes and `d` as it stands, with no escaping of either. So `t` must be
  // a plain event name and `d` one complete JSON value. The sequence number `s` is fixed at 1.
  const std::string text = R"({"op":"dispatch","d":{"s":1,"t":")" + std::string(t) + R"(","d":)" + std::string(d) + "}}";
  auto op = gw::decode_server_op(text);
  if (!op) throw std::runtime_error(json::to_string(op.error()) + ": " + text);
  // std::get throws std::bad_variant_access if the frame decodes to something other than a
  // dispatch, which fails the calling test.
  return std::get<gw::Dispatch>(op->payload).event;
}

constexpr std::string_view G1 = "01HG1000000000000000000000";
constexpr std::string_view G2 = "01HG2000000000000000000000";
constexpr std::string_view ME = "01HME000000000000000000000";
constexpr std::string_view YOU = "01HY0000000000000000000000";

// Without a channel the text carries `"channel_id":null`, the form the cases use for a user who
// leaves voice. With "V1" it carries `"channel_id":"V1"`. Mute is the only flag a caller can set,
// so it is how the cases show a change within the same channel.
std::string voice(std::string_view user, std::optional<std::string_view> channel, bool mute = false,
                  std::string_view guild = G1) {
  return R"({"guild_id":")" + std::string(guild) + R"(","channel_id":)" +
         (channel ? "\"" + std::string(*channel) + "\"" : std::string("null")) + R"(,"user_id":")" +
         std::string(user) + R"(","self_mute":)" + (mute ? "true" : "false") +
         R"(,"self_deaf":false,"server_mute":false,"mic_error":false,"rtt_ms":null})";
}
// The roles and the avatar are always written as `"roles":[]` and `"avatar_sha256":null`. The
// sharing test below finds and replaces exactly these two pieces of text, so their spelling must
// stay in step with it.
std::string member(std::string_view user, std::string_view guild, std::string_view name = "n") {
  return R"({"user_id":")" + std::string(user) + R"(","guild_id":")" + std::string(guild) + R"(","handle":"h","display_name":")" +
         std::string(name) + R"(","description_md":"","avatar_sha256":null,"roles":[],"joined_at":1})";
}
// Without `last` the key `last_message_id` is left out altogether rather than written as null. The
// channel then starts without a marker, as C2 does in start().
std::string channel(std::string_view id, std::string_view name, std::optional<std::string_view> last = std::nullopt,
                    std::string_view guild = G1) {
  return R"({"id":")" + std::string(id) + R"(","guild_id":")" + std::string(guild) + R"(","kind":"text","name":")" +
         std::string(name) + R"(","position":0)" + (last ? R"(,"last_message_id":")" + std::string(*last) + "\"" : "") + "}";
}
// Only the ids vary, since the message cases test nothing but the id against the channel's marker.
std::string message(std::string_view id, std::string_view ch, std::string_view guild = G1) {
  return R"({"id":")" + std::string(id) + R"(","channel_id":")" + std::string(ch) + R"(","guild_id":")" +
         std::string(guild) + R"(","author_id":"a","content":"x","attachments":[],"created_at_ms":1,"edited_at_ms":null,"nonce":null})";
}
// `channels`, `members` and `voices` are each zero or more JSON objects already joined by commas.
// They go between the brackets as given, so an empty text makes an empty list.
std::string guild(std::string_view id, std::string_view name, std::string_view channels = "",
                  std::string_view members = "", std::string_view voices = "") {
  return R"({"guild":{"id":")" + std::string(id) + R"(","name":")" + std::string(name) +
         R"(","icon_sha256":null,"description":"","owner_id":"o"},"channels":[)" + std::string(channels) +
         R"(],"roles":[],"members":[)" + std::string(members) + R"(],"voice_states":[)" + std::string(voices) + "]}";
}

// The starting list: G1 with channels C1 (last message M5) and C2, members
// ME and YOU, YOU and ME in voice; G2 empty.
GuildList start() {
  // The two orders differ on purpose for the indexes used below: members[0] is ME and members[1]
  // is YOU, while voice_states[0] is YOU and voice_states[1] is ME. Each call decodes the texts
  // again, so two lists from start() are built separately.
  return {from<GuildFull>(guild(G1, "one", channel("C1", "c1", "M5") + "," + channel("C2", "c2"),
                                member(ME, G1) + "," + member(YOU, G1),
                                voice(YOU, "V1") + "," + voice(ME, "V1"))),
          from<GuildFull>(guild(G2, "two"))};
}

// One row of the table: an event, the user it is applied for, and the three results to compare,
// namely the list, the save flag and the guild to refresh.
struct Case {
  using Edit = std::function<void(GuildList&)>;
  // The defaults let most rows stop after the edit. A row that expects a refresh must still write
  // the save flag before it, as the member.add row for a guild not held does with `false`.
  Case(std::string n, std::string t_, std::string d_, std::optional<std::string> u, Edit e, bool s = false,
       std::optional<std::string> r = std::nullopt)
      : name(std::move(n)), t(std::move(t_)), d(std::move(d_)), user(std::move(u)), expect(std::move(e)), save(s),
        refresh(std::move(r)) {}
  std::string name;
  std::string t, d;
  // Null stands for the time before the first ready, when the user's own id isn't known. A
  // member.remove of ME then takes only members[0] out of G1, while the same event with ME known
  // drops the whole guild and asks for a save.
  std::optional<std::string> user;
  Edit expect;  // turns start() into the expected list
  // The rows expect true for guild and channel events even when the list stays the same, as with a
  // guild.update of an unknown guild, and for the user's own removal. Message, voice, role and the
  // other member events expect false.
  bool save = false;
  // Set only where the user is added to a guild the list lacks. Another user added to that same
  // unknown guild expects null.
  std::optional<std::string> refresh;
};

// Each row starts from its own start() list, so rows don't depend on one another and can be added
// or moved freely. The expected list is made by a direct edit, not by the rules under test.
TEST(EventRules, EachEventChangesTheListAsItsRuleSays) {
  const std::optional<std::string> me{std::string(ME)};
  // Some rows rest on details of the fixtures. The replacing guild.create sends ME before YOU and
  // expects YOU before ME, the order held, with ME's new mute kept. The channel.update of C1
  // carries no last message, so the expected channel loses its marker M5. Markers compare byte by
  // byte: M4 is below M5, M6 above it, and M50 above it too because M5 is its prefix. A
  // message.delete of M5 itself leaves the marker at M5.
  std::vector<Case> cases = {
      {"guild.create appends a new guild", "guild.create", R"({"guild":)" + guild("01HG3000000000000000000000", "three") + "}", me,
       [](auto& l) { l.push_back(from<GuildFull>(guild("01HG3000000000000000000000", "three"))); }, true},
      {"guild.create replaces in place, keeping the voice order", "guild.create",
       R"({"guild":)" + guild(G1, "new", "", "", voice(ME, "V1", true) + "," + voice(YOU, "V1")) + "}", me,
       [](auto& l) { l[0] = from<GuildFull>(guild(G1, "new", "", "", voice(YOU, "V1") + "," + voice(ME, "V1", true))); }, true},
      {"guild.update replaces the header only", "guild.update",
       R"({"id":")" + std::string(G1) + R"(","name":"renamed","icon_sha256":null,"description":"d","owner_id":"o2"})", me,
       [](auto& l) { l[0].guild.name = "renamed"; l[0].guild.description = "d"; l[0].guild.owner_id = "o2"; }, true},
      {"guild.update of an unknown guild changes nothing", "guild.update",
       R"({"id":"01HGX000000000000000000000","name":"x","icon_sha256":null,"description":"","owner_id":"o"})", me,
       [](auto&) {}, true},
      {"channel.create appends", "channel.create", channel("C3", "c3"), me,
       [](auto& l) { l[0].channels.push_back(from<core::wire::Channel>(channel("C3", "c3"))); }, true},
      {"channel.update replaces in place", "channel.update", channel("C1", "renamed"), me,
       [](auto& l) { l[0].channels[0] = from<core::wire::Channel>(channel("C1", "renamed")); }, true},
      {"channel.update of an unknown channel appends", "channel.update", channel("C9", "c9"), me,
       [](auto& l) { l[0].channels.push_back(from<core::wire::Channel>(channel("C9", "c9"))); }, true},
      {"channel.delete removes", "channel.delete", R"({"id":"C1","guild_id":")" + std::string(G1) + R"(","channel_id":null})", me,
       [](auto& l) { l[0].channels.erase_at(0); }, true},
      {"channel.delete of an unknown id changes nothing", "channel.delete",
       R"({"id":"C7","guild_id":")" + std::string(G1) + R"(","channel_id":null})", me, [](auto&) {}, true},
      {"message.create with a higher id moves the marker", "message.create", message("M6", "C1"), me,
       [](auto& l) { l[0].channels[0].last_message_id = "M6"; }},
      {"message.create with a lower id keeps it", "message.create", message("M4", "C1"), me, [](auto&) {}},
      {"message.create on a channel without one sets it", "message.create", message("M1", "C2"), me,
       [](auto& l) { l[0].channels[1].last_message_id = "M1"; }},
      {"a longer id with the stored one as prefix is higher", "message.create", message("M50", "C1"), me,
       [](auto& l) { l[0].channels[0].last_message_id = "M50"; }},
      {"message.update changes nothing", "message.update", message("M9", "C1"), me, [](auto&) {}},
      {"message.delete does not roll back", "message.delete",
       R"({"id":"M5","guild_id":")" + std::string(G1) + R"(","channel_id":"C1"})", me, [](auto&) {}},
      {"typing.start changes nothing", "typing.start",
       R"({"guild_id":")" + std::string(G1) + R"(","channel_id":"C1","user_id":"u"})", me, [](auto&) {}},
      {"member.add appends", "member.add", member("01HNEW00000000000000000000", G1), me,
       [](auto& l) { l[0].members.push_back(from<core::wire::Member>(member("01HNEW00000000000000000000", G1))); }},
      {"member.update replaces in place", "member.update", member(YOU, G1, "renamed"), me,
       [](auto& l) { l[0].members[1].display_name = "renamed"; }},
      {"member.add of the user for a guild not held asks for a refresh", "member.add",
       member(ME, "01HG9000000000000000000000"), me, [](auto&) {}, false, "01HG9000000000000000000000"},
      {"member.add of another user for an unknown guild does nothing", "member.add",
       member(YOU, "01HG9000000000000000000000"), me, [](auto&) {}},
      {"member.remove of the user drops the guild", "member.remove",
       R"({"guild_id":")" + std::string(G1) + R"(","user_id":")" + std::string(ME) + "\"}", me,
       [](auto& l) { l.erase_at(0); }, true},
      {"member.remove of another user drops only the member", "member.remove",
       R"({"guild_id":")" + std::string(G1) + R"(","user_id":")" + std::string(YOU) + "\"}", me,
       [](auto& l) { l[0].members.erase_at(1); }},
      {"before the first ready a member.remove is always another user's", "member.remove",
       R"({"guild_id":")" + std::string(G1) + R"(","user_id":")" + std::string(ME) + "\"}", std::nullopt,
       [](auto& l) { l[0].members.erase_at(0); }},
      {"role.update appends", "role.update",
       R"({"id":"R1","guild_id":")" + std::string(G1) + R"(","name":"r","color":1,"position":0,"perms":"8"})", me,
       [](auto& l) { l[0].roles.push_back(from<core::wire::RoleInfo>(R"({"id":"R1","guild_id":")" + std::string(G1) + R"(","name":"r","color":1,"position":0,"perms":"8"})")); }},
      {"invite.create changes nothing", "invite.create",
       R"({"code":"c","guild_id":")" + std::string(G1) + R"(","creator_id":"u","expires_at":null,"max_uses":null,"uses":0,"link":"l"})", me,
       [](auto&) {}},
      {"invite.delete changes nothing", "invite.delete", R"({"id":"c","guild_id":")" + std::string(G1) + R"(","channel_id":null})", me,
       [](auto&) {}},
      {"voice.state mute in the same channel keeps the place", "voice.state", voice(YOU, "V1", true), me,
       [](auto& l) { l[0].voice_states[0].self_mute = true; }},
      {"voice.state in another channel goes to the end", "voice.state", voice(YOU, "V2"), me,
       [](auto& l) { l[0].voice_states = {from<VoiceState>(voice(ME, "V1")), from<VoiceState>(voice(YOU, "V2"))}; }},
      {"voice.state without channel removes the user", "voice.state", voice(YOU, std::nullopt), me,
       [](auto& l) { l[0].voice_states.erase_at(0); }},
      {"voice.state without channel for a user not in voice does nothing", "voice.state", voice("nobody", std::nullopt), me,
       [](auto&) {}},
      {"voice.state of a new user appends", "voice.state", voice("new", "V3"), me,
       [](auto& l) { l[0].voice_states.push_back(from<VoiceState>(voice("new", "V3"))); }},
      {"voice.speaking changes nothing", "voice.speaking",
       R"({"guild_id":")" + std::string(G1) + R"(","channel_id":"V1","user_id":"u","on":true})", me, [](auto&) {}},
      {"message.pin changes nothing", "message.pin", message("M9", "C1"), me, [](auto&) {}},
      {"message.unpin changes nothing", "message.unpin", R"({"id":"M5","guild_id":")" + std::string(G1) + R"(","channel_id":"C1"})", me,
       [](auto&) {}},
  };
  for (const auto& c : cases) {
    // All rows share the same expectations, so this puts the row's name into each failure message.
    SCOPED_TRACE(c.name);
    auto list = start();
    auto expected = start();
    c.expect(expected);
    // The decoded event is a temporary, so this call takes the overload that moves the stored
    // parts out of the event.
    const auto effect = apply_event_rules(list, event(c.t, c.d), c.user);
    // The whole list is compared, so a rule that also touched G2 or another field of G1 would fail
    // here.
    EXPECT_EQ(list, expected);
    EXPECT_EQ(effect.save_index, c.save);
    EXPECT_EQ(effect.refresh_guild, c.refresh);
  }
}

// Goes through state_apply_event on a real HostConn instead of calling the rules directly, to
// check how a change reaches receivers and readers. Neither a Core nor a connection is needed for
// it.
TEST(EventRules, AppliedAsOneChangeThatWakesReceiversEvenWhenNothingChanged) {
  HostConn host("https://g.test", std::nullopt);
  // The list is put in before the receiver subscribes and the version is read, so `v0` already
  // counts this change and the checks measure only the events.
  host.state.modify([](GuildState& s) { s.guilds = start(); });
  auto rx = host.state.subscribe();
  const auto v0 = host.state.version();
  const auto held = host.state.borrow();  // a reader's snapshot
  state_apply_event(host, event("typing.start", R"({"guild_id":")" + std::string(G1) + R"(","channel_id":"C1","user_id":"u"})"),
                    std::string(ME));
  // Exactly one step: the event is one change of the state, and typing.start counts as one though
  // it leaves the list alone.
  EXPECT_EQ(host.state.version(), v0 + 1);
  EXPECT_TRUE(rx.has_changed());
  state_apply_event(host, event("channel.create", channel("C3", "c3")), std::string(ME));
  // C1 and C2 from start() plus the new C3. `held` is still alive at this point, so the writer had
  // to change a copy.
  EXPECT_EQ(host.state.borrow()->guilds[0].channels.size(), 3u);
  EXPECT_EQ(held->guilds, start());  // the snapshot did not move
}

// Traced: old a takes fresh a in channel 1, old b in 1 finds no partner because fresh b is in 3,
// and old c takes fresh c in 2. The unmatched d and b follow in the order they came, giving a, c,
// d, b.
TEST(EventRules, KeepVoiceOrderMatchesUserAndChannelAndAppendsTheRest) {
  auto v = [](std::string_view u, std::string_view ch) { return from<VoiceState>(voice(u, ch)); };
  const VoiceList old = {v("a", "1"), v("b", "1"), v("c", "2")};
  VoiceList fresh = {v("d", "1"), v("c", "2"), v("b", "3"), v("a", "1")};
  keep_voice_order(old, fresh);
  // b moved channel, so it no longer matches and follows with d in fresh order.
  EXPECT_EQ(fresh, (std::vector<VoiceState>{v("a", "1"), v("c", "2"), v("d", "1"), v("b", "3")}));

  // None of the old users is in this fresh list, and none is brought back: the old list lends its
  // order but adds no entries.
  VoiceList one = {v("z", "1")};
  keep_voice_order(old, one);
  EXPECT_EQ(one, (std::vector<VoiceState>{v("z", "1")}));
}

// A host's ready, its guilds read from text: afterwards the members hold one
// block per repeated text and still the same values; a member event keeps
// the blocks of the member it replaces where the texts did not change.
TEST(EventRules, RepeatedTextsShareOneBlockWithTheSameValues) {
  auto with_roles = [](std::string_view user, std::string_view guild, std::string_view name) {
    std::string m = member(user, guild, name);
    // The counts 10 and 20 are the lengths of the texts being replaced, `"roles":[]` and
    // `"avatar_sha256":null`. If member() stopped writing either one, find would return npos and
    // replace would throw std::out_of_range.
    m.replace(m.find(R"("roles":[])"), 10, R"("roles":["R1","R2"])");
    m.replace(m.find(R"("avatar_sha256":null)"), 20, R"("avatar_sha256":"a1")");
    return m;
  };
  // YOU is a member of both guilds and ME only of the first, which gives pairs to compare within
  // one guild and across two.
  std::vector<GuildFull> guilds = {
      from<GuildFull>(guild(G1, "one", "", with_roles(ME, G1, "me") + "," + with_roles(YOU, G1, "you"))),
      from<GuildFull>(guild(G2, "two", "", with_roles(YOU, G2, "you")))};
  // Kept to show that sharing changes only where the texts are stored: every value must compare
  // equal afterwards.
  const std::vector<GuildFull> before = guilds;
  // Both guilds go in with one call, since texts are shared only among guilds given together.
  share_texts(guilds);
  EXPECT_EQ(guilds, before);

  // These references point into `guilds`, so they may be used only until it is moved into `list`
  // further down.
  const auto& me1 = guilds[0].members[0];
  const auto& you1 = guilds[0].members[1];
  const auto& you2 = guilds[1].members[0];
  // The fields are references because the check is about the block each member itself holds.
  struct Shared {
    const char* what;
    const base::SharedText& a;
    const base::SharedText& b;
  };
  // ME and YOU both have the handle "h", so that row shows sharing goes by equal text and not by
  // user. The avatars can be dereferenced because with_roles gave every member one.
  const Shared shared[] = {
      {"guild id within a guild", me1.guild_id, you1.guild_id},
      {"a user's id across guilds", you1.user_id, you2.user_id},
      {"a user's handle across guilds", you1.handle, you2.handle},
      {"handles of two users alike", me1.handle, you1.handle},
      {"a user's name across guilds", you1.display_name, you2.display_name},
      {"a role id across members", me1.roles[0], you2.roles[0]},
      {"an avatar across members", *me1.avatar_sha256, *you2.avatar_sha256},
  };
  // same_block asks whether two texts share storage, which equal values alone would not show.
  for (const auto& c : shared) EXPECT_TRUE(c.a.same_block(c.b)) << c.what;
  EXPECT_FALSE(you1.guild_id.same_block(you2.guild_id));  // two guilds, two ids

  // YOU renamed in G1: the new record keeps the old one's id, handle and
  // roles blocks, and the guild's id block; its name is new.
  GuildList list(std::move(guilds));
  // Taken as copies and not as references, because the event replaces the member they come from.
  // They keep the old blocks to compare with.
  const auto old_user = list[0].members[1].user_id;
  const auto old_role = list[0].members[1].roles[1];
  apply_event_rules(list, event("member.update", with_roles(YOU, G1, "renamed")), std::string(ME));
  // Still index 1, because member.update replaces the record in place.
  const auto& renamed = std::as_const(list)[0].members[1];
  EXPECT_EQ(renamed.display_name, "renamed");
  EXPECT_TRUE(renamed.user_id.same_block(old_user));
  EXPECT_TRUE(renamed.roles[1].same_block(old_role));
  // Compared with ME's record, which the event did not touch, so the new record must have taken up
  // the guild's existing id block.
  EXPECT_TRUE(renamed.guild_id.same_block(std::as_const(list)[0].members[0].guild_id));
  // Reusing blocks must not carry an old value along: the record equals one decoded directly from
  // the same text.
  EXPECT_EQ(renamed, from<core::wire::Member>(with_roles(YOU, G1, "renamed")));
}

}  // namespace
}  // namespace brindle_case_core_guild_conn_rules_test
