// The guild host side of the test instance against our own websocket and
// HTTP clients: the gateway's authentication paths, its frames on demand,
// its fault knobs and the REST routes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "instance/client.hpp"
#include "instance/fixture.hpp"
#include "instance/json.hpp"
#include "net/http1.hpp"
#include "net/ws.hpp"

namespace {

using namespace instance;
using Ws = net::client::WsStream;
using T = json::Value::Type;

// The guild host name that the instance serves as an extra name and that the client is told about
// in SetUp. Both sides take it from here, so changing it in one place keeps them in step.
constexpr std::string_view kGuildName = "g1.localhost";

// Gives each test a running instance, a client and one account, alice, who is not yet known to any
// gateway connection. The text-route and media-room fixtures below build on it, so a change to
// SetUp reaches their tests too.
class GuildHostTest : public InstanceFixture {
 protected:
  void configure(InstanceConfig& c) override {
    GuildOptions g;
    g.extra_names = {std::string(kGuildName)};
    c.guild = g;
  }
  // The base SetUp goes first because the client and the account are made from instance(). Alice
  // gets a fresh key pair, of which only the public half is handed over; the secret half is
  // dropped, as no test signs with it. The session opened last is the bearer that id_token()
  // needs.
  void SetUp() override {
    InstanceFixture::SetUp();
    client_.emplace(instance(), net::client::ClientLimits{}, std::vector<std::string>{std::string(kGuildName)});
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    instance().accounts().seed_account("alice", "alice's long password", pk, "laptop");
    token_ = *instance().accounts().open_session("alice", 1);
  }
  Client& client() { return *client_; }
  GuildHost& host() { return instance().guilds(); }
  std::string origin_of() { return host().origin(kGuildName); }

  // Opens the gateway websocket and returns before anything is read, so the hello is still waiting
  // and the caller has to take it, through read() or identified(). A failed connection throws,
  // since a helper that returns a value can't use gtest's fatal assertions.
  Ws connect() {
    const std::string url = "wss://" + origin_of().substr(8) + "/guild/v1/gateway";
    auto ws = client().run(net::client::connect_wss(client().net(), url, "guild gateway", 8 << 20));
    if (!ws) throw std::runtime_error(net::to_string(ws.error()));
    return std::move(*ws);
  }
  // Takes exactly the next message and blocks until there is one. A closed connection throws here,
  // so the tests that expect a close call client().run(ws.read()) themselves and look at the
  // result.
  json::Value read(Ws& ws) {
    auto m = client().run(ws.read());
    if (!m) throw std::runtime_error("read: " + net::to_string(m.error()));
    return parse_json(m->data);
  }
  // Consumes the whole frame and keeps just its op, so use read() when the payload matters.
  std::string read_op(Ws& ws) { return read(ws).find("op")->text; }
  // ASSERT_TRUE returns from this helper alone: after a failed send the test is marked failed, but
  // the caller still goes on to its next statement.
  void send(Ws& ws, std::string text) { ASSERT_TRUE(client().run(ws.send(std::move(text))).has_value()); }

  // Gets an identity token for alice, made out to one audience and one nonce, which are the two
  // things the gateway checks. It changes the client's origin and leaves it changed, so a test
  // that calls guild routes has to set origin_of() after identifying, not before.
  std::string id_token(std::string_view aud, std::string_view nonce) {
    client().set_origin("");
    // The audience and nonce are pasted into the JSON without escaping, which is enough for
    // origins and nonces but would break on a quote or a backslash.
    auto a = client().send(verb::post, "/acct/v1/identity/token",
                           R"({"aud":")" + std::string(aud) + R"(","nonce":")" + std::string(nonce) + "\"}", token_);
    if (a.status != 200) throw std::runtime_error("identity token: " + a.body);
    return a.json().find("token")->text;
  }
  // The invite_code member is written in either case, as a quoted code or as a bare null, so the
  // frame keeps the same members in the same order with and without an invite.
  static std::string identify_frame(const std::string& token, std::optional<std::string> invite = std::nullopt) {
    return R"({"op":"identify","d":{"token":")" + token + R"(","invite_code":)" +
           (invite ? "\"" + *invite + "\"" : std::string("null")) + R"(,"client":{"version":"0.1.0","proto":1}}})";
  }
  // A resume carries the guild_session of an earlier ready in place of an identity token, so no
  // nonce goes into it. The new connection still gets its hello first, and the caller must read
  // that before the answer.
  static std::string resume_frame(const std::string& session) {
    return R"({"op":"resume","d":{"guild_session":")" + session + R"(","client":{"version":"0.1.0","proto":1}}})";
  }
  // hello, identify, ready: the ready's payload.
  json::Value identified(Ws& ws) {
    // Must run on a fresh connection, because it expects the hello to be the next frame. The
    // checks are EXPECT and not ASSERT since the function returns a value.
    const auto hello = read(ws);
    EXPECT_EQ(hello.find("op")->text, "hello");
    // The nonce belongs to this connection and has to be inside the token, so the token can't be
    // fetched before the hello has been read.
    const std::string nonce = hello.find("d")->find("nonce")->text;
    send(ws, identify_frame(id_token(origin_of(), nonce)));
    auto ready = read(ws);
    EXPECT_EQ(ready.find("op")->text, "ready") << json::encode(ready);
    return *ready.find("d");
  }

  // Optional because it can't be built until the base SetUp has made the instance.
  std::optional<Client> client_;
  // Alice's account session, good for the identity token route. It is not the guild_session that a
  // ready returns and that the guild routes take.
  std::string token_;
};

TEST_F(GuildHostTest, IdentifyGivesReadyWithTheGuildsAndResumeGivesItAgain) {
  const std::string g = host().create_guild(kGuildName, "lobby");
  auto ws = connect();
  const auto ready = identified(ws);
  const std::string user = ready.find("user_id")->text;
  EXPECT_EQ(user, host().user_id(kGuildName, "alice"));
  EXPECT_EQ(ready.find("origin")->text, origin_of());
  EXPECT_GT(*ready.find("session_expires_at")->as_i64(), 0);
  const auto& guilds = ready.find("guilds")->items;
  ASSERT_EQ(guilds.size(), 1u);
  EXPECT_EQ(guilds[0].find("guild")->find("id")->text, g);
  // Compared as encoded text, so the order of members and guilds counts as well as their values.
  // The ready has to match what the host itself would write for this user.
  EXPECT_EQ(json::encode(*ready.find("guilds")), host().guilds_json(kGuildName, user));

  send(ws, R"({"op":"heartbeat"})");
  EXPECT_EQ(read_op(ws), "heartbeat_ack");

  // The first connection stays open while the second resumes its session, which is why two ready
  // connections are counted below: a resumed one counts like an identified one.
  auto again = connect();
  EXPECT_EQ(read_op(again), "hello");
  send(again, resume_frame(ready.find("guild_session")->text));
  const auto resumed = read(again);
  EXPECT_EQ(resumed.find("op")->text, "ready");
  EXPECT_EQ(resumed.find("d")->find("user_id")->text, user);
  EXPECT_EQ(host().ready_count(kGuildName), 2u);

  // The same guild_session that was accepted a moment ago is refused once the host has dropped its
  // sessions, so the refusal comes from the host's memory and not from the form of the value.
  host().forget_sessions(kGuildName);
  auto third = connect();
  read(third);
  send(third, resume_frame(ready.find("guild_session")->text));
  EXPECT_EQ(json::encode(read(third)), R"({"op":"error","d":{"error":"guild_session_invalid"}})");
}

