// The gateway's frames: the client's exact bytes, and a corpus of received
// frames with the outcome each must give, in both member orders and cut short.
#include "core/wire/gateway.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wire/sample.hpp"

namespace core::wire::gateway::brindle_case_core_wire_gateway_test {
namespace {

// Checks both directions of the gateway's text: client operations are encoded and compared with
// exact bytes, and received frames are decoded and compared with an expected outcome. corpus()
// builds the received frames as input and outcome pairs, and three tests walk it: one compares
// outcomes, one swaps the two members and decodes again, one decodes each shorter prefix.
// describe() turns a decoded result into one line of text, so errors, known operations and skipped
// frames fit in the same table. frame() assembles text without blanks, which matters because many
// expected errors name a column.
TEST(ClientOpEncode, ExactBytes) {
  // Only the version is given here, yet the expected texts also hold proto 1, so a change of that
  // number shows up in this table.
  const ClientInfo info = make_client_info("1.4.0");
  struct Row {
    ClientOp op;
    // A view is enough because each expected text is a string literal, which lives as long as the
    // program.
    std::string_view want;
  };
  const Row rows[] = {
      {ClientOp::identify(base::SecretString("tok"), std::nullopt, info),
       R"({"op":"identify","d":{"token":"tok","invite_code":null,"client":{"version":"1.4.0","proto":1}}})"},
      {ClientOp::identify(base::SecretString("tok"), "inv42", std::nullopt),
       R"({"op":"identify","d":{"token":"tok","invite_code":"inv42"}})"},
      {ClientOp::resume(base::SecretString("gs"), info),
       R"({"op":"resume","d":{"guild_session":"gs","client":{"version":"1.4.0","proto":1}}})"},
      {ClientOp::resume(base::SecretString("gs"), std::nullopt), R"({"op":"resume","d":{"guild_session":"gs"}})"},
      {ClientOp::nonce_request(), R"({"op":"nonce.request"})"},
      {ClientOp::reidentify(base::SecretString("t2")), R"({"op":"reidentify","d":{"token":"t2"}})"},
      {ClientOp::heartbeat(), R"({"op":"heartbeat"})"},
      {ClientOp::typing("c1"), R"({"op":"typing","d":{"channel_id":"c1"}})"},
      {ClientOp::voice_join("c2"), R"({"op":"voice.join","d":{"channel_id":"c2"}})"},
      {ClientOp::voice_leave(), R"({"op":"voice.leave"})"},
      {ClientOp::voice_state(true, false, true),
       R"({"op":"voice.state","d":{"self_mute":true,"self_deaf":false,"mic_error":true}})"},
      {ClientOp::voice_speaking(false), R"({"op":"voice.speaking","d":{"on":false}})"},
      {ClientOp::voice_rtt(0), R"({"op":"voice.rtt","d":{"rtt_ms":0}})"},
      {ClientOp::voice_rtt(4294967295u), R"({"op":"voice.rtt","d":{"rtt_ms":4294967295}})"},
      {ClientOp::typing("a\"b\\c\n\x01"), R"({"op":"typing","d":{"channel_id":"a\"b\\c\n\u0001"}})"},
      {ClientOp::reidentify(base::SecretString("q\"\\")), R"({"op":"reidentify","d":{"token":"q\"\\"}})"},
  };
  // The view is taken and compared within one expression, so a result that encode() returns by
  // value is still alive. A view kept in a variable of its own would outlive it.
  for (const auto& r : rows) EXPECT_EQ(r.op.encode().view(), r.want);
}