TEST_F(GuildHostTest, IdentifyRefusesTokensForAnotherHostUsedNoncesAndUnknownInvites) {
  const std::string g = host().create_guild(kGuildName, "lobby");
  const std::string code = host().create_invite(kGuildName, g);
  // The frame is a function of the nonce because the table is written before any connection
  // exists; each row builds its frame, and fetches its token, when its own connection has said
  // hello.
  struct Case {
    std::string name;
    std::function<std::string(const std::string& nonce)> frame;
    std::string error;
  };
  // Each row spoils one thing and keeps the rest good where it can: the second has the right
  // audience with an invented nonce, the last a valid token with a bad invite. That ties each
  // error to its cause.
  const std::vector<Case> cases = {
      {"audience of another host", [&](const std::string& n) { return identify_frame(id_token("https://other.test", n)); },
       "token_invalid"},
      {"a nonce this connection was not given",
       [&](const std::string&) { return identify_frame(id_token(origin_of(), "gn_made_up")); }, "nonce_invalid"},
      {"a token that does not verify", [&](const std::string&) { return identify_frame("e30.AAAA"); }, "token_invalid"},
      {"an unknown invite", [&](const std::string& n) { return identify_frame(id_token(origin_of(), n), "NOPE123456"); },
       "invite_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection per row gives each its own unused nonce, so one refusal can't influence the
    // next.
    auto ws = connect();
    const std::string nonce = read(ws).find("d")->find("nonce")->text;
    send(ws, c.frame(nonce));
    const auto answer = read(ws);
    EXPECT_EQ(answer.find("op")->text, "error");
    EXPECT_EQ(answer.find("d")->find("error")->text, c.error);
  }

  // A nonce serves once: the second identify with it is refused.
  auto ws = connect();
  const std::string nonce = read(ws).find("d")->find("nonce")->text;
  const std::string tok = id_token(origin_of(), nonce);
  // The code comes from create_invite above, so this is also the accepted counterpart of the
  // unknown invite row.
  send(ws, identify_frame(tok, code));
  EXPECT_EQ(read_op(ws), "ready");
  auto other = connect();
  read(other);
  // The token still verifies and names the right audience. It is refused for its nonce, which is
  // spent and was given to the other connection; this connection's own hello is read and its nonce
  // left unused.
  send(other, identify_frame(tok));
  EXPECT_EQ(read(other).find("d")->find("error")->text, "nonce_invalid");
}

TEST_F(GuildHostTest, WorldChangesAreDispatchedInOrderAndTheNextReadyHoldsThem) {
  const std::string g = host().create_guild(kGuildName, "lobby");
  auto ws = connect();
  // Alice identifies before the changes are made, so each one reaches this socket as a dispatch
  // instead of being folded into the ready.
  const std::string me = identified(ws).find("user_id")->text;
  // Bob has no account in the fixture. An id from the host is enough to make him a member, put him
  // in voice and rename him.
  const std::string other = host().user_id(kGuildName, "bob");
  const std::string ch = host().create_channel(kGuildName, g, "news");
  host().post_message(kGuildName, g, ch, me, "hi");
  host().add_member(kGuildName, g, other);
  // Puts bob in voice so that removing him later has something to undo. That is why the eleven
  // calls here give twelve dispatches.
  host().set_voice(kGuildName, GVoice{g, ch, other});
  host().update_member(kGuildName, g, other, "Bob");
  host().set_role(kGuildName, GRole{"01HR0000000000000000000000", g, "mods", 3, 1, 8});
  host().update_guild(kGuildName, g, "hall");
  host().update_channel(kGuildName, g, ch, "old news");
  host().remove_member(kGuildName, g, other);
  host().delete_channel(kGuildName, g, ch);
  // Sends a dispatch of a given kind with a given payload and returns how many connections it went
  // to, here the one open socket.
  EXPECT_EQ(host().dispatch_raw(kGuildName, "thread.create", "{}"), 1u);

  // Bob, in voice when removed, leaves it first.
  const std::vector<std::string> expected = {"channel.create", "message.create", "member.add",    "voice.state",
                                             "member.update",  "role.update",    "guild.update",  "channel.update",
                                             "voice.state",    "member.remove",  "channel.delete", "thread.create"};
  // Sequence numbers have to rise from one dispatch to the next, starting above 0. The check
  // allows gaps, so it proves order and not that the numbers are consecutive.
  std::uint64_t last_s = 0;
  for (const auto& t : expected) {
    const auto f = read(ws);
    ASSERT_EQ(f.find("op")->text, "dispatch");
    EXPECT_EQ(f.find("d")->find("t")->text, t);
    const auto s = *f.find("d")->find("s")->as_u64();
    EXPECT_GT(s, last_s);
    last_s = s;
  }
  // A second connection sees the same changes from the other side: nothing is replayed to it, the
  // ready alone must already hold the result of them all.
  auto again = connect();
  const auto ready = identified(again);
  EXPECT_EQ(json::encode(*ready.find("guilds")), host().guilds_json(kGuildName, me));
  const auto& guild = ready.find("guilds")->items.at(0);
  EXPECT_EQ(guild.find("guild")->find("name")->text, "hall");
  EXPECT_EQ(guild.find("channels")->items.size(), 1u);  // general; news was deleted
  // The role set above plus one that the guild had without being asked.
  EXPECT_EQ(guild.find("roles")->items.size(), 2u);
}

TEST_F(GuildHostTest, NonceGrantsReidentificationAndReauthRequests) {
  host().create_guild(kGuildName, "lobby");
  auto ws = connect();
  identified(ws);
  // The nonce from the hello was spent by identified(), so renewing on the same connection needs a
  // new one, which the host grants on request.
  send(ws, R"({"op":"nonce.request"})");
  const auto grant = read(ws);
  ASSERT_EQ(grant.find("op")->text, "nonce");
  EXPECT_EQ(*grant.find("d")->find("ttl_s")->as_u32(), 60u);
  const std::string tok = id_token(origin_of(), grant.find("d")->find("nonce")->text);
  send(ws, R"({"op":"reidentify","d":{"token":")" + tok + "\"}}");
  const auto renewed = read(ws);
  EXPECT_EQ(renewed.find("op")->text, "reidentified");
  EXPECT_GT(*renewed.find("d")->find("session_expires_at")->as_i64(), 0);
  // The very same frame a second time. The first use spent the nonce, so the renewal is refused
  // although the token has not changed.
  send(ws, R"({"op":"reidentify","d":{"token":")" + tok + "\"}}");
  EXPECT_EQ(read(ws).find("d")->find("error")->text, "nonce_invalid");

  // Returns the number of connections that were told. The 30 passed in comes out unchanged as
  // grace_s in the frame.
  EXPECT_EQ(host().reauth_required(kGuildName, 30), 1u);
  EXPECT_EQ(json::encode(read(ws)), R"({"op":"reauth_required","d":{"grace_s":30}})");
  // Counts frames as they arrive, not as they succeed: the accepted reidentify and the refused one
  // make 2.
  EXPECT_EQ(host().received_count(kGuildName, "reidentify"), 2u);
}

TEST_F(GuildHostTest, FaultKnobsShapeTheGateway) {
  host().create_guild(kGuildName, "lobby");
  {
    // Each block starts from a default GatewayFaults and turns one knob. Setting it replaces what
    // the block before had set, so the knobs don't add up, and the blocks could be reordered. The
    // faults are set before connecting because some of them act from the first frame on.
    GatewayFaults f;
    f.too_old = true;
    host().set_faults(kGuildName, f);
    auto ws = connect();
    read(ws);
    // The session is made up, so without the knob the answer would be guild_session_invalid.
    // Getting client_too_old shows that the version answer comes before the session is looked at.
    // The hello is still sent.
    send(ws, resume_frame("gs_whatever"));
    EXPECT_EQ(json::encode(read(ws)), R"({"op":"error","d":{"error":"client_too_old"}})");
  }
  {
    GatewayFaults f;
    // The handshake completes normally, and the close frame comes next. The client must report its
    // code through close_reason(), in contrast to the dropped connection further down, which has
    // none.
    f.close_after_ready = 4009;
    host().set_faults(kGuildName, f);
    auto ws = connect();
    identified(ws);
    auto closed = client().run(ws.read());
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(ws.close_reason()->code, 4009);
  }
  {
    GatewayFaults f;
    // Turns the usual order round, so a client that takes the first frame to be the hello can be
    // tested against it.
    f.dispatch_first = true;
    host().set_faults(kGuildName, f);
    auto ws = connect();
    EXPECT_EQ(read_op(ws), "dispatch");
    EXPECT_EQ(read_op(ws), "hello");
  }
  {
    GatewayFaults f;
    f.drop_after_frames = 1;  // the hello, then nothing
    host().set_faults(kGuildName, f);
    auto ws = connect();
    const std::string nonce = read(ws).find("d")->find("nonce")->text;
    send(ws, identify_frame(id_token(origin_of(), nonce)));
    // The identify is sent, but the one allowed frame was the hello, so no ready comes. The
    // connection ends without a close frame, which is why the read fails and close_reason() stays
    // empty.
    EXPECT_FALSE(client().run(ws.read()).has_value());
    EXPECT_FALSE(ws.close_reason().has_value());
  }
  {
    GatewayFaults f;
    f.silent = true;
    host().set_faults(kGuildName, f);
    auto ws = connect();
    identified(ws);
    // Two things that would normally produce a frame, an ack and a dispatch. Frames are read in
    // order, so if either had been sent, the read below would succeed and the test would fail.
    send(ws, R"({"op":"heartbeat"})");
    host().dispatch_raw(kGuildName, "typing.start", "{}");
    host().close_gateways(kGuildName, 4000);  // the close is the first thing it sends after ready
    EXPECT_FALSE(client().run(ws.read()).has_value());
    EXPECT_EQ(ws.close_reason()->code, 4000);
  }
}

// An upload is held to the head the client's streaming POST writes, to the
// guild's members, to the seven attachment types and to the upload limit.
TEST_F(GuildHostTest, UploadsAreHeldToTheClientsHeadTypesAndLimits) {
  const std::string g = host().create_guild(kGuildName, "files");
  auto ws = connect();
  // The guild_session from the ready is the bearer for uploads and for the message routes further
  // down.
  const std::string session = identified(ws).find("guild_session")->text;
  CommunityLimits limits;
  // One megabyte here means 1 << 20 = 1,048,576 bytes, and the limit is inclusive: the row of
  // exactly that size passes and the row one byte longer gets 413.
  limits.max_upload_mb = 1;
  host().set_limits(kGuildName, limits);
  // Sends through the client's streaming POST and not through client().send(), since the route
  // accepts the head that this path writes. The result is repackaged as an Answer so that json()
  // and error() work as they do for the other requests.
  auto upload = [&](const std::string& query, const std::string& type, const std::string& body) {
    net::client::StreamingRequest req;
    req.url = origin_of() + "/guild/v1/attachments?" + query;
    req.content_type = type;
    // The span only points into the caller's string. That holds because client().run() does not
    // return until the request is over, while the body is still in scope.
    req.body = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    req.purpose = "test";
    req.bearer = base::SecretString(session);
    // Not a bound on the body that is sent: the row of 1,048,576 bytes goes through with it.
    req.limit = 65'536;
    auto r = client().run(net::client::send_streaming(client().net(), req, {}));
    if (!r) throw std::runtime_error(net::to_string(r.error()));
    return Answer{r->status, std::string(r->body.begin(), r->body.end()), r->content_type};
  };
  const std::string named = "guild_id=" + g + "&name=";
  struct Case {
    std::string name, query, type;
    std::size_t size;
    unsigned status;
    std::string error;
  };
  // The first row also covers percent-decoding: "a%20b%C3%A9.bin" must be stored as "a bé.bin",
  // which is checked after the loop. The capitals row shows that types are compared exactly, and
  // the parameter row that an unknown query key is refused and not ignored.
  const std::vector<Case> cases = {
      {"a file", named + "a%20b%C3%A9.bin", "application/octet-stream", 10, 200, ""},
      {"the limit exactly", named + "big", "video/mp4", 1 << 20, 200, ""},
      {"past the limit", named + "bigger", "video/mp4", (1 << 20) + 1, 413, "payload_too_large"},
      {"another type", named + "t.txt", "text/plain", 1, 415, "unsupported_media"},
      {"a type in capitals", named + "p", "image/PNG", 1, 415, "unsupported_media"},
      {"no name", "guild_id=" + g, "image/png", 1, 400, "bad_request"},
      {"another parameter", named + "n&x=1", "image/png", 1, 400, "bad_request"},
      {"another guild", "guild_id=01HNOPE0000000000000000000&name=n", "image/png", 1, 404, "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bodies are a run of the same letter, so a body, and with it its hash, is settled by its
    // length. The code after the loop uses this to name the 10-byte upload again without having
    // kept it.
    const std::string body(c.size, 'u');
    const auto got = upload(c.query, c.type, body);
    ASSERT_EQ(got.status, c.status) << got.body;
    if (c.status != 200) {
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    const auto a = got.json();
    EXPECT_EQ(a.find("sha256")->text, sha256_hex(body));
    EXPECT_EQ(a.find("mime")->text, c.type);
    EXPECT_EQ(*a.find("size")->as_u64(), c.size);
    // Uploads are kept under the hash of their bytes, so the test can look one up by working out
    // the hash itself instead of trusting the answer.
    const auto kept = host().attachment(kGuildName, sha256_hex(body));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->bytes, body);
    EXPECT_EQ(kept->name, a.find("name")->text);
  }
  EXPECT_EQ(host().attachment(kGuildName, sha256_hex(std::string(10, 'u')))->name, "a bé.bin");

  // The pooled client's head is not the upload's.
  client().set_origin(origin_of());
  const auto pooled = client().send(verb::post, "/guild/v1/attachments?" + named + "x", "x", session, "image/png");
  EXPECT_EQ(pooled.status, 400u);
  EXPECT_EQ(pooled.error(), "bad_request");

  // A message names uploads of its own guild only.
  const std::string ch = host().guild(kGuildName, g)->channels.at(0).id;
  const std::string kept = sha256_hex(std::string(10, 'u'));
  // Empty content is accepted here because the message carries an attachment, named by the hash of
  // its bytes.
  const auto ok = client().send(verb::post, "/guild/v1/channels/" + ch + "/messages",
                                R"({"content":"","attachments":[")" + kept + R"("],"nonce":null})", session);
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(ok.json().find("attachments")->items.at(0).find("sha256")->text, kept);
  // Sixty-four letters have the length of a SHA-256 in hex, so what is wrong with this one is that
  // nothing was uploaded under it.
  const auto unknown = client().send(verb::post, "/guild/v1/channels/" + ch + "/messages",
                                     R"({"content":"","attachments":[")" + std::string(64, 'a') + R"("],"nonce":null})",
                                     session);
  EXPECT_EQ(unknown.status, 400u);
  // Has the same three members as the accepted body, but the nonce stands before the attachments.
  // The host holds bodies to one order, so this is a 400.
  const auto loose = client().send(verb::post, "/guild/v1/channels/" + ch + "/messages",
                                   R"({"content":"x","nonce":null,"attachments":[]})", session);
  EXPECT_EQ(loose.status, 400u) << "members out of order";
}

TEST_F(GuildHostTest, RestRoutesReadAndChangeTheWorldAndDispatch) {
  const std::string g = host().create_guild(kGuildName, "lobby");
  auto ws = connect();
  const auto ready = identified(ws);
  const std::string session = ready.find("guild_session")->text;
  client().set_origin(origin_of());

  auto got = client().send(verb::get, "/guild/v1/guilds/" + g, std::nullopt, session);
  ASSERT_EQ(got.status, 200u) << got.body;
  EXPECT_EQ(got.json().find("guild")->find("name")->text, "lobby");
  // An unknown session and an unknown guild are told apart: the first fails on the session, the
  // second has a good session and gives 404.
  EXPECT_EQ(client().send(verb::get, "/guild/v1/guilds/" + g, std::nullopt, "gs_nope").error(), "guild_session_invalid");
  EXPECT_EQ(client().send(verb::get, "/guild/v1/guilds/01HNOPE0000000000000000000", std::nullopt, session).status, 404u);

  const std::string ch = got.json().find("channels")->items.at(0).find("id")->text;
  auto posted =
      client().send(verb::post, "/guild/v1/channels/" + ch + "/messages", R"({"content":"hello","attachments":[],"nonce":"n1"})", session);
  ASSERT_EQ(posted.status, 200u) << posted.body;
  EXPECT_EQ(posted.json().find("content")->text, "hello");
  // The poster's own gateway gets the dispatch too, with the same message id as the HTTP answer.
  // Each change below is followed by a read for the same reason: a frame left unread would be
  // taken for the next event.
  const auto ev = read(ws);
  EXPECT_EQ(ev.find("d")->find("t")->text, "message.create");
  // The d is doubled on purpose: the outer one is the frame's body, with the kind t and the number
  // s, and the inner one is the event's payload.
  EXPECT_EQ(ev.find("d")->find("d")->find("id")->text, posted.json().find("id")->text);
  auto listed = client().send(verb::get, "/guild/v1/channels/" + ch + "/messages?limit=50", std::nullopt, session);
  EXPECT_EQ(listed.json().items.size(), 1u);
  auto members = client().send(verb::get, "/guild/v1/guilds/" + g + "/members", std::nullopt, session);
  EXPECT_EQ(members.json().items.size(), 1u);

  auto made = client().send(verb::post, "/guild/v1/guilds", R"({"name":"second"})", session);
  ASSERT_EQ(made.status, 200u) << made.body;
  EXPECT_EQ(read(ws).find("d")->find("t")->text, "guild.create");
  const std::string code = client()
                               .send(verb::post, "/guild/v1/guilds/" + g + "/invites",
                                     R"({"expires_in_s":null,"never":true,"max_uses":null})", session)
                               .json()
                               .find("code")
                               ->text;
  EXPECT_EQ(read(ws).find("d")->find("t")->text, "invite.create");
  // No session is passed, as a preview has to work for someone who has not joined yet.
  auto preview = client().send(verb::get, "/guild/v1/invites/" + code, std::nullopt);
  EXPECT_EQ(preview.json().find("guild_id")->text, g);
  // Alice's connection is still told about her own removal, so the dispatch goes out to the member
  // who has just left as well.
  EXPECT_EQ(client().send(verb::delete_, "/guild/v1/guilds/" + g + "/members/@me", std::nullopt, session).status, 204u);
  EXPECT_EQ(read(ws).find("d")->find("t")->text, "member.remove");
}

// --- the text and management routes ----------------------------------------

class GuildTextRoutesTest : public GuildHostTest {
 protected:
  // Alice identified on the gateway, owning a guild made over REST.
  void SetUp() override {
    // The order matters. Identifying fetches a token and so moves the client's origin, and
    // set_origin() has to come after it for the guild routes to be reached. The session is needed
    // before call() can be used at all.
    GuildHostTest::SetUp();
    ws_.emplace(connect());
    session_ = identified(*ws_).find("guild_session")->text;
    client().set_origin(origin_of());
    auto made = call(verb::post, "/guild/v1/guilds", R"({"name":"ours"})");
    EXPECT_EQ(made.status, 200u) << made.body;
    guild_ = made.json().find("guild")->find("id")->text;
    channel_ = made.json().find("channels")->items.at(0).find("id")->text;
    alice_ = host().user_id(kGuildName, "alice");
    // Takes the dispatch of the guild made above, so a test begins with no frame waiting.
    event("guild.create");
  }
  // Every request goes out with alice's guild session. Leaving the body out sends none, which is
  // not the same as sending "{}"; the pin route is given the latter.
  Answer call(verb method, const std::string& path, std::optional<std::string> body = std::nullopt) {
    return client().send(method, path, std::move(body), session_);
  }
  // The next dispatch must be of this kind: its payload.
  json::Value event(std::string_view t) {
    // Reads one frame and skips nothing, so each change a test makes must be matched by one
    // event() call, in order. This also works as a check that refused requests dispatch nothing: a
    // stray frame would turn up here under the wrong kind.
    const auto f = read(*ws_);
    EXPECT_EQ(f.find("d")->find("t")->text, t) << json::encode(f);
    return *f.find("d")->find("d");
  }
  // Keeps the order of the list, so comparing the result also checks the sorting.
  std::vector<std::string> ids(const json::Value& list) {
    std::vector<std::string> out;
    for (const auto& m : list.items) out.push_back(m.find("id")->text);
    return out;
  }
  // Posts straight through the host and not over REST, which lets a test write as someone else,
  // and takes the resulting dispatch so that the socket stays in step. Without an author the
  // message is alice's.
  std::string post(std::string_view content, std::string_view author = {}) {
    const auto id = host().post_message(kGuildName, guild_, channel_, author.empty() ? alice_ : author, content);
    event("message.create");
    return id;
  }

  std::optional<Ws> ws_;
  // The ids that the host gave out: alice_ is her user id on this host, not her handle, and guild_
  // and channel_ are the guild from SetUp and its first channel.
  std::string session_, guild_, channel_, alice_;
};

TEST_F(GuildTextRoutesTest, HistoryPagesAroundAnAnchor) {
  std::vector<std::string> m;
  for (int i = 0; i < 5; ++i) m.push_back(post("m" + std::to_string(i)));
  const std::string base = "/guild/v1/channels/" + channel_ + "/messages?limit=";
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // Pages run from oldest to newest, and the limit keeps the messages nearest the anchor. With m0
  // to m4, limit 2 alone gives m3 and m4, before m3 gives m1 and m2, after m1 gives m2 and m3.
  // Before and after leave the anchor out, while around m2 with limit 3 puts it in the middle.
  // Nothing after the last message is an empty list and not an error.
  const std::vector<Case> cases = {
      {"2", {m[3], m[4]}},
      {"50", m},
      {"2&before=" + m[3], {m[1], m[2]}},
      {"2&after=" + m[1], {m[2], m[3]}},
      {"50&after=" + m[4], {}},
      {"3&around=" + m[2], {m[1], m[2], m[3]}},
  };
  for (const auto& c : cases) {
    auto a = call(verb::get, base + c.query);
    ASSERT_EQ(a.status, 200u) << c.query << ": " << a.body;
    EXPECT_EQ(ids(a.json()), c.want) << c.query;
  }
  // Each anchor is fine by itself, but history takes one at a time. Search, tested below, accepts
  // both together.
  auto two = call(verb::get, base + "5&before=" + m[1] + "&after=" + m[0]);
  EXPECT_EQ(two.status, 400u);
  EXPECT_EQ(call(verb::get, base + "x").status, 400u);
  EXPECT_EQ(call(verb::get, "/guild/v1/channels/01HNOPE0000000000000000000/messages?limit=5").status, 404u);
}

TEST_F(GuildTextRoutesTest, PinsEditAndDeleteChangeTheMessageAndDispatch) {
  const std::string mine = post("first");
  const std::string bob = host().user_id(kGuildName, "bob");
  host().add_member(kGuildName, guild_, bob);
  event("member.add");
  const std::string theirs = post("second", bob);

  // The route wants an empty object as its body. A body with any member in it is refused further
  // down, even though the message is the same.
  auto pinned = call(verb::put, "/guild/v1/messages/" + mine + "/pin", "{}");
  ASSERT_EQ(pinned.status, 200u) << pinned.body;
  EXPECT_EQ(pinned.json().find("pinned_by")->text, alice_);
  EXPECT_TRUE(pinned.json().find("pinned_at_ms")->as_i64().has_value());
  EXPECT_EQ(event("message.pin").find("id")->text, mine);
  EXPECT_EQ(ids(call(verb::get, "/guild/v1/channels/" + channel_ + "/pins").json()), std::vector<std::string>{mine});
  EXPECT_EQ(call(verb::put, "/guild/v1/messages/" + mine + "/pin", R"({"x":1})").status, 400u);
  EXPECT_EQ(call(verb::delete_, "/guild/v1/messages/" + mine + "/pin").status, 204u);
  const auto unpinned = event("message.unpin");
  // Unpinning dispatches just the three ids, compared as exact text, whereas the edit further down
  // dispatches the content of the message.
  EXPECT_EQ(json::encode(unpinned),
            R"({"id":")" + mine + R"(","guild_id":")" + guild_ + R"(","channel_id":")" + channel_ + "\"}");
  EXPECT_TRUE(call(verb::get, "/guild/v1/channels/" + channel_ + "/pins").json().items.empty());

  auto edited = call(verb::patch, "/guild/v1/messages/" + mine, R"({"content":"first, edited"})");
  ASSERT_EQ(edited.status, 200u) << edited.body;
  EXPECT_EQ(edited.json().find("content")->text, "first, edited");
  EXPECT_TRUE(edited.json().find("edited_at_ms")->as_i64().has_value());
  EXPECT_EQ(event("message.update").find("content")->text, "first, edited");
  struct Refusal {
    std::string id, body;
    unsigned status;
    std::string error;
  };
  // The first row matters most: alice owns the guild and still can't edit another member's words,
  // although she may delete the message below. Empty content is refused here since an edit has no
  // attachments to offer, and text that is too long has an error of its own.
  const std::vector<Refusal> refusals = {
      {theirs, R"({"content":"not mine"})", 403, "missing_permission"},
      {mine, R"({"content":""})", 400, "bad_request"},
      {mine, R"({"content":")" + std::string(4001, 'x') + "\"}", 400, "message_too_long"},
      {mine, R"({"text":"x"})", 400, "bad_request"},
      {"01HNOPE0000000000000000000", R"({"content":"x"})", 404, "not_found"},
  };
  for (const auto& r : refusals) {
    auto a = call(verb::patch, "/guild/v1/messages/" + r.id, r.body);
    // Cuts the body to 40 characters in the failure message, because one row carries more than
    // 4000.
    EXPECT_EQ(a.status, r.status) << r.body.substr(0, 40);
    EXPECT_EQ(a.error(), r.error) << r.body.substr(0, 40);
  }

  // The owner deletes another's message; the channel's last message moves back.
  EXPECT_EQ(call(verb::delete_, "/guild/v1/messages/" + theirs).status, 204u);
  // The next dispatch has to be this delete, so it also proves that none of the refused edits
  // above sent anything.
  EXPECT_EQ(event("message.delete").find("id")->text, theirs);
  // Bob's message was the newest. Once it is gone the channel must point at the one before it and
  // not at an id that no longer exists.
  EXPECT_EQ(host().guild(kGuildName, guild_)->channels.at(0).last_message_id, std::optional<std::string>(mine));
  EXPECT_EQ(call(verb::delete_, "/guild/v1/messages/" + theirs).status, 404u);
}