// One line per outcome, payloads in their canonical text, so a table can say
// what a frame must give.
std::string describe(const std::expected<GatewayFrame, json::Error>& f) {
  if (!f) return "error: " + f.error().message();
  // One overload for each alternative of GatewayFrame. std::visit must accept every alternative,
  // so a new kind of frame does not compile here until it gets its own line of text.
  struct V {
    std::string operator()(const ServerOp& op) const {
      std::string out = "op " + std::string(op.name());
      // A second visit, over the operation's payload. A payload that is neither a Dispatch nor a
      // declared record adds nothing, which is why an acknowledged heartbeat reads just "op
      // heartbeat_ack".
      std::visit(
          [&](const auto& p) {
            using P = std::remove_cvref_t<decltype(p)>;
            // Dispatch is tested first because its sequence number and event name belong in the
            // line and its payload is a variant of its own, needing one more visit.
            if constexpr (std::is_same_v<P, Dispatch>) {
              out += " s=" + std::to_string(p.s) + " " + std::string(p.event.name()) + " ";
              // The text is written again from the decoded record, not copied from the input, so a
              // field lost or misread in decoding changes the line.
              std::visit([&](const auto& e) { out += json::to_json(e); }, p.event.payload);
            } else if constexpr (json::declared_record<P>) {
              // Rewriting also shows fields the input left out: the error row sends only error and
              // retry_after_s, and its outcome lists detail, device_name and created_at as null.
              out += " " + json::to_json(p);
            }
          },
          op.payload);
      return out;
    }
    std::string operator()(const UnknownOp& u) const { return "unknown op " + u.name; }
    std::string operator()(const UnknownEvent& u) const { return "unknown event " + u.name; }
    // The detail carries a column, so this text depends on where the members stand in the frame.
    // The member order test therefore compares only the name.
    std::string operator()(const UnreadableEvent& u) const { return "unreadable " + u.name + ": " + u.detail; }
  };
  return std::visit(V{}, *f);
}

// The object `{"op":<op>,"d":<d>}` with its two members in either order.
std::string frame(std::string_view op, std::string_view d, bool d_first = false) {
  // Both arguments are raw JSON, so a caller passes a name with its quotes. This lets rows put a
  // number or an object in place of the name, or a broken value in d.
  std::string o = "\"op\":" + std::string(op), dd = "\"d\":" + std::string(d);
  // No blanks are added, so columns can be counted by hand. In {"op":"heartbeat_ack","d":{}} the
  // name ends at column 21 and the brace of d stands at 27, the column its error row expects.
  return "{" + (d_first ? dd + "," + o : o + "," + dd) + "}";
}

struct Corpus {
  std::string input;
  // The exact line describe() must give for the input, error position included.
  std::string want;
};