TEST_F(GuildTextRoutesTest, MessagesListTheMembersTheirMentionTokensName) {
  const std::string bob = host().user_id(kGuildName, "bob");
  host().add_member(kGuildName, guild_, bob);
  event("member.add");
  const std::string stranger = "01HNOPE0000000000000000000";  // no member of the guild
  // Reads a missing mentions member as an empty list. The loop below checks separately that the
  // member is really left out when nobody is mentioned.
  auto mentions_of = [](const json::Value& m) {
    std::vector<std::string> out;
    if (const auto* list = m.find("mentions"))
      for (const auto& id : list->items) out.push_back(id.text);
    return out;
  };
  struct Case {
    std::string content;
    std::vector<std::string> want;
  };
  // Members are listed once each, in the order they first appear: bob, alice, bob gives bob,
  // alice. A token counts when it is whole and names a member, so an id cut to 25 characters, a
  // token without its closing bracket and the id of a stranger all give nothing.
  const std::vector<Case> cases = {
      {"hi <@" + bob + ">", {bob}},
      {"<@" + bob + "> and <@" + alice_ + "> and <@" + bob + ">", {bob, alice_}},
      {"<@" + stranger + "> is no member", {}},
      {"`<@" + bob + ">`", {bob}},  // the host does not parse markdown
      {"<@" + bob.substr(0, 25) + ">", {}},
      {"<@" + bob, {}},
      {"no token", {}},
  };
  for (const auto& c : cases) {
    // Calls the host directly because post() would swallow the dispatch, and its payload is what
    // is examined here.
    host().post_message(kGuildName, guild_, channel_, alice_, c.content);
    const auto created = event("message.create");
    EXPECT_EQ(mentions_of(created), c.want) << c.content;
    EXPECT_EQ(created.find("mentions") != nullptr, !c.want.empty()) << c.content;
  }
  // an edit lists the mentions of its new text
  const std::string id = post("<@" + bob + ">");
  auto edited = call(verb::patch, "/guild/v1/messages/" + id, R"({"content":"no one"})");
  ASSERT_EQ(edited.status, 200u) << edited.body;
  EXPECT_EQ(mentions_of(event("message.update")), std::vector<std::string>{});
}