std::vector<Corpus> corpus() {
  // This text serves as input and as expected output, so its members must stand in the order the
  // record writes them, without blanks.
  const std::string hello = R"({"nonce":"n1","ttl_s":60,"heartbeat_s":30,"proto":1,"min_client_proto":1})";
  // Written from a sample record, so the guild is already in the form a decoded copy is written
  // in, and the ready row can expect its own input back.
  const std::string guild_full = json::to_json(sample::guild_full({.channels = 2, .roles = 2, .members = 3,
                                                                   .voice_states = 1, .tricky = true}));
  const std::string ready = R"({"guild_session":"gs1","session_expires_at":1700000000,"user_id":"u1","guilds":[)" +
                            guild_full + R"(],"notice":{"admin_readable":true},"origin":"https://g.example",)"
                                         R"("proto":1,"min_client_proto":1})";
  const std::string message = R"({"id":"m1","channel_id":"c1","guild_id":"g1","author_id":"u1","content":"hi",)"
                              R"("attachments":[],"created_at_ms":1,"edited_at_ms":null,"nonce":null,)"
                              R"("mentions":null,"reference":null,"pinned_at_ms":null,"pinned_by":null})";
  // The null channel_id stays in the output, so this text is its own expected payload for the four
  // events that use it.
  const std::string deleted = R"({"id":"x1","guild_id":"g1","channel_id":null})";
  // The input spells out nulls the record omits when writing. The expected payload is only
  // {"id":"c1","guild_id":"g1","kind":"text","name":"general","position":0}, so this text cannot
  // be its own expected output.
  const std::string channel = R"({"id":"c1","guild_id":"g1","kind":"text","name":"general","position":0,)"
                              R"("last_message_id":null,"overrides":null,"parent_id":null,"color":null})";
  // Two kinds of null: avatar_sha256 is written back as null, while badge disappears from the
  // output.
  const std::string member = R"({"user_id":"u1","guild_id":"g1","handle":"a@h","display_name":"A",)"
                             R"("description_md":"","avatar_sha256":null,"roles":["r1"],"joined_at":5,"badge":null})";
  const std::string guild = R"({"id":"g1","name":"G","icon_sha256":null,"description":"","owner_id":"u1"})";
  // color is a plain number but perms is a decimal string, and both must come back in the same
  // form.
  const std::string role = R"({"id":"r1","guild_id":"g1","name":"R","color":255,"position":1,"perms":"8"})";
  const std::string invite = R"({"code":"k","guild_id":"g1","creator_id":"u1","expires_at":null,"max_uses":null,)"
                             R"("uses":0,"link":"https://g.example/i/k"})";
  // rtt_ms is written back as null, while streaming is left out when it holds nothing.
  const std::string voice = R"({"guild_id":"g1","channel_id":"c9","user_id":"u1","self_mute":false,)"
                            R"("self_deaf":false,"server_mute":false,"mic_error":false,"rtt_ms":null,"streaming":null})";
  const std::string speaking = R"({"guild_id":"g1","channel_id":"c9","user_id":"u1","on":true})";
  const std::string typing = R"({"guild_id":"g1","channel_id":"c1","user_id":"u1"})";
  const std::string removed = R"({"guild_id":"g1","user_id":"u1"})";
  const std::string created = R"({"guild":)" + guild_full + "}";

  // An unknown name counts as a skip only if the rest of the frame is well formed: voice.moved
  // with a sound d gives "unknown op", but with {"bad":) it is an error at column 19, where the
  // name ends. Columns of unreadable events count from the start of the whole frame: in the
  // message.create row the inner d opens at column 54 and closes at 64, where the missing fields
  // are noticed.
  std::vector<Corpus> c = {
      {frame(R"("hello")", hello), "op hello " + hello},
      {frame(R"("ready")", ready), "op ready " + ready},
      {frame(R"("nonce")", R"({"nonce":"n2","ttl_s":30})"), R"(op nonce {"nonce":"n2","ttl_s":30})"},
      {frame(R"("reidentified")", R"({"session_expires_at":-5})"), R"(op reidentified {"session_expires_at":-5})"},
      {frame(R"("reauth_required")", R"({"grace_s":10})"), R"(op reauth_required {"grace_s":10})"},
      {R"({"op":"heartbeat_ack"})", "op heartbeat_ack"},
      {frame(R"("heartbeat_ack")", "null"), "op heartbeat_ack"},
      {frame(R"("heartbeat_ack")", "{}"),
       "error: invalid type: map, expected unit at line 1 column 27"},
      {frame(R"("voice.joined")", R"({"guild_id":"g1","channel_id":"c9","lk_token":"lt","lk_path":"/lk"})"),
       R"(op voice.joined {"guild_id":"g1","channel_id":"c9","lk_token":"lt","lk_path":"/lk"})"},
      {frame(R"("error")", R"({"error":"rate_limited","retry_after_s":3})"),
       R"(op error {"error":"rate_limited","detail":null,"device_name":null,"created_at":null,"retry_after_s":3})"},
      {R"({"op":{"hello":null},"d":)" + hello + "}", "op hello " + hello},
      {R"(["hello",)" + hello + "]", "op hello " + hello},
      {R"(["heartbeat_ack",null])", "op heartbeat_ack"},
      {R"(["hello"])", "error: invalid length 1, expected adjacently tagged enum ServerOp at line 1 column 8"},
      {R"([])", "error: invalid length 0, expected adjacently tagged enum ServerOp at line 1 column 1"},
      {R"([{"hello":null},{}])", "error: invalid type: map, expected variant identifier at line 1 column 2"},
      {R"(["nope",{}])", "error: unknown variant `nope`, expected one of `hello`, `ready`, `dispatch`, `nonce`, "
                         "`reidentified`, `reauth_required`, `heartbeat_ack`, `voice.joined`, `error` at line 1 column 7"},
      {R"({"x":[1,{"y":2}],"op":"nonce","z":null,"d":{"nonce":"n","ttl_s":1}})", R"(op nonce {"nonce":"n","ttl_s":1})"},
      // Unknown operations: named whatever d holds, and cut at 64 scalars.
      {frame(R"("voice.moved")", R"({"bad":)"), "error: unknown variant `voice.moved`, expected one of `hello`, `ready`, `dispatch`, `nonce`, "
                                                     "`reidentified`, `reauth_required`, `heartbeat_ack`, `voice.joined`, `error` at line 1 column 19"},
      {frame(R"("voice.moved")", R"([1,{"x":"y"}])"), "unknown op voice.moved"},
      {R"({"op":"first","op":"second"})", "unknown op second"},
      {R"({"op":"Hello","d":{}})", "unknown op Hello"},
      {frame(R"("hello")", hello) + " \n\t x", "error: trailing characters at line 2 column 3"},
      {R"({"op":"zzz"} x)", "error: unknown variant `zzz`, expected one of `hello`, `ready`, `dispatch`, `nonce`, "
                            "`reidentified`, `reauth_required`, `heartbeat_ack`, `voice.joined`, `error` at line 1 column 11"},
      {frame(R"("hello")", hello) + " \r\n ", "op hello " + hello},
      {R"({"op":7,"d":{}})", "error: expected value at line 1 column 7"},
      {R"({"op":{"hello":true},"d":{}})", "error: invalid type: boolean `true`, expected unit at line 1 column 19"},
      {R"({"op":{},"d":{}})", "error: expected value at line 1 column 8"},
      {R"({"op":"hello"})", "error: missing field `d` at line 1 column 14"},
      {frame(R"("hello")", R"({"nonce":"n1"})"), "error: missing field `ttl_s` at line 1 column 32"},
      {R"("hello")", "error: invalid type: string \"hello\", expected adjacently tagged enum ServerOp at line 1 column 7"},
      {R"({"d":{}})", "error: missing field `op` at line 1 column 8"},
      {R"({"op":"nonce","op":"nonce","d":{"nonce":"n","ttl_s":1}})",
       "error: duplicate field `op` at line 1 column 19"},
      // Dispatches.
      {frame(R"("dispatch")", R"({"t":"thread.create","s":1,"d":{}})"), "unknown event thread.create"},
      {frame(R"("dispatch")", R"({"s":1,"t":"message.create","d":{"id":"m1"}})"),
       "unreadable message.create: Data at column 64"},
      {frame(R"("dispatch")", R"({"t":"typing.start","d":)" + typing + "}"), "unreadable typing.start: Data at column 96"},
      {frame(R"("dispatch")", R"({"s":1,"d":{}})"), "error: missing field `t` at line 1 column 35"},
      // An event tag in object form: one member holding null or {}; a tag
      // that is no text leaves the peek without a name, so the fault shows.
      {frame(R"("dispatch")", R"({"s":2,"t":{"typing.start":{}},"d":)" + typing + "}"),
       "op dispatch s=2 typing.start " + typing},
      {frame(R"("dispatch")", R"({"d":)" + typing + R"(,"t":{"typing.start":null},"s":2})"),
       "op dispatch s=2 typing.start " + typing},
      {frame(R"("dispatch")", R"({"s":2,"t":{"typing.start":[]},"d":{}})"), "error: invalid type: sequence, expected unit at line 1 column 51"},
      {frame(R"("dispatch")", R"({"s":2,"t":{"typing.start":null,"x":null},"d":{}})"), "error: invalid value: map, expected map with a single key at line 1 column 62"},
      {frame(R"("dispatch")", R"({"s":2,"t":{},"d":{}})"), "error: invalid value: map, expected map with a single key at line 1 column 34"},
      {frame(R"("dispatch")", R"({"s":2,"t":5,"d":{}})"), "error: invalid type: integer `5`, expected string or map at line 1 column 33"},
      {frame(R"("dispatch")", R"({"s":2,"t":{"thread.create":null},"d":{}})"), "error: unknown variant `thread.create`, expected one of `guild.create`, `guild.update`, `channel.create`, `channel.update`, `channel.delete`, `message.create`, "
       "`message.update`, `message.delete`, `typing.start`, `member.add`, `member.update`, `member.remove`, "
       "`role.update`, `invite.create`, `invite.delete`, `voice.state`, `voice.speaking`, `message.pin`, `message.unpin` at line 1 column 54"},
      // Faults of a Dispatch in their order: `s` first, then a repeated `t` or `d`, then the tag, then `d`.
      {frame(R"("dispatch")", R"({"t":{"no":null},"t":{"no":null},"d":{}})"), "error: missing field `s` at line 1 column 61"},
      {frame(R"("dispatch")", R"({"t":{"no":null},"d":{},"s":1,"t":{"no":null}})"), "error: duplicate field `t` at line 1 column 55"},
      {frame(R"("dispatch")", R"({"d":{},"t":{"no":null},"s":1,"d":{}})"), "error: duplicate field `d` at line 1 column 55"},
      {frame(R"("dispatch")", R"({"s":1,"d":{},"t":{"no":null}})"), "error: unknown variant `no`, expected one of `guild.create`, `guild.update`, `channel.create`, `channel.update`, `channel.delete`, `message.create`, "
       "`message.update`, `message.delete`, `typing.start`, `member.add`, `member.update`, `member.remove`, "
       "`role.update`, `invite.create`, `invite.delete`, `voice.state`, `voice.speaking`, `message.pin`, `message.unpin` at line 1 column 50"},
      {frame(R"("dispatch")", R"([1,"typing.start",{}])"),
       "error: invalid type: sequence, expected struct Dispatch at line 1 column 22"},
      {frame(R"("dispatch")", R"({"s":-1,"t":"typing.start","d":{}})"), "unreadable typing.start: Data at column 28"},
      {frame(R"("dispatch")", R"({"s":1.5,"t":"typing.start","d":{}})"), "unreadable typing.start: Data at column 29"},
      {frame(R"("dispatch")", R"({"s":18446744073709551615,"x":{"t":"no"},"t":"typing.start","d":)" + typing + "}"),
       "op dispatch s=18446744073709551615 typing.start " + typing},
      {frame(R"("dispatch")", R"({"s":1,"t":"message.create","d":)" + message + "}") + " !",
       "error: trailing characters at line 1 column 272"},
  };
  // A dispatch of every event.
  // A dispatch of every event; the payload as its own record writes it.
  auto as = []<class T>(json::tag<T>, const std::string& text) { return json::to_json(*json::from_json<T>(text)); };
  // Each event name with the payload text expected after decoding. The order must be that of
  // event_names, which the loop checks by index.
  const std::pair<std::string_view, std::string> events[] = {
      {"guild.create", as(json::tag<GuildCreated>{}, created)}, {"guild.update", as(json::tag<Guild>{}, guild)},
      {"channel.create", as(json::tag<Channel>{}, channel)},    {"channel.update", as(json::tag<Channel>{}, channel)},
      {"channel.delete", deleted},                              {"message.create", as(json::tag<Message>{}, message)},
      {"message.update", as(json::tag<Message>{}, message)},    {"message.delete", deleted},
      {"typing.start", typing},                                 {"member.add", as(json::tag<Member>{}, member)},
      {"member.update", as(json::tag<Member>{}, member)},       {"member.remove", removed},
      {"role.update", role},                                    {"invite.create", as(json::tag<Invite>{}, invite)},
      {"invite.delete", deleted},                               {"voice.state", as(json::tag<VoiceState>{}, voice)},
      {"voice.speaking", speaking},                             {"message.pin", as(json::tag<Message>{}, message)},
      {"message.unpin", deleted}};
  // The payload texts actually sent, one for each entry of events and in the same order, since the
  // loop reads both with one index. They point to the strings above, so they are of use only
  // inside this function.
  const std::string* raw[] = {&created, &guild,   &channel, &channel, &deleted, &message, &message,
                              &deleted, &typing,  &member,  &member,  &removed, &role,    &invite,
                              &deleted, &voice,   &speaking, &message, &deleted};
  // A name added to event_names stops the build here until a payload is supplied for it.
  static_assert(std::size(raw) == std::size(event_names));
  for (std::size_t i = 0; i < std::size(events); ++i) {
    const auto& [name, canonical] = events[i];
    // This function returns a value, so it needs the EXPECT form; the ASSERT form returns without
    // one and would not compile here.
    EXPECT_EQ(name, event_names[i]);
    // Sends the raw text, nulls included, while the expected line uses the canonical one, so the
    // pair also tests what the record omits.
    std::string d = R"({"s":7,"t":")" + std::string(name) + R"(","d":)" + *raw[i] + "}";
    c.push_back({frame(R"("dispatch")", d), "op dispatch s=7 " + std::string(name) + " " + canonical});
  }
  // Names cut at 64 scalars: ASCII, and two-, three- and four-byte scalars.
  for (std::string_view unit : {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    // Units of one to four bytes make n64 64, 128, 192 and 256 bytes long. A limit counted in
    // bytes would pass the first round and fail the others.
    std::string n64, n65;
    for (int i = 0; i < 64; ++i) n64 += unit;
    n65 = n64 + "Z";
    // Exactly 64 scalars is still within the limit, so the name comes back whole.
    c.push_back({frame("\"" + n64 + "\"", "{}"), "unknown op " + n64});
    // This name has 66 scalars, so both Z and x must go.
    c.push_back({frame("\"" + n65 + "x\"", "{}"), "unknown op " + n64});
    // The event name has the same limit. The dispatch has no s, yet it is reported as an unknown
    // event and not as a missing field.
    c.push_back({frame(R"("dispatch")", R"({"t":")" + n65 + R"(","d":{}})"), "unknown event " + n64});
  }
  // A name well past the limit, with null for d: 100 letters go in and 64 come out.
  std::string long_name(100, 'q');
  c.push_back({frame("\"" + long_name + "\"", "null"), "unknown op " + long_name.substr(0, 64)});
  return c;
}

TEST(DecodeFrame, CorpusGivesItsOutcome) {
  // The input is added to a failure's message, since the two compared texts alone do not show
  // which frame was decoded.
  for (const auto& c : corpus()) EXPECT_EQ(describe(decode_frame(c.input)), c.want) << c.input;
}

// d before op decodes like op before d: same record, or the same kind of skip.
TEST(DecodeFrame, BothMemberOrdersAgree) {
  // Counts the frames really compared, because the filters below skip many rows.
  std::size_t swapped_frames = 0;
  for (const auto& c : corpus()) {
    auto op_first = decode_frame(c.input);
    // Rows in array form, or starting with another member, cannot be rebuilt by frame() and are
    // left out.
    if (c.input.rfind(R"({"op":)", 0) != 0) continue;
    // Split {"op":X,"d":Y} back into its parts with the reader itself.
    json::Reader r(c.input);
    std::vector<json::MemberAt> members;
    // Steps over the opening brace, which the check above has made certain, before the members are
    // indexed.
    r.bump();
    // The input starts with op, yet d must be at index 0, so the index is not in the order of the
    // text: piece(0) is d and piece(1) is op. Broken objects, other member counts and trailing
    // text are skipped here.
    if (!r.index_object(members) || members.size() != 2 || members[0].key != "d" || !r.finish()) continue;
    // Cuts out the exact text of one member's value, using a new reader so that the position of r
    // does not matter.
    auto piece = [&](std::size_t i) {
      json::Reader v(c.input);
      v.seek(members[i].at);
      v.skip_ws();
      // Taken after the blanks are skipped, so the piece starts at the value's first byte.
      std::size_t from = v.offset();
      EXPECT_TRUE(v.skip_value());
      return c.input.substr(from, v.offset() - from);
    };
    // Rebuilding must give the input byte for byte. This drops the row with blanks after the
    // frame, and also any row whose pieces were cut wrongly.
    if (frame(piece(1), piece(0)) != c.input) continue;  // not a plain two-member frame
    const std::string swapped = frame(piece(1), piece(0), true);
    ++swapped_frames;
    auto d_first = decode_frame(swapped);
    SCOPED_TRACE(swapped);
    // Must be an ASSERT: the lines below read the value of d_first, which is there only if both
    // orders succeeded.
    ASSERT_EQ(op_first.has_value(), d_first.has_value());
    // When both orders fail their messages are not compared, since the columns differ once the
    // members move.
    if (!op_first) continue;
    // Equal indexes are needed before the std::get calls below, which throw when the other
    // alternative is held.
    ASSERT_EQ(op_first->index(), d_first->index());
    if (auto* a = std::get_if<ServerOp>(&*op_first)) {
      // Compares the records themselves, so a difference in any field that their equality covers
      // is found.
      EXPECT_TRUE(*a == std::get<ServerOp>(*d_first));
    } else if (auto* u = std::get_if<UnreadableEvent>(&*op_first)) {
      EXPECT_EQ(u->name, std::get<UnreadableEvent>(*d_first).name);  // the column moves with the members
    } else {
      // What remains is an unknown operation or event, whose line holds only a name and no column,
      // so the full texts can be compared.
      EXPECT_EQ(describe(op_first), describe(d_first));
    }
  }
  EXPECT_GT(swapped_frames, 30u);  // the split above must not quietly skip the corpus
}

// Every prefix ends in a result or a failure, never a crash (run under ASan+UBSan too).
TEST(DecodeFrame, EveryPrefixDecodesOrFails) {
  for (const auto& c : corpus()) {
    // Starts with the empty input and stops one byte short of the full frame, which the first
    // corpus test decodes.
    for (std::size_t n = 0; n < c.input.size(); ++n) {
      // The prefix is a view into the full input, so the byte after it is the next byte of the
      // frame and not a terminator. The decoder has to stop by length.
      auto r = decode_frame(std::string_view(c.input).substr(0, n));
      // describe() starts each outcome with fixed text, so the point is that decoding and reading
      // the result both run to their end for each length.
      EXPECT_FALSE(describe(r).empty());
    }
  }
}

// A skipped member is held to the depth allowance as a read one is: nesting
// within it is skipped, deeper nesting fails the frame on every road alike.
TEST(DecodeFrame, DeepNestingIsSkippedWithinTheAllowance) {
  // Far deeper than the limit. The first bracket stands at column 19, so the error at column 145
  // falls on the 127th bracket, which with the frame's own object is the 128th level.
  const std::string too_deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(describe(decode_frame(R"({"op":"hello","x":)" + too_deep + R"(,"d":{}})")),
            "error: recursion limit exceeded at line 1 column 145");
  // With the frame's object around it this makes 121 levels, below the level that fails above.
  const std::string deep = std::string(120, '[') + std::string(120, ']');
  EXPECT_EQ(describe(decode_frame(R"({"op":"later","d":)" + deep + "}")), "unknown op later");
  // The object in d adds one more level, 122 in all, and the skip inside it must still pass.
  EXPECT_EQ(describe(decode_frame(R"({"op":"dispatch","d":{"t":"thing.new","x":)" + deep + "}}")),
            "unknown event thing.new");
  // Here the operation is known, so the deep member is skipped while the rest is read into a
  // record, and x does not appear in the output.
  EXPECT_EQ(describe(decode_frame(R"({"op":"hello","x":)" + deep + R"(,"d":{"nonce":"n","ttl_s":1,"heartbeat_s":2,"proto":1,"min_client_proto":1}})")),
            R"(op hello {"nonce":"n","ttl_s":1,"heartbeat_s":2,"proto":1,"min_client_proto":1})");
}

TEST(CutScalars, KeepsWholeScalars) {
  // Empty text stays empty, though the limit is far above its length.
  EXPECT_EQ(cut_scalars("", 64), "");
  EXPECT_EQ(cut_scalars("abc", 2), "ab");
  // The limit counts scalars: one scalar keeps both bytes of the first character and drops all
  // three of the second.
  EXPECT_EQ(cut_scalars("\xC3\xA9\xE2\x82\xAC", 1), "\xC3\xA9");
  // The widest case: four bytes are kept as one scalar and the letter after them is cut.
  EXPECT_EQ(cut_scalars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace core::wire::gateway