TEST_F(GuildTextRoutesTest, SearchFindsByTextAndFilters) {
  const std::string bob = host().user_id(kGuildName, "bob");
  host().add_member(kGuildName, guild_, bob);
  event("member.add");
  // Each message is there for a filter: the capital H for case, bob's for the author and the link,
  // the third to match nothing, and "a b" for a query with an encoded space.
  const std::string a = post("Hello world");
  const std::string b = post("hello again, see https://example.test/x", bob);
  const std::string c = post("nothing here");
  const std::string d = post("a b hello");
  const std::string base = "/guild/v1/guilds/" + guild_ + "/messages/search?q=";
  struct Case {
    std::string query;
    std::vector<std::string> want;  // newest first
    bool more = false;
  };
  // Matching ignores case. Three messages contain hello, so a limit of 2 returns the newest two
  // and sets has_more. Before d and after a together leave b, which shows that both bounds are
  // exclusive. A well-formed query that matches nothing is a 200 with an empty list.
  const std::vector<Case> cases = {
      {"hello", {d, b, a}},
      {"HELLO&limit=2", {d, b}, true},
      {"a%20b", {d}},
      {"hello&author_id=" + bob, {b}},
      {"hello&channel_id=" + channel_ + "&before=" + d + "&after=" + a, {b}},
      {"hello&has=link", {b}},
      {"hello&has=image", {}},
      {"%C3%A9", {}},
  };
  for (const auto& k : cases) {
    auto r = call(verb::get, base + k.query);
    ASSERT_EQ(r.status, 200u) << k.query << ": " << r.body;
    EXPECT_EQ(ids(*r.json().find("messages")), k.want) << k.query;
    EXPECT_EQ(r.json().find("has_more")->boolean, k.more) << k.query;
  }
  // An empty query, a filter value in the wrong case and a broken percent escape are errors,
  // unlike a search that merely finds nothing.
  EXPECT_EQ(call(verb::get, base).error(), "bad_request");
  EXPECT_EQ(call(verb::get, base + "x&has=Image").error(), "bad_request");
  EXPECT_EQ(call(verb::get, base + "%zz").error(), "bad_request");
  (void)c;
}

TEST_F(GuildTextRoutesTest, GuildAndChannelEditsAreTheOwnersAndDispatch) {
  const std::string g = "/guild/v1/guilds/" + guild_;
  auto renamed = call(verb::patch, g, R"({"name":"renamed","max_upload_mb":10})");
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  EXPECT_EQ(renamed.json().find("max_upload_mb")->as_u32(), std::optional<std::uint32_t>(10));
  EXPECT_EQ(event("guild.update").find("name")->text, "renamed");
  // Null means different things for the two members: a null name leaves the name as it was, while
  // a null max_upload_mb removes the guild's own limit, so the member disappears from the answer.
  // The update is dispatched even so and has to be read.
  auto kept = call(verb::patch, g, R"({"name":null,"max_upload_mb":null})");
  EXPECT_EQ(kept.json().find("name")->text, "renamed");
  EXPECT_EQ(kept.json().find("max_upload_mb"), nullptr);
  event("guild.update");
  EXPECT_EQ(call(verb::patch, g, R"({"max_upload_mb":5})").error(), "bad_request");  // name is always sent

  // Made so that the channel has something it may be moved under. It lands after channel_ in the
  // host's list, so index 0 below is still channel_.
  auto cat = call(verb::post, g + "/channels", R"({"kind":"category","name":"Topics"})");
  ASSERT_EQ(cat.status, 200u) << cat.body;
  const std::string category = cat.json().find("id")->text;
  event("channel.create");
  const std::string c = "/guild/v1/channels/" + channel_;
  auto moved = call(verb::patch, c, R"({"name":"news","position":3,"parent_id":")" + category + R"(","color":"red"})");
  ASSERT_EQ(moved.status, 200u) << moved.body;
  const auto update = event("channel.update");
  EXPECT_EQ(update.find("name")->text, "news");
  EXPECT_EQ(update.find("position")->as_i64(), std::optional<std::int64_t>(3));
  EXPECT_EQ(update.find("parent_id")->text, category);
  EXPECT_EQ(update.find("color")->text, "red");
  // As with the guild, a null name keeps the old one, while a null parent or colour clears it. The
  // patch also sends all its members each time.
  auto cleared = call(verb::patch, c, R"({"name":null,"position":null,"parent_id":null,"color":null})");
  // Encodes the host's stored channel afresh and compares it with the answer, so every member of
  // the answer is checked and not only those looked at one by one below.
  EXPECT_EQ(json::encode(cleared.json()),
            json::encode(parse_json(encode::channel(host().guild(kGuildName, guild_)->channels.at(0)))));
  EXPECT_EQ(cleared.json().find("name")->text, "news");
  EXPECT_EQ(cleared.json().find("parent_id"), nullptr);
  EXPECT_EQ(cleared.json().find("color"), nullptr);
  event("channel.update");
  // The parent named here is the channel itself, which is a text channel. A parent has to be a
  // category.
  EXPECT_EQ(call(verb::patch, c, R"({"name":null,"position":null,"parent_id":")" + channel_ + "\"}").error(),
            "bad_request");

  const auto invite = call(verb::post, g + "/invites", R"({"expires_in_s":3600,"never":false,"max_uses":5})").json();
  const std::string code = invite.find("code")->text;
  EXPECT_EQ(invite.find("link")->text, "https://" + std::string(kGuildName) + ":" +
                                           std::to_string(instance().port()) + "/i/" + code);
  EXPECT_EQ(invite.find("max_uses")->as_u32(), 5u);
  event("invite.create");
  EXPECT_EQ(call(verb::delete_, "/guild/v1/invites/" + code).status, 204u);
  // The payload's id is the invite code, as invites have no other id here.
  EXPECT_EQ(event("invite.delete").find("id")->text, code);
  // A revoked code is told apart from one that never was.
  EXPECT_EQ(client().send(verb::get, "/guild/v1/invites/" + code, std::nullopt).status, 410u);
  EXPECT_EQ(call(verb::delete_, "/guild/v1/invites/" + code).status, 404u);

  // A guild that another owns (its first user by handle), alice a member of
  // it: she may read it but not change it.
  host().user_id(kGuildName, "aaron");
  // Aaron has to exist before this call, since the owner is picked from the users the host knows
  // and he sorts ahead of alice. The assertion on owner_id below stops the test if that ever
  // changes. Nothing is read from the gateway for this guild, so making it must not dispatch to
  // alice's connection.
  const std::string other = host().create_guild(kGuildName, "theirs", false);
  const auto theirs = host().guild(kGuildName, other).value();
  ASSERT_NE(theirs.owner_id, alice_);
  EXPECT_EQ(call(verb::get, "/guild/v1/guilds/" + other).status, 200u);
  EXPECT_EQ(call(verb::patch, "/guild/v1/guilds/" + other, R"({"name":"mine now"})").error(), "missing_permission");
  EXPECT_EQ(call(verb::delete_, "/guild/v1/guilds/" + other).error(), "missing_permission");
  EXPECT_EQ(call(verb::patch, "/guild/v1/channels/" + theirs.channels.at(0).id, R"({"name":"x","position":null})").error(),
            "missing_permission");

  EXPECT_EQ(call(verb::delete_, g).status, 204u);
  // Deleting a guild reaches its owner as her own removal from it. It is also the first dispatch
  // since the invite was revoked, so the refused requests above sent nothing.
  EXPECT_EQ(event("member.remove").find("user_id")->text, alice_);
  EXPECT_EQ(call(verb::get, g).status, 404u);
}

// Channel and invite creation hold their bodies to the client's forms: a
// key out of place, a kind or colour the client never sends, or a category
// with a parent or a read-only switch is refused and nothing is made.
TEST_F(GuildTextRoutesTest, CreationBodiesAreHeldExactly) {
  const std::string g = "/guild/v1/guilds/" + guild_;
  // A category may say read_only false but not true, as a later row shows.
  auto cat = call(verb::post, g + "/channels", R"({"kind":"category","name":"Topics","read_only":false})");
  ASSERT_EQ(cat.status, 200u) << cat.body;
  const std::string category = cat.json().find("id")->text;
  event("channel.create");
  struct Case {
    std::string body;
    bool ok;
  };
  // Two rows set creation apart from editing: a colour is left out when there is none, and null is
  // refused here although a patch uses it to clear one. Colour names are compared exactly, so
  // "Teal" fails where "teal" passes. One row holds the right members in the wrong order and is
  // refused for that.
  const Case channels[] = {
      {R"({"kind":"voice","name":"Talk","parent_id":")" + category + R"(","color":"teal"})", true},
      {R"({"kind":"text","name":"plain"})", true},
      {R"({"name":"no kind"})", false},
      {R"({"kind":"forum","name":"x"})", false},
      {R"({"kind":"text","name":"x","color":"Teal"})", false},
      {R"({"kind":"text","name":"x","color":null})", false},
      {R"({"kind":"text","name":"x","parent_id":")" + channel_ + "\"}", false},  // not a category
      {R"({"kind":"category","name":"x","parent_id":")" + category + "\"}", false},
      {R"({"kind":"category","name":"x","read_only":true})", false},
      {R"({"name":"x","kind":"text"})", false},  // out of order
      {R"({"kind":"text","name":"x","extra":1})", false},
  };
  for (const auto& c : channels) {
    SCOPED_TRACE(c.body);
    // Counts the channels before and after, so a request that is answered with 400 but still makes
    // something would be caught. Categories sit in the same list and are counted too.
    const auto before = host().guild(kGuildName, guild_)->channels.size();
    auto r = call(verb::post, g + "/channels", c.body);
    EXPECT_EQ(r.status, c.ok ? 200u : 400u) << r.body;
    EXPECT_EQ(host().guild(kGuildName, guild_)->channels.size(), before + (c.ok ? 1 : 0));
    if (c.ok) event("channel.create");
  }
  // The last channel that was really made is "plain", because every row after it is refused. It
  // was sent without a colour and must be stored without one.
  EXPECT_EQ(host().guild(kGuildName, guild_)->channels.back().color, std::nullopt);

  // All three members have to be there, and the expiry has to agree with never: either a number of
  // seconds with false, or null with true. A number together with true contradicts itself, and a
  // string is no substitute for a boolean.
  const Case invites[] = {
      {R"({"expires_in_s":86400,"never":false,"max_uses":null})", true},
      {R"({"expires_in_s":null,"never":true,"max_uses":100})", true},
      {R"({})", false},
      {R"({"never":true})", false},
      {R"({"expires_in_s":3600,"never":true,"max_uses":null})", false},
      {R"({"expires_in_s":null,"never":"yes","max_uses":null})", false},
  };
  for (const auto& c : invites) {
    SCOPED_TRACE(c.body);
    const auto before = host().guild(kGuildName, guild_)->invites.size();
    auto r = call(verb::post, g + "/invites", c.body);
    EXPECT_EQ(r.status, c.ok ? 200u : 400u) << r.body;
    EXPECT_EQ(host().guild(kGuildName, guild_)->invites.size(), before + (c.ok ? 1 : 0));
    if (!c.ok) continue;
    event("invite.create");
    const std::string code = r.json().find("code")->text;
    EXPECT_EQ(code.size(), 10u);
    // The alphabet has 32 characters: the digits and the capital letters without I, L, O and U.
    EXPECT_EQ(code.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << code;
    // The member is present in both cases and is null for an invite that does not expire, so its
    // type is tested and not whether it exists.
    const auto* expires = r.json().find("expires_at");
    EXPECT_EQ(expires->is(json::Value::Type::Null), c.body.find("\"never\":true") != std::string::npos);
  }
}

}  // namespace

namespace {

// voice.join answered as each knob says; the world takes the reports.
TEST_F(GuildHostTest, VoiceJoinKnobsAndReportsReachTheWorld) {
  const std::string g = host().create_guild(kGuildName, "lobby");
  const std::string room = host().create_channel(kGuildName, g, "room", "voice");
  auto ws = connect();
  const std::string user = identified(ws).find("user_id")->text;
  const std::string join = R"({"op":"voice.join","d":{"channel_id":")" + room + "\"}}";
  // Answers come after the world's own voice.state dispatch, when there is one.
  auto answer = [&] {
    // Skips dispatches and returns the first other frame. It blocks until one comes, so it must
    // only be called when an answer is due.
    for (;;) {
      auto v = read(ws);
      if (v.find("op")->text != "dispatch") return v;
    }
  };
  // A row's knob changes a default set of faults before the join is sent, and its check looks at
  // the one answer. All rows use the same connection, so joining a room again while already in it
  // has to work.
  struct Row {
    std::string name;
    std::function<void(GatewayFaults&)> knob;
    std::function<void(const json::Value&)> check;
  };
  const Row rows[] = {
      {"a plain join", [](GatewayFaults&) {},
       [&](const json::Value& v) {
         ASSERT_EQ(v.find("op")->text, "voice.joined");
         const auto* d = v.find("d");
         EXPECT_EQ(d->find("guild_id")->text, g);
         EXPECT_EQ(d->find("channel_id")->text, room);
         EXPECT_EQ(d->find("lk_path")->text, "/lk");
         EXPECT_TRUE(host().media().valid(kGuildName, d->find("lk_token")->text));
         // The token is good for the host that issued it; under another name of the same instance
         // it must not validate.
         EXPECT_FALSE(host().media().valid("localhost", d->find("lk_token")->text)) << "tokens are per host";
       }},
      {"an error frame with its detail",
       [](GatewayFaults& f) {
         f.voice_join_error = "forbidden";
         f.voice_join_error_detail = "no room";
       },
       [](const json::Value& v) {
         EXPECT_EQ(json::encode(v), R"({"op":"error","d":{"error":"forbidden","detail":"no room"}})");
       }},
      {"another guild", [](GatewayFaults& f) { f.voice_joined_guild = "G2"; },
       [&](const json::Value& v) {
         // The knob replaces one id in the answer and leaves the other true, so a client's check
         // of each id can be tested by itself.
         EXPECT_EQ(v.find("d")->find("guild_id")->text, "G2");
         EXPECT_EQ(v.find("d")->find("channel_id")->text, room);
       }},
      {"another channel", [](GatewayFaults& f) { f.voice_joined_channel = "C2"; },
       [&](const json::Value& v) {
         EXPECT_EQ(v.find("d")->find("guild_id")->text, g);
         EXPECT_EQ(v.find("d")->find("channel_id")->text, "C2");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GatewayFaults f;
    row.knob(f);
    host().set_faults(kGuildName, f);
    send(ws, join);
    row.check(answer());
  }

  // A late answer lets the next frame be answered first; a never one stays away.
  GatewayFaults late;
  // The delay must not hold up the connection: the heartbeat sent after the join is answered while
  // the join is still pending, and the join's answer follows.
  late.voice_join_delay = std::chrono::milliseconds(300);
  host().set_faults(kGuildName, late);
  send(ws, join);
  send(ws, R"({"op":"heartbeat"})");
  EXPECT_EQ(answer().find("op")->text, "heartbeat_ack");
  EXPECT_EQ(answer().find("op")->text, "voice.joined");
  GatewayFaults never;
  never.voice_join_never = true;
  host().set_faults(kGuildName, never);
  send(ws, join);
  send(ws, R"({"op":"heartbeat"})");
  EXPECT_EQ(answer().find("op")->text, "heartbeat_ack");
  // Puts every knob back to its default before the reports are sent.
  host().set_faults(kGuildName, {});

  // The speaking report goes last for a reason. Once its dispatch has come back, the two reports
  // before it have been handled as well, and the world can be read without waiting.
  send(ws, R"({"op":"voice.state","d":{"self_mute":true,"self_deaf":false,"mic_error":true}})");
  send(ws, R"({"op":"voice.rtt","d":{"rtt_ms":77}})");
  send(ws, R"({"op":"voice.speaking","d":{"on":true}})");
  json::Value speaking;
  for (;;) {
    auto v = read(ws);
    const auto* d = v.find("d");
    // Frames such as a heartbeat_ack have no d, so each level is checked before it is used. The
    // dispatches of earlier reports are passed over.
    if (d && d->find("t") && d->find("t")->text == "voice.speaking") {
      speaking = *d->find("d");
      break;
    }
  }
  EXPECT_EQ(json::encode(speaking),
            R"({"guild_id":")" + g + R"(","channel_id":")" + room + R"(","user_id":")" + user + R"(","on":true})");
  const auto guilds = parse_json(host().guilds_json(kGuildName, user));
  // The exact text shows where each report ended up: the mute and microphone flags and the round
  // trip time are part of the voice state, while speaking was only dispatched and leaves no trace
  // in it.
  EXPECT_EQ(json::encode(*guilds.items[0].find("voice_states")),
            R"([{"guild_id":")" + g + R"(","channel_id":")" + room + R"(","user_id":")" + user +
                R"(","self_mute":true,"self_deaf":false,"server_mute":false,"mic_error":true,"rtt_ms":77}])");
  // The host keeps frames as the text it received, so the last one equals what was sent, byte for
  // byte.
  const auto got = host().received(kGuildName);
  EXPECT_EQ(got.back(), R"({"op":"voice.speaking","d":{"on":true}})");
}

// The media server under /lk: tokens checked by validation and at the
// websocket handshake, an echo, messages and closes on demand, refusals.
TEST_F(GuildHostTest, MediaServerChecksTokensAndEchoes) {
  // Issued directly, without a voice join, as this test is about the media server alone.
  const std::string token = host().media().issue(kGuildName);
  client().set_origin(origin_of());
  for (const char* route : {"/lk/rtc/validate", "/lk/rtc/v1/validate"}) {
    SCOPED_TRACE(route);
    auto ok = client().send(verb::get, std::string(route) + "?access_token=" + token, std::nullopt);
    EXPECT_EQ(ok.status, 200u);
    // A wrong token, no token parameter and an empty one are all answered the same way.
    for (const std::string bad : {"?access_token=lk_nope", "", "?access_token="}) {
      auto refused = client().send(verb::get, route + bad, std::nullopt);
      EXPECT_EQ(refused.status, 401u) << bad;
      EXPECT_EQ(refused.error(), "unauthorized") << bad;
    }
  }
  // A good token does not help on a path that merely begins like a known one: the whole path has
  // to match.
  auto elsewhere = client().send(verb::get, "/lk/rtc/validatex?access_token=" + token, std::nullopt);
  EXPECT_EQ(elsewhere.status, 404u);

  const std::string base = "wss://" + origin_of().substr(8);
  // Returns the result unopened and does not throw as connect() does, because some of the callers
  // expect a refusal.
  auto open = [&](const std::string& route, const std::string& tok) {
    return client().run(
        net::client::connect_wss(client().net(), base + route + "?access_token=" + tok, "media", 8 << 20));
  };
  auto refused = open("/lk/rtc", "lk_nope");
  ASSERT_FALSE(refused);
  // A refused handshake gives no websocket, so there is no close reason to look at. The HTTP
  // status is taken out of the error instead.
  EXPECT_EQ(net::client::refused_upgrade_status(refused.error()), 401);

  auto ws = open("/lk/rtc/v1", token);
  ASSERT_TRUE(ws) << net::to_string(ws.error());
  ASSERT_TRUE(client().run(ws->send("hello")));
  auto echo = client().run(ws->read());
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, "hello");
  EXPECT_EQ(host().media().received(kGuildName), std::vector<std::string>{"hello"});
  // The refused attempt above doesn't count as open.
  EXPECT_EQ(host().media().open_count(kGuildName), 1u);
  // 70,000 bytes is more than the 65,535 that a websocket's 16-bit length field can hold, so the
  // client's handling of large messages is exercised as well. The message is a run of the letter
  // m.
  EXPECT_EQ(host().media().send_all(kGuildName, 70000), 1u);
  auto big = client().run(ws->read());
  ASSERT_TRUE(big);
  EXPECT_EQ(big->data, std::string(70000, 'm'));
  EXPECT_EQ(host().media().close_all(kGuildName, 4321), 1u);
  EXPECT_FALSE(client().run(ws->read()));
  EXPECT_EQ(ws->close_reason()->code, 4321);
  // Traffic is counted by path without the query, and a refused handshake counts too: one for the
  // opened socket, one for the attempt with the bad token. These have to be read before the next
  // open() adds to them.
  EXPECT_EQ(instance().traffic().count("/lk/rtc/v1"), 1u);
  EXPECT_EQ(instance().traffic().count("/lk/rtc"), 1u);

  // The token is valid this time, so the 403 can only come from the fault, which also applies to a
  // websocket handshake.
  instance().traffic().add_fault(Fault::error("/lk/rtc", 403, "forbidden"));
  auto forbidden = open("/lk/rtc", token);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(net::client::refused_upgrade_status(forbidden.error()), 403);
}

}  // namespace

// --- linked to the media room of the page tests (tests/media_room) --------

namespace {

// The media room as its own Node process: its port from its first line; it
// stops when its input ends.
class MediaRoomProcess {
 public:
  // Two pipes join the processes: the child's output comes back through out, and in feeds its
  // input. The constructor returns once the room has told its port, so an object that exists has a
  // room that is listening for requests, or it has thrown.
  MediaRoomProcess(const std::string& dir, const std::string& secret) {
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(out[1], 1);
      ::dup2(in[0], 0);
      // The copies on descriptors 0 and 1 stay; the originals must go, above all the writing end
      // of in. If the child kept that one, its input could not end when the parent closes its own,
      // and the room would not stop.
      for (int fd : {out[0], out[1], in[0], in[1]}) ::close(fd);
      ::setenv("MEDIA_ROOM_SECRET", secret.c_str(), 1);
      // execlp looks node up in PATH and returns only when it fails. The child then leaves with
      // _exit, without running the test process's exit handlers, and the parent sees the output
      // end before a port arrives.
      const std::string room = dir + "/room.mjs";
      ::execlp("node", "node", room.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    // Held open for as long as the room should run, since closing it is the signal to stop.
    in_ = in[1];
    // The stream takes over the descriptor, so fclose below closes both. Nothing after the first
    // line is read.
    FILE* f = ::fdopen(out[0], "r");
    std::string first;
    // Waits for a whole line. If the child dies first, the pipe ends and the loop stops at EOF;
    // this works because the parent has closed its own copy of the writing end. The int is needed
    // to tell EOF from a character.
    for (int c; (c = std::fgetc(f)) != EOF && c != '\n';) first += static_cast<char>(c);
    std::fclose(f);
    const auto v = json::parse(first);
    const auto* port = v ? v->find("port") : nullptr;
    // Covers an empty line, text that is not JSON and a port that is missing or no number. What
    // did arrive goes into the message, to show why the room failed.
    if (!port || !port->as_i64()) throw std::runtime_error("the media room did not start: " + first);
    port_ = static_cast<std::uint16_t>(*port->as_i64());
  }
  // Ends the input first and then waits up to 100 times 50 ms, about 5 seconds, for the room to
  // leave on its own.
  ~MediaRoomProcess() {
    ::close(in_);
    int st = 0;
    // it leaves once its input ends; a room that hangs is ended
    for (int i = 0; i < 100 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) ::usleep(50'000);
    // If the loop has already collected the child, this call returns -1 as there is no such child
    // any more, and not 0, so the kill is skipped. A 0 means it is still running.
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
  }
  // A copy would close the same descriptor and wait for the same process a second time.
  MediaRoomProcess(const MediaRoomProcess&) = delete;
  MediaRoomProcess& operator=(const MediaRoomProcess&) = delete;

  std::uint16_t port() const { return port_; }

  // GET /control/state: the rooms, their participants and what each asked.
  json::Value state() const {
    namespace beast = boost::beast;
    // A blocking request on a connection and io_context of its own, apart from the instance's
    // client, so it can be called at any point of a test. A failed connection, write or read
    // throws.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), port_});
    beast::http::request<beast::http::empty_body> req(beast::http::verb::get, "/control/state", 11);
    req.set(beast::http::field::host, "127.0.0.1");
    beast::http::write(s, req);
    beast::flat_buffer buf;
    beast::http::response<beast::http::string_body> res;
    beast::http::read(s, buf, res);
    return parse_json(res.body());
  }

  // The participant of that identity in the room of that name, if there.
  std::optional<json::Value> participant(std::string_view room, std::string_view identity) const {
    // Works on a new snapshot with each call, which is what lets a test poll it. The match is
    // returned as a copy, since the snapshot is gone when the function returns.
    const auto s = state();
    for (const auto& r : s.find("rooms")->items) {
      if (r.find("name")->text != room) continue;
      for (const auto& p : r.find("participants")->items)
        if (p.find("identity")->text == identity) return p;
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::uint16_t port_ = 0;
};

// Needs both the installed werift package and a node that the shell can find. A missing one gives
// false, and the fixture decides whether that is a skip or a failure.
bool media_room_ready() {
  const std::string dir = BRINDLE_MEDIA_ROOM_DIR;
  return std::filesystem::exists(dir + "/node_modules/werift") && std::system("command -v node >/dev/null 2>&1") == 0;
}

// Polls every 50 ms until f holds or the time is up. The time spent inside f is not limited, so a
// slow f can go past the bound.
template <class F>
bool eventually(F f, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last try after the bound, so a condition that came true during the final sleep still
  // counts. It also means that f runs at least once, even with a bound of zero.
  return f();
}

class GuildHostMediaRoomTest : public GuildHostTest {
 protected:
  // Given to the room process through its environment and to the host through the link. Both must
  // have the same value for the room to accept the host's tokens.
  static constexpr std::string_view kSecret = "room secret of the instance test";
  void SetUp() override {
    // Checked before anything is started. A developer without node gets a skip, but with CI set
    // the same lack is a failure, so these tests can't drop out there unnoticed. Both macros
    // return from SetUp, and the test body does not run.
    if (!media_room_ready()) {
      if (std::getenv("CI")) FAIL() << "the media room needs node and tests/media_room/node_modules (scripts/setup)";
      GTEST_SKIP() << "no node or tests/media_room/node_modules";
    }
    GuildHostTest::SetUp();
    room_.emplace(BRINDLE_MEDIA_ROOM_DIR, std::string(kSecret));
    // The room has to be running first, because its port is known only from its first line of
    // output.
    host().media().link_room(
        MediaRoomLink{{asio::ip::address_v4::loopback(), room_->port()}, std::string(kSecret)});
  }
  // The claims of a room token (its middle part), as the room reads them.
  static json::Value claims(const std::string& token) {
    // Takes what lies between the first and the last dot: in "aaa.bbb.ccc" the dots are at 3 and
    // 7, so 3 characters from position 4 give "bbb". The signature is not checked here; that is
    // left to the room.
    const auto first = token.find('.'), last = token.rfind('.');
    const std::string part = token.substr(first + 1, last - first - 1);
    // The buffer is as long as the encoded text, which is more than enough, as 4 characters decode
    // to 3 bytes. It is cut to the real length afterwards.
    std::string raw(part.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), part.data(), part.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
      throw std::runtime_error("not base64url: " + part);
    raw.resize(len);
    return parse_json(raw);
  }
  std::optional<MediaRoomProcess> room_;
};

// A voice join through the instance hands out a session the room lets in:
// the token validates and opens the signalling through /lk, the room holds
// the user in the channel's room, and the host's voice states become the
// participant's rights there.
TEST_F(GuildHostMediaRoomTest, AVoiceJoinGetsASessionTheRoomAccepts) {
  const std::string g = host().create_guild(kGuildName, "lobby");
  const std::string channel = host().create_channel(kGuildName, g, "room", "voice");
  auto gw = connect();
  const std::string user = identified(gw).find("user_id")->text;
  send(gw, R"({"op":"voice.join","d":{"channel_id":")" + channel + "\"}}");
  json::Value joined;
  // The join may be preceded by dispatches, such as the user's own voice.state, so the first frame
  // that is not one is the answer.
  for (;;) {
    joined = read(gw);
    if (joined.find("op")->text != "dispatch") break;
  }
  ASSERT_EQ(joined.find("op")->text, "voice.joined") << json::encode(joined);
  const std::string token = joined.find("d")->find("lk_token")->text;
  const auto c = claims(token);
  // The token ties the host's ids to the room's: the subject is the user id and the room's name is
  // the channel id. The participant lookups below depend on both.
  EXPECT_EQ(c.find("sub")->text, user);
  EXPECT_EQ(c.find("video")->find("room")->text, channel);
  // The token goes to the client, so the shared secret must not be readable in it.
  EXPECT_EQ(token.find(kSecret), std::string::npos);

  // validate: the room's own answers, through /lk
  client().set_origin(origin_of());
  struct Case {
    std::string name, token;
    unsigned status;
  };
  // Keeps everything up to and including the last dot and replaces the signature: "aaa.bbb.ccc"
  // becomes "aaa.bbb.AAAA". The claims stay right, so a refusal can only be due to the signature.
  const std::string forged = token.substr(0, token.rfind('.') + 1) + "AAAA";
  const std::vector<Case> cases = {
      {"the join's token", token, 200},
      {"its signature changed", forged, 401},
      {"a token of the echoing stand-in", "lk_0123456789abcdef", 401},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto a = client().send(verb::get, "/lk/rtc/v1/validate?access_token=" + k.token, std::nullopt);
    EXPECT_EQ(a.status, k.status) << a.body;
  }
  // the room speaks only the client's first signalling path: the older one
  // is forwarded as it came and the room has nothing there
  EXPECT_EQ(client().send(verb::get, "/lk/rtc/validate?access_token=" + token, std::nullopt).status, 404u);

  // the signalling: refused with a forged token, let in with the join's
  const std::string base = "wss://" + origin_of().substr(8) + "/lk/rtc/v1?access_token=";
  auto refused = client().run(net::client::connect_wss(client().net(), base + forged, "media", 8 << 20));
  ASSERT_FALSE(refused);
  EXPECT_EQ(net::client::refused_upgrade_status(refused.error()), 401);
  auto media = client().run(net::client::connect_wss(client().net(), base + token, "media", 8 << 20));
  ASSERT_TRUE(media) << net::to_string(media.error());
  auto first = client().run(media->read());
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->data.empty()) << "the room answers the join";
  // Polled, because the state is asked over a separate connection and need not show the
  // participant by the time the first message has been read.
  ASSERT_TRUE(eventually([&] { return room_->participant(channel, user).has_value(); }));
  // Waits until both rights have the wanted values in the same snapshot. A change on the gateway
  // takes a moment to get to the room, so a single look could still see the old rights; a
  // participant who is absent counts as not yet.
  auto rights = [&](bool publish, bool subscribe) {
    return eventually([&] {
      const auto p = room_->participant(channel, user);
      if (!p) return false;
      const auto* perm = p->find("permission");
      return perm->find("canPublish")->boolean == publish && perm->find("canSubscribe")->boolean == subscribe;
    });
  };
  EXPECT_TRUE(rights(true, true));

  // the user's own deafen takes the subscribe right until it ends; a server
  // mute the publish right
  send(gw, R"({"op":"voice.state","d":{"self_mute":true,"self_deaf":true,"mic_error":false}})");
  EXPECT_TRUE(rights(true, false));
  send(gw, R"({"op":"voice.state","d":{"self_mute":false,"self_deaf":false,"mic_error":false}})");
  EXPECT_TRUE(rights(true, true));
  // The voice state is built anew with the self flags at their defaults, which agrees with the
  // report just sent. Muting must therefore change publish and leave subscribe alone.
  GVoice v{g, channel, user};
  v.server_mute = true;
  host().set_voice(kGuildName, v);
  EXPECT_TRUE(rights(false, true));
  v.server_mute = false;
  host().set_voice(kGuildName, v);
  EXPECT_TRUE(rights(true, true));
}

// A state change made before the participant reached the room waits for it.
TEST_F(GuildHostMediaRoomTest, ARightsChangeBeforeTheRoomWaitsForTheParticipant) {
  const std::string g = host().create_guild(kGuildName, "lobby");
  const std::string channel = host().create_channel(kGuildName, g, "room", "voice");
  auto gw = connect();
  const std::string user = identified(gw).find("user_id")->text;
  send(gw, R"({"op":"voice.join","d":{"channel_id":")" + channel + "\"}}");
  json::Value joined;
  for (;;) {
    joined = read(gw);
    if (joined.find("op")->text != "dispatch") break;
  }
  ASSERT_EQ(joined.find("op")->text, "voice.joined");
  // The mute is set after the join was answered but before the media connection is opened, so the
  // room has no participant yet to apply it to.
  GVoice v{g, channel, user};
  v.server_mute = true;
  host().set_voice(kGuildName, v);
  client().set_origin(origin_of());
  // This token was issued before the mute, so the missing publish right seen below can't have come
  // with it. The host has to have brought the change to the room afterwards.
  const std::string url = "wss://" + origin_of().substr(8) + "/lk/rtc/v1?access_token=" + joined.find("d")->find("lk_token")->text;
  auto media = client().run(net::client::connect_wss(client().net(), url, "media", 8 << 20));
  ASSERT_TRUE(media) << net::to_string(media.error());
  // An absent participant gives false and the polling goes on, so the check can't pass before the
  // user is in the room.
  EXPECT_TRUE(eventually([&] {
    const auto p = room_->participant(channel, user);
    return p && !p->find("permission")->find("canPublish")->boolean;
  }));
}

}  // namespace
