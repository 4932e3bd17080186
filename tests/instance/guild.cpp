/*
 * Plays the guild hosts in memory: each served name has a World of its own with guilds, messages,
 * sessions, attachments and faults, reached over REST, over the gateway WebSocket and by direct
 * GuildHost calls. A request or frame finds its World by the Host header, changes it, and
 * dispatch() tells that host's ready connections. One mutex, Impl::mu, guards the worlds: entry
 * points take it and the Impl helpers expect it held, so a helper must not call a GuildHost method
 * that locks. A gateway connection gets a nonce in hello, becomes ready by identify or resume, and
 * the session token in its ready frame is the bearer token REST asks for. REST helpers end a
 * request by throwing a Response, which rest() and community() catch and return.
 */
#include "instance/guild.hpp"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>

#include "instance/account.hpp"
#include "instance/json.hpp"

namespace instance {

namespace {

using json::Value;
using T = Value::Type;

// Milliseconds since the Unix epoch, from the system clock. Message times and ids use these;
// session, nonce and invite expiries are in seconds from now_s(), so the two must not be mixed.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 24 bytes divide evenly by three, so base64url gives 32 characters with no padding to deal with;
// with the prefix "gs_" a session token is 35 characters long.
std::string random_token(std::string_view prefix) {
  std::array<unsigned char, 24> raw{};
  randombytes_buf(raw.data(), raw.size());
  return std::string(prefix) + b64url_encode({reinterpret_cast<const char*>(raw.data()), raw.size()});
}

// An invite code as hosts hand them out: ten Crockford base32 characters.
std::string invite_code() {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::array<unsigned char, 10> raw{};
  randombytes_buf(raw.data(), raw.size());
  std::string code;
  // 256 is a multiple of the alphabet's 32 characters, so the remainder favours none of them. An
  // alphabet of another length would lose that.
  for (const unsigned char b : raw) code += kAlphabet[b % kAlphabet.size()];
  return code;
}

// Cuts at the last colon: "guild.test:8443" gives "guild.test", and a name without a colon comes
// back whole. The result is the key into the worlds map.
std::string host_of(std::string_view authority) {
  const auto colon = authority.rfind(':');
  return std::string(colon == std::string_view::npos ? authority : authority.substr(0, colon));
}

// Linear search for the first element whose projected field equals the key; end() when there is
// none, which callers must test unless they have just put the element there. A projection lambda
// without a reference return type copies the field for each element it compares.
template <class V, class K>
auto find_by(V& list, K key, auto proj) {
  return std::find_if(list.begin(), list.end(), [&](const auto& e) { return proj(e) == key; });
}

// Joins what fn makes of each item, which must already be JSON text, since nothing is quoted here.
// No items give "[]".
std::string list_json(const auto& items, auto fn) {
  std::string out = "[";
  for (const auto& i : items) {
    // More than the opening bracket means an item has gone before. This holds as long as fn does
    // not return empty text.
    if (out.size() > 1) out += ',';
    out += fn(i);
  }
  return out + "]";
}

// d goes in as raw JSON, so it must be a complete JSON value; plain text there would break the
// frame.
std::string op_frame(std::string_view op, std::string_view d) {
  return json::Object().str("op", op).raw("d", d).done();
}

// Signed, as it is compared with the signed result of std::count_if when a message is pinned.
constexpr long kPinsPerChannel = 50;

// The guild's members named by a mention token ("<@" id ">") of the content,
// each once, in the order they first appear.
std::vector<std::string> mentioned(const GGuild& g, std::string_view content) {
  std::vector<std::string> out;
  // The length of what new_id() gives; the two must change together or no mention is recognised.
  constexpr std::size_t kIdChars = 26;
  // The search goes on just past the "<@" it found, so a broken token does not hide a good one
  // that starts inside it.
  for (std::size_t at = content.find("<@"); at != std::string_view::npos; at = content.find("<@", at + 2)) {
    // A token is 2 + 26 + 1 = 29 characters. With "<@" at 0 the ">" must stand at index 28, so the
    // length is tested before that index is read.
    if (at + 2 + kIdChars >= content.size() || content[at + 2 + kIdChars] != '>') continue;
    const std::string_view id = content.substr(at + 2, kIdChars);
    const bool member = std::any_of(g.members.begin(), g.members.end(), [&](const GMember& m) { return m.user_id == id; });
    // Ids of people outside the guild are passed over without an error. The list is searched
    // before adding, which keeps first-seen order where a set would not.
    if (member && std::find(out.begin(), out.end(), id) == out.end()) out.emplace_back(id);
  }
  return out;
}

// Leaves the detail member out altogether when there is none, instead of sending it as null.
std::string error_frame(std::string_view code, const std::optional<std::string>& detail = std::nullopt) {
  json::Object d;
  d.str("error", code);
  if (detail) d.str("detail", *detail);
  return op_frame("error", d.done());
}

}  // namespace

// An id is 26 characters: ten of time, then sixteen of counter, both in base 32 with leading
// zeros. The alphabet rises in ASCII order, so comparing ids as text compares them as numbers,
// which the history anchors and the search's before and after rely on.
std::string new_id() {
  static constexpr char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // One counter for the whole process, so two ids made in the same millisecond, even on different
  // hosts, still differ.
  static std::atomic<std::uint64_t> counter{0};
  // 48 bits of milliseconds then a counter: ids made later always sort later.
  const std::uint64_t ms = static_cast<std::uint64_t>(now_ms());
  const std::uint64_t n = counter.fetch_add(1) + 1;
  std::string out(26, '0');
  std::uint64_t hi = ms;
  // Filled from the right, five bits a character; ten characters hold 50 bits, enough for the 48
  // of time.
  for (int i = 9; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = alphabet[hi & 31];
    hi >>= 5;
  }
  std::uint64_t lo = n;
  // The first id's counter part ends in "01"; the 33rd ends in "11", as 33 is 1 * 32 + 1. Sixteen
  // characters hold 80 bits, so the 64-bit counter fits whole.
  for (int i = 25; i >= 10; --i) {
    out[static_cast<std::size_t>(i)] = alphabet[lo & 31];
    lo >>= 5;
  }
  return out;
}

namespace encode {

// A channel without a last message, a category or a colour leaves those members out; they are not
// written as null.
std::string channel(const GChannel& c) {
  json::Object o;
  o.str("id", c.id).str("guild_id", c.guild_id).str("kind", c.kind).str("name", c.name).num("position", c.position);
  if (c.last_message_id) o.str("last_message_id", *c.last_message_id);
  if (c.parent_id) o.str("parent_id", *c.parent_id);
  if (c.color) o.str("color", *c.color);
  return o.done();
}

// perms is written as a decimal string while color and position are numbers, so whoever reads it
// has to parse text.
std::string role(const GRole& r) {
  return json::Object()
      .str("id", r.id)
      .str("guild_id", r.guild_id)
      .str("name", r.name)
      .unum("color", r.color)
      .num("position", r.position)
      .str("perms", std::to_string(r.perms))
      .done();
}

// The description is empty and the avatar null for each member, even after put_avatar() has stored
// bytes. Length matters here too: fill_members() counts the characters of this text.
std::string member(const GMember& m) {
  return json::Object()
      .str("user_id", m.user_id)
      .str("guild_id", m.guild_id)
      .str("handle", m.handle)
      .str("display_name", m.display_name)
      .str("description_md", "")
      .null("avatar_sha256")
      .raw("roles", list_json(m.roles, [](const std::string& s) { return json::quote(s); }))
      .num("joined_at", m.joined_at)
      .done();
}

// Used for leaves as well as joins: apply_voice() passes a state without a channel to say that the
// user has gone. rtt_ms is null until a voice.rtt frame has reported one.
std::string voice(const GVoice& v) {
  return json::Object()
      .str("guild_id", v.guild_id)
      .opt_str("channel_id", v.channel_id)
      .str("user_id", v.user_id)
      .boolean("self_mute", v.self_mute)
      .boolean("self_deaf", v.self_deaf)
      .boolean("server_mute", v.server_mute)
      .boolean("mic_error", v.mic_error)
      .raw("rtt_ms", v.rtt_ms ? std::to_string(*v.rtt_ms) : "null")
      .done();
}

// Attachments are stored as finished JSON objects and pass through unquoted, while mentions are
// plain ids and get quoted. A message that was not edited says so with null, but one that is not
// pinned leaves the pin members out.
std::string message(const GMessage& m) {
  json::Object o;
  o.str("id", m.id)
      .str("channel_id", m.channel_id)
      .str("guild_id", m.guild_id)
      .str("author_id", m.author_id)
      .str("content", m.content)
      .raw("attachments", list_json(m.attachments, [](const std::string& a) { return a; }))
      .num("created_at_ms", m.created_at_ms);
  if (m.edited_at_ms) {
    o.num("edited_at_ms", *m.edited_at_ms);
  } else {
    o.null("edited_at_ms");
  }
  o.opt_str("nonce", m.nonce);
  if (m.reply_to) {
    // The message replied to is not looked up: the reference carries its id alone, and deleted
    // stays false even when that message is gone.
    o.raw("reference", json::Object().str("message_id", *m.reply_to).null("author_id").null("snippet").boolean("deleted", false).done());
  }
  if (!m.mentions.empty()) o.raw("mentions", list_json(m.mentions, [](const std::string& s) { return json::quote(s); }));
  if (m.pinned_at_ms) o.num("pinned_at_ms", *m.pinned_at_ms);
  if (m.pinned_by) o.str("pinned_by", *m.pinned_by);
  return o.done();
}

// The same object answers an upload and stands in a message's attachment list. The size is counted
// from the stored bytes, so it must be built before they are moved away.
std::string attachment(const GAttachment& a) {
  return json::Object()
      .str("sha256", a.sha256)
      .str("mime", a.mime)
      .unum("size", a.bytes.size())
      .null("w")
      .null("h")
      .str("name", a.name)
      .done();
}

// The guild without its lists, as guild.update sends it. max_upload_mb appears when the guild has
// a limit of its own; without one, upload() falls back to the host's.
std::string guild_header(const GGuild& g) {
  json::Object o;
  o.str("id", g.id).str("name", g.name).null("icon_sha256").str("description", g.description).str("owner_id", g.owner_id);
  if (g.max_upload_mb) o.unum("max_upload_mb", *g.max_upload_mb);
  return o.done();
}

// The header with all its lists: what ready, guild.create and the REST answers for a guild carry.
std::string guild_full(const GGuild& g) {
  return json::Object()
      .raw("guild", guild_header(g))
      .raw("channels", list_json(g.channels, channel))
      .raw("roles", list_json(g.roles, role))
      .raw("members", list_json(g.members, member))
      .raw("voice_states", list_json(g.voice_states, voice))
      .done();
}

}  // namespace encode

// ---------------------------------------------------------------------------

struct GuildHost::Impl {
  // One gateway connection. The socket is held weakly so that the world's list does not keep it
  // alive; whoever uses it must lock it and cope with null.
  struct Conn {
    std::weak_ptr<WsSession> ws;
    asio::any_io_executor ex;  // the connection's, for frames sent later
    // Set by ready(). Dispatches skip the connection until then, and most frames from it are
    // refused.
    bool ready = false;
    std::string user_id;
    std::map<std::string, std::int64_t, std::less<>> nonces;  // issued, unused: expiry
    // Frames that went out through send(), hello included, for the drop_after_frames fault. Those
    // sent by send_later() are not counted.
    std::uint32_t sent = 0;
    std::vector<std::string> held;  // frames kept back by GatewayFaults::hold_frames
    // True while held frames are being answered, so that on_frame() does not record, count or hold
    // them a second time.
    bool releasing = false;
  };
  // What a session token stands for. A user can have several at once, since each ready frame
  // issues a new one and leaves the older ones be.
  struct Session {
    std::string user_id;
    std::int64_t expires_at = 0;
  };
  struct User {
    std::string user_id;
    std::string handle;
  };
  // The state of one served host. Guilds and messages are vectors, so a reference into either is
  // lost when an element is added or erased; code that erases copies the ids it still needs first.
  struct World {
    std::string name;
    std::string authority;
    std::vector<GGuild> guilds;
    std::vector<GMessage> messages;
    std::map<std::string, User, std::less<>> users;  // by handle
    std::map<std::string, Session, std::less<>> sessions;
    GatewayFaults faults;
    std::vector<std::shared_ptr<Conn>> conns;
    // Client frames as they came, malformed ones too, in order of arrival over all the host's
    // connections.
    std::vector<std::string> received;
    std::map<std::string, std::size_t, std::less<>> received_ops;
    // The number of the last dispatch. It runs per host and not per connection, so a client that
    // connects late starts with a number above 1.
    std::uint64_t seq = 0;
    // Sessions handed out so far; clearing the sessions does not lower it.
    std::size_t sessions_issued = 0;
    // Guild operations.
    std::optional<std::string> create_code;
    CommunityLimits limits;
    // Attachments by SHA-256, and the hash uploads are answered with instead of their own.
    std::map<std::string, GAttachment, std::less<>> attachments;
    std::optional<std::string> answer_sha256;
    std::optional<std::string> preview_origin;  // what previews name instead of the host's own origin
    // Avatars by name: any bytes under any name (put_avatar).
    std::map<std::string, std::string, std::less<>> avatars;
  };

  // Builds one World per name. Worlds are added here and nowhere else, and std::map keeps its
  // elements in place, so a World& stays good for the host's lifetime.
  Impl(AccountState& a, GuildOptions o, std::uint16_t p) : accounts(a), opt(std::move(o)), port(p) {
    auto add = [&](const std::string& name) {
      World w;
      w.name = name;
      // The default HTTPS port is left out, as clients leave it out of Host: "a.test" on 443,
      // "a.test:8443" on 8443. precheck() compares this text with the header, and identity tokens
      // must name it as their audience.
      w.authority = port == 443 ? name : name + ":" + std::to_string(port);
      w.create_code = opt.create_code;
      worlds.emplace(name, std::move(w));
      order.push_back(name);
    };
    // The account server's own name goes first, so names() starts with it.
    add(accounts.options().name);
    for (const auto& n : opt.extra_names) add(n);
  }

  AccountState& accounts;
  GuildOptions opt;
  std::uint16_t port;
  // One media server for all the worlds; a token is issued under the world's name.
  MediaServer media;
  // Mutable so that const readers can lock it. It is not recursive: locking it again on the same
  // thread would not return.
  mutable std::mutex mu;
  std::map<std::string, World, std::less<>> worlds;
  std::vector<std::string> order;

  // Throws std::invalid_argument for an unknown host. Code that answers the network tests
  // worlds.contains() first; a test calling GuildHost gets the exception.
  World& world(std::string_view host) {
    auto it = worlds.find(host);
    if (it == worlds.end()) throw std::invalid_argument("not a served host: " + std::string(host));
    return it->second;
  }
  const World& world(std::string_view host) const { return const_cast<Impl*>(this)->world(host); }

  // Throws for an unknown id, which rest() turns into a 404. The reference is good until a guild
  // is added to or erased from the world.
  GGuild& guild(World& w, std::string_view id) {
    auto g = find_by(w.guilds, id, [](const GGuild& x) -> const std::string& { return x.id; });
    if (g == w.guilds.end()) throw std::invalid_argument("no such guild: " + std::string(id));
    return *g;
  }

  // --- sending (under mu) ---

  void send(World& w, Conn& c, const std::string& frame) {
    auto ws = c.ws.lock();
    if (!ws) return;
    // Silence begins once a connection is ready, so the handshake still goes through and the
    // client is left with a connection that says nothing more.
    if (c.ready && w.faults.silent) return;
    // With a limit of 2, hello and ready go out and the third frame drops the connection instead
    // of being sent.
    if (w.faults.drop_after_frames && c.sent >= *w.faults.drop_after_frames) {
      ws->drop();
      return;
    }
    ++c.sent;
    ws->send(frame);
  }

  // Counts the ready connections it turned to, also when a fault made send() withhold the frame,
  // so the result does not prove delivery.
  std::size_t to_ready(World& w, const std::string& frame) {
    std::size_t n = 0;
    for (auto& c : w.conns) {
      if (!c->ready || c->ws.expired()) continue;
      send(w, *c, frame);
      ++n;
    }
    return n;
  }

  // Sends to each ready connection of the host, whether or not its user is in the guild concerned.
  // d must be valid JSON. The number is used up even when nobody is ready to receive it.
  std::size_t dispatch(World& w, std::string_view t, std::string_view d) {
    const std::string frame =
        op_frame("dispatch", json::Object().unum("s", ++w.seq).str("t", t).raw("d", d).done());
    return to_ready(w, frame);
  }

  // --- users and sessions (under mu) ---

  User& user_for(World& w, const std::string& handle) {
    // A handle seen for the first time becomes a user here, so the id a test asks for by name is
    // the one an identify with that handle gets later.
    auto it = w.users.find(handle);
    if (it != w.users.end()) return it->second;
    User u{new_id(), handle};
    // The new user joins the guilds without a member.add: connections that are already ready are
    // not told.
    if (opt.join_all) {
      for (auto& g : w.guilds) {
        g.members.push_back(GMember{u.user_id, g.id, handle, handle.substr(0, handle.find('@')), {}, now_s()});
      }
    }
    return w.users.emplace(handle, std::move(u)).first->second;
  }

  // The guilds the user is a member of, in full and in creation order; "[]" for someone in none.
  std::string guilds_of(const World& w, std::string_view user_id) const {
    std::string out = "[";
    for (const auto& g : w.guilds) {
      const bool member = std::any_of(g.members.begin(), g.members.end(),
                                      [&](const GMember& m) { return m.user_id == user_id; });
      if (!member) continue;
      if (out.size() > 1) out += ',';
      out += encode::guild_full(g);
    }
    return out + "]";
  }

  // Kept on the connection, so a token made for one connection's nonce is refused on another.
  std::string issue_nonce(Conn& c, std::uint32_t ttl) {
    std::string n = random_token("gn_");
    c.nonces[n] = now_s() + ttl;
    return n;
  }

  // The claims' audience must be this host and the nonce one this
  // connection was given and has not used.
  std::optional<IdentityClaims> check_token(World& w, Conn& c, std::string_view token, std::string& why) {
    // Sets why when it refuses and leaves it alone otherwise. The nonce goes last: a token refused
    // for its signature or audience does not use it up.
    auto claims = accounts.verify_identity_token(token);
    if (!claims) {
      why = "token_invalid";
      return std::nullopt;
    }
    if (claims->aud != "https://" + w.authority) {
      why = "token_invalid";
      return std::nullopt;
    }
    auto n = c.nonces.find(claims->nonce);
    // A nonce is still good in the very second it expires; the sessions are compared in the same
    // way.
    if (n == c.nonces.end() || n->second < now_s()) {
      why = "nonce_invalid";
      return std::nullopt;
    }
    // Spent on success, so the same token sent twice on one connection gets nonce_invalid the
    // second time.
    c.nonces.erase(n);
    return claims;
  }

  // The guild holding the code, and the invite; nulls for an unknown code.
  static std::pair<GGuild*, GInvite*> find_invite(World& w, std::string_view code) {
    // Finds revoked and used-up invites too; callers ask invite_refusal() before they let anybody
    // in. Both pointers go stale when guilds or invites are added.
    for (auto& g : w.guilds) {
      for (auto& i : g.invites) {
        if (i.code == code) return {&g, &i};
      }
    }
    return {nullptr, nullptr};
  }

  // Why the invite admits nobody now (or not this user): its error code.
  static std::optional<std::string_view> invite_refusal(const GGuild& g, const GInvite& i,
                                                        std::optional<std::string_view> user) {
    // The first reason wins: an invite both revoked and expired is reported as revoked.
    if (i.revoked) return "invite_revoked";
    // An invite is over in the second it names, one second earlier than a session or nonce with
    // the same time would be.
    if (i.expires_at && *i.expires_at <= now_s()) return "invite_expired";
    if (i.max_uses && i.uses >= *i.max_uses) return "invite_exhausted";
    // The preview has no user to test, so it shows the invite even to someone whom accepting would
    // refuse.
    if (user && std::find(g.banned.begin(), g.banned.end(), *user) != g.banned.end()) return "banned";
    return std::nullopt;
  }
  static unsigned refusal_status(std::string_view code) { return code == "banned" ? 403 : 410; }

  // The user joins through the invite: a member (announced) and one use
  // more, unless a member already.
  void join_by_invite(World& w, GGuild& g, GInvite& i, const std::string& user_id, const std::string& handle) {
    // A member who uses an invite again costs no use and causes no event.
    if (find_by(g.members, user_id, [](const GMember& m) { return m.user_id; }) != g.members.end()) return;
    GMember m{user_id, g.id, handle, handle.substr(0, handle.find('@')), {}, now_s()};
    g.members.push_back(m);
    ++i.uses;
    dispatch(w, "member.add", encode::member(m));
  }

  void ready(World& w, Conn& c, const std::string& user_id) {
    // A resume gets a new token as well. The old one stays valid until its own expiry, so requests
    // under way with it still pass.
    const std::string token = random_token("gs_");
    const std::int64_t expires = now_s() + opt.session_ttl_s;
    w.sessions[token] = Session{user_id, expires};
    ++w.sessions_issued;
    c.user_id = user_id;
    const std::string d = json::Object()
                              .str("guild_session", token)
                              .num("session_expires_at", expires)
                              .str("user_id", user_id)
                              .raw("guilds", guilds_of(w, user_id))
                              .raw("notice", R"({"admin_readable":false})")
                              .str("origin", "https://" + w.authority)
                              .unum("proto", 1)
                              .unum("min_client_proto", 1)
                              .done();
    send(w, c, op_frame("ready", d));
    // Set after the frame has gone: the silent fault holds back frames of ready connections, and
    // set earlier it would swallow the ready frame itself.
    c.ready = true;
    // The ready frame is sent before the close, so the client sees a completed handshake that ends
    // at once.
    if (w.faults.close_after_ready) {
      if (auto ws = c.ws.lock()) ws->close(*w.faults.close_after_ready);
    }
  }

  // --- the gateway ---

  std::optional<Response> precheck(const Request& r) const {
    // Returns nothing when the handshake may go on. gateway() relies on this having found a Host
    // header that names a served world.
    const std::string* host = r.header("Host");
    std::lock_guard lock(mu);
    // The whole authority must match, port included, where rest() compares the name alone.
    if (!host || !worlds.contains(host_of(*host)) || world(host_of(*host)).authority != *host) {
      return error_response(400, "bad_request", "header: Host is not a served guild host");
    }
    if (accounts.options().strict_headers) {
      static constexpr std::string_view expected[] = {"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                                      "Sec-WebSocket-Key"};
      bool ok = r.headers.size() == std::size(expected);
      // Count, order and spelling of the header names must all agree; their values are not
      // compared.
      for (std::size_t i = 0; ok && i < r.headers.size(); ++i) ok = r.headers[i].name == expected[i];
      if (!ok) return error_response(400, "bad_request", "the handshake carries other headers than expected");
    }
    return std::nullopt;
  }

  // One client frame; false ends the connection.
  bool on_frame(World& w, Conn& c, WsSession& ws, const std::string& text) {
    // Recorded before parsing, so that received() shows malformed frames as well.
    if (!c.releasing) w.received.push_back(text);
    const auto v = json::parse(text);
    const Value* op = v && v->is(T::Object) ? v->find("op") : nullptr;
    if (!op || !op->is(T::String)) {
      // 1008 is WebSocket's policy violation code. This is the one kind of frame that makes
      // on_frame() end the connection; other mistakes are answered with an error frame.
      ws.close(1008, "not a gateway frame");
      return false;
    }
    if (c.releasing) return on_op(w, c, *v);
    ++w.received_ops[op->text];
    // Heartbeats are answered at once even while other frames are held, so the client does not
    // take the connection for dead. Frames before ready are not held either.
    if (c.ready && w.faults.hold_frames && op->text != "heartbeat") {
      c.held.push_back(text);
      // With hold_frames at 3, two frames wait and the third releases all three.
      if (c.held.size() < *w.faults.hold_frames) return true;
      // Answered together, in the order they came.
      c.releasing = true;
      bool open = true;
      // The list is emptied before the answers start, so the next batch counts from zero.
      for (const auto& h : std::exchange(c.held, {})) open = open && on_frame(w, c, ws, h);
      c.releasing = false;
      return open;
    }
    return on_op(w, c, *v);
  }

  // The caller has made sure that op is a string. Each path here returns true: a refusal is an
  // error frame, after which the connection reads on.
  bool on_op(World& w, Conn& c, const Value& frame) {
    const Value* v = &frame;
    const Value* op = v->find("op");
    const Value* d = v->find("d");
    // Null when d is no object, the member is missing or it is not a string, so one test covers
    // all three.
    auto text_of = [&](std::string_view k) -> const Value* {
      const Value* m = d && d->is(T::Object) ? d->find(k) : nullptr;
      return m && m->is(T::String) ? m : nullptr;
    };
    const std::string& name = op->text;
    if (name == "heartbeat") {
      // Works before ready too, since it stands ahead of that check.
      if (!w.faults.no_heartbeat_ack) send(w, c, R"({"op":"heartbeat_ack"})");
      return true;
    }
    if (name == "resume" || name == "identify") {
      if (c.ready) {
        send(w, c, error_frame("bad_request"));
        return true;
      }
      // The frame is taken in and gets no answer, which leaves the client to its own timeout.
      if (w.faults.stall_answer) return true;
      if (w.faults.too_old) {
        send(w, c, error_frame("client_too_old"));
        return true;
      }
      const Value* client = d && d->is(T::Object) ? d->find("client") : nullptr;
      // The presence of version and proto is tested, not their values; the refusal of an old
      // client comes from the fault above.
      if (!client || !client->is(T::Object) || !client->find("version") || !client->find("proto")) {
        send(w, c, error_frame("bad_request"));
        return true;
      }
      if (name == "resume") {
        // Tested before the token is looked at, so a valid session is refused as well.
        if (w.faults.refuse_resume) {
          send(w, c, error_frame(*w.faults.refuse_resume));
          return true;
        }
        const Value* gs = text_of("guild_session");
        auto s = gs ? w.sessions.find(gs->text) : w.sessions.end();
        // A missing, an unknown and an expired token get the same answer.
        if (s == w.sessions.end() || s->second.expires_at < now_s()) {
          send(w, c, error_frame("guild_session_invalid"));
          return true;
        }
        const std::string user = s->second.user_id;
        // A resume is answered with a complete ready frame; dispatches missed meanwhile are not
        // sent again.
        ready(w, c, user);
        return true;
      }
      if (w.faults.refuse_identify) {
        send(w, c, error_frame(*w.faults.refuse_identify));
        return true;
      }
      const Value* token = text_of("token");
      std::string why;
      auto claims = token ? check_token(w, c, token->text, why) : std::nullopt;
      if (!claims) {
        send(w, c, error_frame(token ? why : "bad_request"));
        return true;
      }
      // d is known to be an object from the client check above. The nonce is spent by now, and
      // nonce.request needs a ready connection, so a client refused from here on has to connect
      // again.
      const Value* invite = d->find("invite_code");
      if (!invite || !(invite->is(T::String) || invite->is(T::Null))) {
        send(w, c, error_frame("bad_request"));
        return true;
      }
      // Done before the invite is looked at, so a sign-in that fails on its invite still leaves
      // the user known to the host.
      User& u = user_for(w, claims->handle);
      // With ignore_invite the client becomes ready without having joined anything.
      if (invite->is(T::String) && !w.faults.ignore_invite) {
        auto [g, i] = find_invite(w, invite->text);
        if (!g) {
          send(w, c, error_frame("invite_not_found"));
          return true;
        }
        // Asked before membership is, so a member who comes with a used-up invite is refused too.
        if (auto refused = invite_refusal(*g, *i, u.user_id)) {
          send(w, c, error_frame(*refused));
          return true;
        }
        // This connection is not ready yet, so the member.add goes to the others; the user finds
        // the guild in the ready frame's list instead.
        join_by_invite(w, *g, *i, u.user_id, u.handle);
      }
      ready(w, c, u.user_id);
      return true;
    }
    // The frames below act for a known user, and user_id is empty until ready.
    if (!c.ready) {
      send(w, c, error_frame("bad_request"));
      return true;
    }
    if (name == "nonce.request") {
      const std::string n = issue_nonce(c, opt.nonce_ttl_s);
      send(w, c, op_frame("nonce", json::Object().str("nonce", n).unum("ttl_s", opt.nonce_ttl_s).done()));
    } else if (name == "reidentify") {
      const Value* token = text_of("token");
      // The answer for a missing token; check_token() replaces it when there is one to judge.
      std::string why = "bad_request";
      auto claims = token ? check_token(w, c, token->text, why) : std::nullopt;
      if (!claims) {
        send(w, c, error_frame(why));
        return true;
      }
      const std::int64_t expires = now_s() + opt.session_ttl_s;
      // Moves the expiry of all the user's sessions on this host, not just this connection's. The
      // tokens stay as they are, so a client keeps using the one it has.
      for (auto& [tok, s] : w.sessions) {
        if (s.user_id == c.user_id) s.expires_at = expires;
      }
      send(w, c, op_frame("reidentified", json::Object().num("session_expires_at", expires).done()));
    } else if (name == "typing") {
      const Value* ch = text_of("channel_id");
      // Typing is a hint, so a malformed one is dropped without an error. The sender gets its own
      // typing.start back, as dispatch() leaves nobody out.
      if (!ch) return true;
      for (const auto& g : w.guilds) {
        if (find_by(g.channels, ch->text, [](const GChannel& x) { return x.id; }) == g.channels.end()) continue;
        dispatch(w, "typing.start",
                 json::Object().str("guild_id", g.id).str("channel_id", ch->text).str("user_id", c.user_id).done());
      }
    } else if (name == "voice.join") {
      const Value* ch = text_of("channel_id");
      GGuild* found = nullptr;
      for (auto& g : w.guilds) {
        if (ch && find_by(g.channels, ch->text, [](const GChannel& x) { return x.id; }) != g.channels.end()) found = &g;
      }
      if (!found) {
        send(w, c, error_frame("not_found"));
        return true;
      }
      const auto& f = w.faults;
      // Refused before anything changes: no voice state is stored or announced.
      if (f.voice_join_error) {
        send(w, c, error_frame(*f.voice_join_error, f.voice_join_error_detail));
        return true;
      }
      // Starts from GVoice's default flags, so joining again does not bring old mutes along. The
      // voice.state event goes out ahead of voice.joined; with voice_join_never it is all the
      // client gets.
      apply_voice(w, GVoice{found->id, ch->text, c.user_id});
      if (f.voice_join_never) return true;
      // The fault values replace the ids in the answer alone; the stored state and the token keep
      // the real channel.
      const std::string frame = op_frame("voice.joined", json::Object()
                                                             .str("guild_id", f.voice_joined_guild.value_or(found->id))
                                                             .str("channel_id", f.voice_joined_channel.value_or(ch->text))
                                                             .str("lk_token", media.issue(w.name, c.user_id, ch->text))
                                                             .str("lk_path", "/lk")
                                                             .done());
      // The frame is complete by now, so a later change of the faults does not alter what it says.
      if (f.voice_join_delay) {
        send_later(c, *f.voice_join_delay, frame);
      } else {
        send(w, c, frame);
      }
    } else if (name == "voice.leave") {
      for (auto& g : w.guilds) {
        // Covers each guild the user has a voice state in, as the frame names no channel.
        if (find_by(g.voice_states, c.user_id, [](const GVoice& x) { return x.user_id; }) != g.voice_states.end()) {
          apply_voice(w, GVoice{g.id, std::nullopt, c.user_id});
        }
      }
    } else if (name == "voice.state" || name == "voice.rtt") {
      for (auto& g : w.guilds) {
        auto it = find_by(g.voice_states, c.user_id, [](const GVoice& x) { return x.user_id; });
        if (it == g.voice_states.end()) continue;
        // A copy, since apply_voice() may overwrite or erase the stored entry while it still reads
        // its argument.
        GVoice v = *it;
        if (name == "voice.rtt") {
          const Value* rtt = d ? d->find("rtt_ms") : nullptr;
          // A missing, non-numeric or out-of-range time is dropped without an answer and leaves
          // the old value.
          if (!rtt || !rtt->as_u32()) return true;
          v.rtt_ms = *rtt->as_u32();
        } else {
          // A flag that is missing or no boolean keeps its value. server_mute is not among them,
          // so a client cannot change it with this frame.
          auto flag = [&](std::string_view key, bool& out) {
            const Value* b = d ? d->find(key) : nullptr;
            if (b && b->is(T::Bool)) out = b->boolean;
          };
          flag("self_mute", v.self_mute);
          flag("self_deaf", v.self_deaf);
          flag("mic_error", v.mic_error);
        }
        apply_voice(w, v);
      }
    } else if (name == "voice.speaking") {
      // Passed on and not stored: someone who becomes ready later does not learn who was speaking.
      const Value* on = d ? d->find("on") : nullptr;
      if (!on || !on->is(T::Bool)) return true;
      for (auto& g : w.guilds) {
        auto it = find_by(g.voice_states, c.user_id, [](const GVoice& x) { return x.user_id; });
        if (it == g.voice_states.end() || !it->channel_id) continue;
        dispatch(w, "voice.speaking", json::Object()
                                          .str("guild_id", g.id)
                                          .str("channel_id", *it->channel_id)
                                          .str("user_id", c.user_id)
                                          .boolean("on", on->boolean)
                                          .done());
      }
    }
    return true;
  }

  // A frame sent after a while, from a timer of its own: the gateway reads on meanwhile.
  static void send_later(Conn& c, std::chrono::milliseconds delay, std::string frame) {
    // The lambda captures nothing and takes its data as parameters, because a coroutine copies
    // parameters into its own frame. Captures would live in the lambda object, which is gone
    // before the timer ends.
    auto later = [](std::weak_ptr<WsSession> weak, std::chrono::milliseconds d, std::string f) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, d);
      // as_tuple returns a cancelled wait as a value instead of throwing it.
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      // If the connection has gone meanwhile, the frame is dropped. This sends on the socket
      // directly and without mu, so neither silent nor drop_after_frames applies to it.
      if (auto ws = weak.lock()) ws->send(std::move(f));
    };
    asio::co_spawn(c.ex, later(c.ws, delay, std::move(frame)), asio::detached);
  }

  // The one place where voice states change, so list, media server and event stay in step. No
  // channel removes the entry, the same channel replaces it in place, and another channel moves it
  // to the end of the list.
  void apply_voice(World& w, const GVoice& v) {
    GGuild& g = guild(w, v.guild_id);
    auto it = find_by(g.voice_states, v.user_id, [](const GVoice& x) { return x.user_id; });
    if (!v.channel_id) {
      if (it != g.voice_states.end()) g.voice_states.erase(it);
    } else if (it != g.voice_states.end() && it->channel_id == v.channel_id) {
      *it = v;
    } else {
      if (it != g.voice_states.end()) g.voice_states.erase(it);
      g.voice_states.push_back(v);
    }
    // The media server learns of presence, server_mute and self_deaf; self_mute is not passed to
    // it.
    media.voice_state(v.user_id, v.channel_id.has_value(), !v.server_mute, !v.self_deaf);
    // Sent for a leave even when there was no entry to remove.
    dispatch(w, "voice.state", encode::voice(v));
  }

  asio::awaitable<void> gateway(std::shared_ptr<WsSession> ws, Request r) {
    // The header is there because precheck() has accepted the handshake.
    const std::string name = host_of(*r.header("Host"));
    auto conn = std::make_shared<Conn>();
    conn->ws = ws;
    // Kept for send_later(), whose timer has to run on the connection's own executor.
    conn->ex = co_await asio::this_coro::executor;
    {
      // The lock ends with this block, before the first read: a mutex held while a coroutine is
      // suspended would stop all the hosts and might be released on another thread.
      std::lock_guard lock(mu);
      World& w = world(name);
      w.conns.push_back(conn);
      // A dispatch before hello, with sequence number 0 and outside the world's own count, for
      // clients that must cope with the wrong order.
      if (w.faults.dispatch_first) send(w, *conn, op_frame("dispatch", R"({"s":0,"t":"typing.start","d":{"guild_id":"g","channel_id":"c","user_id":"u"}})"));
      if (!w.faults.no_hello) {
        // The connection starts with one nonce; further ones come from nonce.request once it is
        // ready.
        const std::string n = issue_nonce(*conn, opt.hello_ttl_s);
        send(w, *conn,
             op_frame("hello", json::Object()
                                   .str("nonce", n)
                                   .unum("ttl_s", opt.hello_ttl_s)
                                   .unum("heartbeat_s", opt.heartbeat_s)
                                   .unum("proto", 1)
                                   .unum("min_client_proto", 1)
                                   .done()));
      }
    }
    for (;;) {
      auto msg = co_await ws->read();
      if (!msg) break;
      // Taken anew for each frame and released before the next read, so other connections and
      // tests get their turn in between.
      std::lock_guard lock(mu);
      if (!on_frame(world(name), *conn, *ws, *msg)) break;
    }
    std::lock_guard lock(mu);
    // Also sweeps out other connections whose socket has gone.
    std::erase_if(world(name).conns, [&](const std::shared_ptr<Conn>& c) { return c == conn || c->ws.expired(); });
  }

  // --- REST ---

  [[noreturn]] static void refuse(unsigned status, std::string_view code, std::optional<std::string> detail = {}) {
    // Must be called from below rest() or community(), which catch the Response; thrown elsewhere
    // it would escape. noreturn lets callers use what they have just tested without an else.
    throw error_response(status, code, std::move(detail));
  }

  // Returns a reference into the sessions map, so callers copy what they keep.
  const Session& bearer(World& w, const Request& r) {
    const std::string* auth = r.header("Authorization");
    if (!auth || !auth->starts_with("Bearer ")) refuse(401, "guild_session_invalid");
    // Seven is the length of "Bearer ", which the test above has found.
    auto s = w.sessions.find(auth->substr(7));
    if (s == w.sessions.end() || s->second.expires_at < now_s()) refuse(401, "guild_session_invalid");
    return s->second;
  }

  static Value body_json(const Request& r) {
    auto v = json::parse(r.body);
    if (!v || !v->is(T::Object)) refuse(400, "bad_request", "the body is not a JSON object");
    return std::move(*v);
  }
  static std::string body_text(const Value& b, std::string_view key) {
    const Value* v = b.find(key);
    if (!v || !v->is(T::String)) refuse(400, "bad_request", "`" + std::string(key) + "` is missing");
    return v->text;
  }

  // An unknown guild is a 404 and a guild the user is not in a 403. Routes that act inside a guild
  // come through here, so they need no membership check of their own.
  GGuild& member_guild(World& w, std::string_view id, const std::string& user) {
    auto g = find_by(w.guilds, id, [](const GGuild& x) { return x.id; });
    if (g == w.guilds.end()) refuse(404, "not_found");
    if (find_by(g->members, user, [](const GMember& m) { return m.user_id; }) == g->members.end()) {
      refuse(403, "not_member");
    }
    return *g;
  }

  // The path names no guild, so they are all searched. The pointers are good until guilds or
  // channels are added or erased.
  std::pair<GGuild*, GChannel*> channel_of(World& w, std::string_view channel_id, const std::string& user) {
    for (auto& g : w.guilds) {
      auto c = find_by(g.channels, channel_id, [](const GChannel& x) { return x.id; });
      if (c == g.channels.end()) continue;
      member_guild(w, g.id, user);
      return {&g, &*c};
    }
    refuse(404, "not_found");
  }

  // --- guild operations ---

  // GuildCreateReq exactly, and the host's creation code when it wants one.
  Value create_body(const World& w, const Request& r) {
    // Unlike name, code may be left out, so a host that wants one can tell a missing code from a
    // wrong one. A host that wants none accepts a body that brings one.
    static const json::Schema kCreate{"GuildCreateReq", {{"name"}, {"code", json::Kind::String, json::Presence::Omittable}}};
    auto b = json::check(kCreate, r.body);
    if (!b) refuse(400, "bad_request", b.error());
    if (w.create_code) {
      const Value* code = b->find("code");
      if (!code) refuse(403, "guild_code_required");
      if (code->text != *w.create_code) refuse(403, "guild_code_invalid");
    }
    return std::move(*b);
  }

  // /.well-known/vellum/community.json, for a guild session of the host.
  Response community(const Request& r) {
    const std::string* host = r.header("Host");
    std::lock_guard lock(mu);
    try {
      if (!host || !worlds.contains(host_of(*host))) refuse(400, "bad_request", "header: Host");
      World& w = world(host_of(*host));
      // Called for its refusal; any session of the host may read the document.
      bearer(w, r);
      const auto& l = w.limits;
      return Response::json(200, json::Object()
                                     .unum("v", 1)
                                     .unum("proto", 1)
                                     .unum("min_client_proto", 1)
                                     .str("origin", "https://" + w.authority)
                                     .str("name", w.name)
                                     .str("access", "open")
                                     .raw("limits", json::Object()
                                                        .unum("max_upload_mb", l.max_upload_mb)
                                                        .unum("avatar_mb", l.avatar_mb)
                                                        .unum("message_chars", l.message_chars)
                                                        .unum("messages_per_5s", l.messages_per_5s)
                                                        .done())
                                     .null("transition_key")
                                     .done());
    } catch (const Response& refused) {
      return refused;
    }
  }

  // The routes of messages, pins, search and guild and channel edits (the
  // text section at the end of this file); nothing when the request is none
  // of them.
  std::optional<Response> text_rest(World& w, const Request& r, const std::vector<std::string_view>& seg,
                                    const std::string& user);

  // Answers one request from start to end under mu, so what one helper finds still holds for the
  // next. Routes are tried from top to bottom, and a request that matches none falls through to
  // the 404.
  Response rest(const Request& r) {
    using V = http::verb;
    const std::string* host = r.header("Host");
    std::lock_guard lock(mu);
    try {
      // The port is not compared here: the name alone picks the world.
      if (!host || !worlds.contains(host_of(*host))) refuse(400, "bad_request", "header: Host");
      World& w = world(host_of(*host));
      std::vector<std::string_view> seg;
      std::string_view p = std::string_view(r.path).substr(std::string_view("/guild/v1/").size());
      // "/guild/v1/guilds/G1/channels" becomes guilds, G1, channels. A trailing slash adds
      // nothing, while a double slash gives an empty segment that matches no route. The pieces are
      // views into r.path.
      while (!p.empty()) {
        const auto slash = p.find('/');
        seg.push_back(p.substr(0, slash));
        p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
      }
      // The invite preview needs no session.
      if (seg.size() == 2 && seg[0] == "invites" && r.method == V::get) {
        auto [g, i] = find_invite(w, seg[1]);
        if (!g) refuse(404, "invite_not_found");
        if (auto refused = invite_refusal(*g, *i, std::nullopt)) refuse(refusal_status(*refused), *refused);
        json::Object preview;
        preview.str("code", i->code)
            .str("guild_id", g->id)
            .str("guild_name", g->name)
            .null("icon_sha256")
            .unum("member_count", g->members.size());
        if (i->expires_at) {
          preview.num("expires_at", *i->expires_at);
        } else {
          preview.null("expires_at");
        }
        return Response::json(200, preview.str("origin", w.preview_origin.value_or("https://" + w.authority))
                                       .boolean("admin_readable", false)
                                       .done());
      }
      const std::string user = bearer(w, r).user_id;
      if (seg.size() == 1 && seg[0] == "attachments" && r.method == V::post) return upload(w, r, user);
      // Answers the reading of messages as well, which is why the messages route further down
      // handles POST alone.
      if (auto answered = text_rest(w, r, seg, user)) return std::move(*answered);
      if (seg.size() == 2 && (seg[0] == "attachments" || seg[0] == "avatars") && r.method == V::get) {
        if (seg[0] == "attachments") {
          const auto it = w.attachments.find(seg[1]);
          if (it == w.attachments.end()) refuse(404, "not_found");
          // The type sent is this one whatever type the upload was stored with.
          return Response{200, "application/octet-stream", it->second.bytes};
        }
        const auto it = w.avatars.find(seg[1]);
        if (it == w.avatars.end()) refuse(404, "not_found");
        return Response{200, "application/octet-stream", it->second};
      }
      if (seg.size() == 1 && seg[0] == "guilds" && r.method == V::post) {
        const Value b = create_body(w, r);
        const std::string id = create(w, body_text(b, "name"), user);
        // create() gives an id and not a reference, so the stored guild is looked up again.
        return Response::json(200, encode::guild_full(guild(w, id)));
      }
      if (seg.size() >= 2 && seg[0] == "guilds") {
        GGuild& g = member_guild(w, seg[1], user);
        if (seg.size() == 2 && r.method == V::get) return Response::json(200, encode::guild_full(g));
        if (seg.size() == 3 && seg[2] == "members" && r.method == V::get) {
          return Response::json(200, list_json(g.members, encode::member));
        }
        if (seg.size() == 4 && seg[2] == "members" && seg[3] == "@me" && r.method == V::delete_) {
          const std::string gid = g.id;
          remove(w, gid, user);
          return Response::empty(204);
        }
        if (seg.size() == 3 && seg[2] == "channels" && r.method == V::post) {
          const std::string id = create_channel(w, g, r);
          // The channel was added a line ago, so the search finds it.
          return Response::json(200, encode::channel(*find_by(g.channels, id, [](const GChannel& c) { return c.id; })));
        }
        if (seg.size() == 3 && seg[2] == "invites" && r.method == V::post) {
          const std::string inv = create_invite(w, g, r, user);
          // The event belongs to the REST route: GuildHost::create_invite() adds an invite without
          // announcing it.
          dispatch(w, "invite.create", inv);
          return Response::json(200, inv);
        }
      }
      if (seg.size() == 3 && seg[0] == "invites" && seg[2] == "accept" && r.method == V::post) {
        // Compared as text: exactly these two characters, so even "{ }" is refused.
        if (r.body != "{}") refuse(400, "bad_request", "the accept body is {}");
        auto [g, i] = find_invite(w, seg[1]);
        if (!g) refuse(404, "invite_not_found");
        if (auto refused = invite_refusal(*g, *i, user)) refuse(refusal_status(*refused), *refused);
        // Users are kept by handle, so going from an id back to its handle takes a scan.
        std::string handle;
        for (const auto& [h, u] : w.users) {
          if (u.user_id == user) handle = h;
        }
        join_by_invite(w, *g, *i, user, handle);
        return Response::json(200, json::Object().raw("guild", encode::guild_full(*g)).done());
      }
      if (seg.size() == 3 && seg[0] == "channels" && seg[2] == "messages") {
        auto [g, c] = channel_of(w, seg[1], user);
        if (r.method == V::post) {
          GMessage m = send_body(w, *g, r);
          post(w, *g, *c, user, std::move(m));
          // post() appends the message and trims from the front, so the last element is the one
          // just posted.
          return Response::json(200, encode::message(w.messages.back()));
        }
      }
      if (seg.size() == 2 && seg[0] == "channels" && r.method == V::delete_) {
        auto [g, c] = channel_of(w, seg[1], user);
        // Copied because drop_channel() erases the channel and then still puts its id into the
        // event.
        const std::string gid = g->id, cid = c->id;
        drop_channel(w, guild(w, gid), cid);
        return Response::empty(204);
      }
      refuse(404, "not_found");
    } catch (const Response& refused) {
      return refused;
    } catch (const std::invalid_argument& e) {
      // guild() and world() throw this for something unknown, so a lookup that fails halfway
      // becomes a 404.
      return error_response(404, "not_found", e.what());
    }
  }

  // --- attachments and sends (text section at the end of this file) ---
  Response upload(World& w, const Request& r, const std::string& user);
  GMessage send_body(World& w, const GGuild& g, const Request& r);

  // --- world changes (under mu), each dispatched ---

  std::string create(World& w, std::string_view name, const std::string& owner, bool send_event = true) {
    // Makes a guild with one text channel, "general", and its members. Seeding turns the event off
    // through send_event.
    GGuild g;
    g.id = new_id();
    g.name = std::string(name);
    g.owner_id = owner;
    // The everyone role has the guild's own id, so it can be found without searching by name.
    g.roles.push_back(GRole{g.id, g.id, "everyone", 0, 0, 0});
    g.channels.push_back(GChannel{new_id(), g.id, "text", "general", 0, std::nullopt, std::nullopt, std::nullopt});
    for (const auto& [handle, u] : w.users) {
      // Takes in users the host knows already: the owner, or all of them with join_all. An owner
      // id no user has gives a guild without members; with join_all, user_for() adds people as
      // they appear.
      if (opt.join_all || u.user_id == owner) {
        g.members.push_back(GMember{u.user_id, g.id, handle, handle.substr(0, handle.find('@')), {}, now_s()});
      }
    }
    // Stored as a copy, because g is still needed for the event and the returned id.
    w.guilds.push_back(g);
    if (send_event) dispatch(w, "guild.create", json::Object().raw("guild", encode::guild_full(g)).done());
    return g.id;
  }

  // POST guilds/{id}/channels, its body held to ChannelCreateReq.
  std::string create_channel(World& w, GGuild& g, const Request& r);
  // POST guilds/{id}/invites, its body held to InviteCreateReq; the invite's JSON.
  std::string create_invite(World& w, GGuild& g, const Request& r, const std::string& user);

  std::string add_channel(World& w, GGuild& g, std::string_view name, std::string_view kind,
                          std::optional<std::string> parent_id = std::nullopt,
                          std::optional<std::string> color = std::nullopt) {
    // The position is the number of channels so far: in a new guild, next to "general" at 0, the
    // first one added gets 1.
    GChannel c{new_id(), g.id, std::string(kind), std::string(name), static_cast<std::int32_t>(g.channels.size()),
               std::nullopt, std::move(parent_id), std::move(color)};
    g.channels.push_back(c);
    dispatch(w, "channel.create", encode::channel(c));
    return c.id;
  }

  // The event goes out even if no channel had the id. Messages of the channel stay in the world's
  // list. id must not point into the channel being erased.
  void drop_channel(World& w, GGuild& g, std::string_view id) {
    std::erase_if(g.channels, [&](const GChannel& c) { return c.id == id; });
    dispatch(w, "channel.delete", json::Object().str("id", id).str("guild_id", g.id).null("channel_id").done());
  }

  std::string post(World& w, GGuild& g, GChannel& c, std::string_view author, std::string_view content,
                   std::optional<std::string> nonce = std::nullopt) {
    GMessage m;
    m.content = std::string(content);
    m.nonce = std::move(nonce);
    return post(w, g, c, author, std::move(m));
  }
  // `m` as the body gave it; the host fills in the rest.
  std::string post(World& w, GGuild& g, GChannel& c, std::string_view author, GMessage m) {
    // The host's own values overwrite whatever m brought for these fields; content, attachments,
    // nonce and reply stay.
    m.id = new_id();
    m.channel_id = c.id;
    m.guild_id = g.id;
    m.author_id = std::string(author);
    m.created_at_ms = now_ms();
    m.mentions = mentioned(g, m.content);
    c.last_message_id = m.id;
    w.messages.push_back(m);
    // At 20,001 messages the oldest 10,000 go in one step, leaving 10,001, so that not each post
    // pays for moving the list. No reference to a message survives a post.
    if (w.messages.size() > 20'000) w.messages.erase(w.messages.begin(), w.messages.begin() + 10'000);
    dispatch(w, "message.create", encode::message(m));
    return m.id;
  }

  void remove(World& w, std::string_view guild_id, std::string_view user_id) {
    // user_id must not be a view into g.members: the erase frees that text, and the events below
    // still use it. The member.remove goes out even if the user was no member.
    GGuild& g = guild(w, guild_id);
    std::erase_if(g.members, [&](const GMember& m) { return m.user_id == user_id; });
    // Out of the guild is out of its voice: said as a leave, since a member's
    // removal says nothing of voice to the clients.
    if (std::any_of(g.voice_states.begin(), g.voice_states.end(), [&](const GVoice& v) { return v.user_id == user_id; }))
      apply_voice(w, GVoice{std::string(guild_id), std::nullopt, std::string(user_id)});
    dispatch(w, "member.remove", json::Object().str("guild_id", guild_id).str("user_id", user_id).done());
  }
};

GuildHost::GuildHost(AccountState& accounts, GuildOptions options, std::uint16_t port)
    : impl_(std::make_unique<Impl>(accounts, std::move(options), port)) {
  // No user exists yet, so seeded guilds get an owner id that belongs to nobody and start without
  // members. A seed for a host that is not served makes the constructor throw.
  for (const auto& seed : impl_->opt.seed) {
    GInvite terms;
    terms.code = seed.invite;
    create_invite(seed.host, create_guild(seed.host, seed.name, false), std::move(terms));
  }
}
GuildHost::~GuildHost() = default;

// What the server reads of an upload at most; the guild's own limit is
// answered by the handler, as a host does.
constexpr std::size_t kUploadBodyLimit = 512ull * 1024 * 1024;

// The handlers keep a bare pointer to Impl, so this object must outlive the router's last call.
void GuildHost::install(Router& router) {
  Impl* impl = impl_.get();
  router.http("/guild/v1/", [impl](const Request& r) { return impl->rest(r); });
  // Raised for this one path, so that a body over the guild's limit still reaches upload() and
  // gets its 413 there.
  router.body_limit("/guild/v1/attachments", kUploadBodyLimit);
  router.http("/.well-known/vellum/community.json", [impl](const Request& r) { return impl->community(r); });
  router.websocket(
      "/guild/v1/gateway",
      [impl](std::shared_ptr<WsSession> ws, Request r) { return impl->gateway(std::move(ws), std::move(r)); },
      [impl](const Request& r) { return impl->precheck(r); });
  impl->media.install(router);
}

MediaServer& GuildHost::media() { return impl_->media; }

// Needs no lock: the list does not change after construction.
std::vector<std::string> GuildHost::names() const { return impl_->order; }

std::string GuildHost::origin(std::string_view host) const {
  std::lock_guard lock(impl_->mu);
  return "https://" + impl_->world(host).authority;
}

// The owner is the user whose handle sorts first, or a fresh id without a user when the host has
// none yet.
std::string GuildHost::create_guild(std::string_view host, std::string_view name, bool dispatch) {
  std::lock_guard lock(impl_->mu);
  auto& w = impl_->world(host);
  return impl_->create(w, name, w.users.empty() ? new_id() : w.users.begin()->second.user_id, dispatch);
}

// Takes any name; the length rule stands in the REST route alone.
void GuildHost::update_guild(std::string_view host, std::string_view guild_id, std::string_view name) {
  std::lock_guard lock(impl_->mu);
  auto& w = impl_->world(host);
  GGuild& g = impl_->guild(w, guild_id);
  g.name = std::string(name);
  impl_->dispatch(w, "guild.update", encode::guild_header(g));
}

std::string GuildHost::create_channel(std::string_view host, std::string_view guild_id, std::string_view name,
                                      std::string_view kind) {
  std::lock_guard lock(impl_->mu);
  auto& w = impl_->world(host);
  return impl_->add_channel(w, impl_->guild(w, guild_id), name, kind);
}

void GuildHost::update_channel(std::string_view host, std::string_view guild_id, std::string_view channel_id,
                               std::string_view name) {
  std::lock_guard lock(impl_->mu);
  auto& w = impl_->world(host);
  GGuild& g = impl_->guild(w, guild_id);
  auto c = find_by(g.channels, channel_id, [](const GChannel& x) { return x.id; });
  if (c == g.channels.end()) throw std::invalid_argument("no such channel");
  // Changed before the event is encoded, so the event carries the new name.
  c->name = std::string(name);
  impl_->dispatch(w, "channel.update", encode::channel(*c));
}

void GuildHost::delete_channel(std::string_view host, std::string_view guild_id, std::string_view channel_id) {
  std::lock_guard lock(impl_->mu);
  auto& w = impl_->world(host);
  impl_->drop_channel(w, impl_->guild(w, guild_id), channel_id);
}

// Posts as whatever author is named, without asking for membership or applying the host's message
// length.
std::string GuildHost::post_message(std::string_view host, std::string_view guild_id, std::string_view channel_id,
                                    std::string_view author_id, std::string_view content) {
  std::lock_guard lock(impl_->mu);
  auto& w = impl_->world(host);
  GGuild& g = impl_->guild(w, guild_id);
  auto c = find_by(g.channels, channel_id, [](const GChannel& x) { return x.id; });
  if (c == g.channels.end()) throw std::invalid_argument("no such channel");
  return impl_->post(w, g, *c, author_id, content);
}

// Gives the account server's user an id on this host, making the user if need be, so a test can
// know the id before the client connects: "mia" is looked up as "mia@" and the account server's
// name.
std::string GuildHost::user_id(std::string_view host, std::string_view user) {
  std::lock_guard lock(impl_->mu);
  return impl_->user_for(impl_->world(host), std::string(user) + "@" + impl_->accounts.options().name).user_id;
}

void GuildHost::add_member(std::string_view host, std::string_view guild_id, std::string_view user_id) {
  std::lock_guard lock(impl_->mu);
  auto& w = impl_->world(host);
  GGuild& g = impl_->guild(w, guild_id);
  // For an id no user has, the handle comes from the id's last characters: 26 - 20 = 6 of them. An
  // id shorter than 20 makes substr throw.
  std::string handle = "user-" + std::string(user_id.substr(20)) + "@" + w.name;
  for (const auto& [h, u] : w.users) {
    if (u.user_id == user_id) handle = h;
  }
  GMember m{std::string(user_id), g.id, handle, handle.substr(0, handle.find('@')), {}, now_s()};
  // An existing member is replaced whole: roles are cleared, the display name goes back to the
  // handle's first part and joined_at is now. The event is member.add in both cases.
  auto it = find_by(g.members, user_id, [](const GMember& x) { return x.user_id; });
  if (it == g.members.end()) {
    g.members.push_back(m);
  } else {
    *it = m;
  }
  impl_->dispatch(w, "member.add", encode::member(m));
}

void GuildHost::update_member(std::string_view host, std::string_view guild_id, std::string_view user_id,
                              std::string_view display_name) {
  std::lock_guard lock(impl_->mu);
  auto& w = impl_->world(host);
  GGuild& g = impl_->guild(w, guild_id);
  auto it = find_by(g.members, user_id, [](const GMember& x) { return x.user_id; });
  if (it == g.members.end()) throw std::invalid_argument("no such member");
  it->display_name = std::string(display_name);
  impl_->dispatch(w, "member.update", encode::member(*it));
}

// Ends the user's voice state in the guild too, through Impl::remove().
void GuildHost::remove_member(std::string_view host, std::string_view guild_id, std::string_view user_id) {
  std::lock_guard lock(impl_->mu);
  impl_->remove(impl_->world(host), guild_id, user_id);
}

// Adds the role or replaces the one with its id; the event is role.update either way.
void GuildHost::set_role(std::string_view host, const GRole& role) {
  std::lock_guard lock(impl_->mu);
  auto& w = impl_->world(host);
  GGuild& g = impl_->guild(w, role.guild_id);
  auto it = find_by(g.roles, role.id, [](const GRole& x) { return x.id; });
  if (it == g.roles.end()) {
    g.roles.push_back(role);
  } else {
    *it = role;
  }
  impl_->dispatch(w, "role.update", encode::role(role));
}

// A state without a channel takes the user out of voice; anything else is stored as given,
// server_mute included.
void GuildHost::set_voice(std::string_view host, const GVoice& state) {
  std::lock_guard lock(impl_->mu);
  impl_->apply_voice(impl_->world(host), state);
}

// Takes the terms as they are, so a test can add an invite that is already expired, used up or
// revoked. An empty code gets a random one.
std::string GuildHost::create_invite(std::string_view host, std::string_view guild_id, GInvite terms) {
  std::lock_guard lock(impl_->mu);
  auto& w = impl_->world(host);
  if (terms.code.empty()) terms.code = invite_code();
  impl_->guild(w, guild_id).invites.push_back(terms);
  return terms.code;
}

// A copy, so a test has to ask again to see a later count of uses.
std::optional<GInvite> GuildHost::invite(std::string_view host, std::string_view code) const {
  std::lock_guard lock(impl_->mu);
  auto [g, i] = Impl::find_invite(impl_->world(host), code);
  if (!i) return std::nullopt;
  return *i;
}

// Bars the user from invites from now on; someone who is a member already stays one.
void GuildHost::ban(std::string_view host, std::string_view guild_id, std::string_view user_id) {
  std::lock_guard lock(impl_->mu);
  auto& w = impl_->world(host);
  impl_->guild(w, guild_id).banned.emplace_back(user_id);
}

void GuildHost::set_preview_origin(std::string_view host, std::optional<std::string> origin) {
  std::lock_guard lock(impl_->mu);
  impl_->world(host).preview_origin = std::move(origin);
}

// d goes out unchecked, which lets a test send payloads the other methods would not make. It takes
// the next sequence number like any other dispatch.
std::size_t GuildHost::dispatch_raw(std::string_view host, std::string_view t, std::string_view d) {
  std::lock_guard lock(impl_->mu);
  return impl_->dispatch(impl_->world(host), t, d);
}

// The frame goes out as it stands, outside the dispatch numbering.
std::size_t GuildHost::send_raw(std::string_view host, const std::string& frame) {
  std::lock_guard lock(impl_->mu);
  return impl_->to_ready(impl_->world(host), frame);
}

std::size_t GuildHost::reauth_required(std::string_view host, std::uint32_t grace_s, int times) {
  const std::string frame = op_frame("reauth_required", json::Object().unum("grace_s", grace_s).done());
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  // Gives the gateways reached in the last round, not the sum: three times to two gateways returns
  // 2, and zero times returns 0.
  for (int i = 0; i < times; ++i) n = impl_->to_ready(impl_->world(host), frame);
  return n;
}

std::string GuildHost::guilds_json(std::string_view host, std::string_view user_id) const {
  std::lock_guard lock(impl_->mu);
  return impl_->guilds_of(impl_->world(host), user_id);
}

// A copy of the guild as it is now, so the caller can read it without the lock.
std::optional<GGuild> GuildHost::guild(std::string_view host, std::string_view guild_id) const {
  std::lock_guard lock(impl_->mu);
  const auto& w = impl_->world(host);
  auto g = find_by(w.guilds, guild_id, [](const GGuild& x) { return x.id; });
  if (g == w.guilds.end()) return std::nullopt;
  return *g;
}

// --- guild operations ---

void GuildHost::require_create_code(std::string_view host, std::optional<std::string> code) {
  std::lock_guard lock(impl_->mu);
  impl_->world(host).create_code = std::move(code);
}

// Adds members until the JSON of the member list is exactly so many bytes long. They are not
// announced.
void GuildHost::fill_members(std::string_view host, std::string_view guild_id, std::size_t bytes) {
  std::lock_guard lock(impl_->mu);
  GGuild& g = impl_->guild(impl_->world(host), guild_id);
  // Counted with the encoder the members route uses, brackets included, so an empty list counts 2.
  std::size_t size = list_json(g.members, encode::member).size();
  if (size > bytes) throw std::invalid_argument("the member list is longer already");
  // Each member adds its text and a comma; the last one's name takes up the rest.
  const auto make = [&](std::size_t name_len) {
    // The time is a constant so that each filler encodes to the same length apart from its name;
    // the "x" needs no escaping, so one character of name is one byte.
    return GMember{new_id(), g.id, "filler@" + std::string(host), std::string(name_len, 'x'), {}, 1700000000};
  };
  const std::size_t bare = encode::member(make(0)).size();
  constexpr std::size_t kName = 4096;
  while (size < bytes) {
    const std::size_t left = bytes - size;
    // The comma counts from the second member on.
    const std::size_t need = bare + (g.members.empty() ? 0 : 1);
    std::size_t name = 0;
    // A full name is used when what remains afterwards can still hold another member. With bare at
    // 200 and 4,500 left, 201 + 4,096 + 201 = 4,498 fits, leaving 203 for a last member with a
    // name of 2. With 4,490 left, one name of 4,289 takes it all.
    if (left >= need + kName + bare + 1) {
      name = kName;
    } else if (left >= need) {
      name = left - need;
    } else {
      // Reached in the first round if at all, since the test above leaves room for the next
      // member; the guild is therefore unchanged when this throws.
      throw std::invalid_argument("the member list cannot take that size");
    }
    g.members.push_back(make(name));
    size += need + name;
  }
  if (size != bytes) throw std::logic_error("member list size missed");
}

void GuildHost::set_limits(std::string_view host, CommunityLimits limits) {
  std::lock_guard lock(impl_->mu);
  impl_->world(host).limits = limits;
}

// Stored under the name given, without hashing the bytes, so a test can serve content that does
// not match its name.
void GuildHost::put_attachment(std::string_view host, std::string_view sha256, std::string bytes) {
  std::lock_guard lock(impl_->mu);
  GAttachment a{std::string(sha256), "application/octet-stream", "", "", "", std::move(bytes)};
  impl_->world(host).attachments.insert_or_assign(std::string(sha256), std::move(a));
}

void GuildHost::put_avatar(std::string_view host, std::string_view sha256, std::string bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->world(host).avatars.insert_or_assign(std::string(sha256), std::move(bytes));
}

std::string GuildHost::put_generated_attachment(std::string_view host, std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  // A small xorshift: incompressible enough, the same for a seed every time.
  std::uint32_t x = seed | 1u;
  for (std::size_t i = 0; i < size; i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The last step copies what is left: a size of 10 takes 4, 4 and 2 bytes.
    std::memcpy(bytes.data() + i, &x, std::min<std::size_t>(4, size - i));
  }
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string sha;
  // High half first, two lowercase digits a byte: 0xAB becomes "ab".
  for (const unsigned char c : d) sha.append({kHex[c >> 4], kHex[c & 15]});
  // Hashed before the move, which empties bytes. put_attachment() takes mu itself, so it must not
  // be held here.
  put_attachment(host, sha, std::move(bytes));
  return sha;
}

// Replaces the whole set. To change one fault and keep the rest, read them with faults(), edit and
// put them back.
void GuildHost::set_faults(std::string_view host, GatewayFaults faults) {
  std::lock_guard lock(impl_->mu);
  impl_->world(host).faults = std::move(faults);
}

GatewayFaults GuildHost::faults(std::string_view host) const {
  std::lock_guard lock(impl_->mu);
  return impl_->world(host).faults;
}

namespace {
// Runs f on each socket that still exists, ready or not, and counts them. f runs under mu, so it
// must not call back into GuildHost.
template <class F>
std::size_t each_conn(GuildHost::Impl& impl, std::string_view host, F f) {
  std::lock_guard lock(impl.mu);
  std::size_t n = 0;
  for (auto& c : impl.world(host).conns) {
    if (auto ws = c->ws.lock()) {
      f(*ws);
      ++n;
    }
  }
  return n;
}
}  // namespace

std::size_t GuildHost::close_gateways(std::string_view host, std::uint16_t code) {
  return each_conn(*impl_, host, [&](WsSession& ws) { ws.close(code); });
}
std::size_t GuildHost::drop_gateways(std::string_view host) {
  return each_conn(*impl_, host, [](WsSession& ws) { ws.drop(); });
}
std::size_t GuildHost::stall_gateways(std::string_view host) {
  return each_conn(*impl_, host, [](WsSession& ws) { ws.stall(); });
}

std::size_t GuildHost::gateway_count(std::string_view host) const {
  std::lock_guard lock(impl_->mu);
  const auto& conns = impl_->world(host).conns;
  return static_cast<std::size_t>(std::count_if(conns.begin(), conns.end(), [](const auto& c) {
    auto ws = c->ws.lock();
    // A socket can outlive its connection while something still holds it, so being there is not
    // enough.
    return ws && !ws->closed();
  }));
}

// The number to wait for before dispatching: a connection that is open but not ready is not
// reached.
std::size_t GuildHost::ready_count(std::string_view host) const {
  std::lock_guard lock(impl_->mu);
  const auto& conns = impl_->world(host).conns;
  return static_cast<std::size_t>(std::count_if(conns.begin(), conns.end(), [](const auto& c) {
    auto ws = c->ws.lock();
    return c->ready && ws && !ws->closed();
  }));
}

std::vector<std::string> GuildHost::received(std::string_view host) const {
  std::lock_guard lock(impl_->mu);
  return impl_->world(host).received;
}

// Frames without a string op are not counted. A held frame counts when it arrives, not when it is
// answered.
std::size_t GuildHost::received_count(std::string_view host, std::string_view op) const {
  std::lock_guard lock(impl_->mu);
  const auto& ops = impl_->world(host).received_ops;
  auto it = ops.find(op);
  return it == ops.end() ? 0 : it->second;
}

// Open gateways stay ready; it is the next REST call or resume that gets guild_session_invalid.
void GuildHost::forget_sessions(std::string_view host) {
  std::lock_guard lock(impl_->mu);
  impl_->world(host).sessions.clear();
}

// Counts the ready frames built so far, resumes included, and not the sessions still valid.
std::size_t GuildHost::session_count(std::string_view host) const {
  std::lock_guard lock(impl_->mu);
  return impl_->world(host).sessions_issued;
}

// ---------------------------------------------------------------------------
// Text and management routes: message history with an anchor, edit, delete,
// pins, search, and the guild and channel edits.

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Splits and decodes a query string. It throws a Response on bad input, so it must be called where
// that is caught. A "+" stays a plus sign.
std::map<std::string, std::string, std::less<>> query_params(std::string_view q) {
  std::map<std::string, std::string, std::less<>> out;
  auto decode = [](std::string_view s) {
    std::string d;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '%') {
        d += s[i];
        continue;
      }
      // Both digits must lie within the text: "%41" gives 4 * 16 + 1 = 65, an "A", while "%4" at
      // the end is refused.
      const int hi = i + 2 < s.size() ? hex_digit(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) throw error_response(400, "bad_request", "query: a bad percent escape");
      d += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    return d;
  };
  while (!q.empty()) {
    const auto amp = q.find('&');
    const auto part = q.substr(0, amp);
    // Moved on before the empty part is skipped, so "a=1&&b=2" goes through and the loop still
    // ends.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    std::string key = decode(part.substr(0, eq));
    // Only the first "=" splits: "q=a=b" gives q the value "a=b". A key without one gets an empty
    // value.
    std::string value = eq == std::string_view::npos ? std::string() : decode(part.substr(eq + 1));
    // Keys are compared after decoding, so "a=1&%61=2" counts as given twice.
    if (!out.emplace(std::move(key), std::move(value)).second) {
      throw error_response(400, "bad_request", "query: a parameter given twice");
    }
  }
  return out;
}

namespace {

std::optional<std::uint32_t> query_number(const std::map<std::string, std::string, std::less<>>& q, std::string_view key) {
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  std::uint32_t n = 0;
  const auto& t = it->second;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be digits: "12x", "-1", an empty value and a number beyond 32 bits are all
  // refused, not cut or wrapped.
  if (ec != std::errc() || end != t.data() + t.size()) {
    throw error_response(400, "bad_request", "query: " + std::string(key) + " is not a number");
  }
  return n;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char holds for bytes above 127 where
  // it is signed; hence the cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

using json::Field;
using json::Kind;
using json::Presence;
const json::Schema kEditMessage{"EditMessageReq", {{"content"}}};
const json::Schema kEmpty{"the empty object", {}};
// The last flag of a Field admits null, and the handlers count on it: those are the fields they
// test for T::Null or T::String before use.
const json::Schema kGuildUpdate{
    "GuildUpdateReq",
    {Field{"name", Kind::String, Presence::Always, nullptr, true},
     Field{"max_upload_mb", Kind::U32, Presence::Omittable, nullptr, true}}};
// kind and name are Presence::Always, so create_channel() dereferences them without a test. Making
// either Omittable would need a test there.
const json::Schema kChannelCreate{
    "ChannelCreateReq",
    {Field{"kind", Kind::String, Presence::Always, nullptr, false},
     Field{"name", Kind::String, Presence::Always, nullptr, false},
     Field{"read_only", Kind::Bool, Presence::Omittable, nullptr, false},
     Field{"parent_id", Kind::String, Presence::Omittable, nullptr, false},
     Field{"color", Kind::String, Presence::Omittable, nullptr, false}}};
const json::Schema kInviteCreate{
    "InviteCreateReq",
    {Field{"expires_in_s", Kind::I64, Presence::Always, nullptr, true},
     Field{"never", Kind::Bool, Presence::Always, nullptr, false},
     Field{"max_uses", Kind::U32, Presence::Always, nullptr, true}}};
constexpr std::string_view kColors[] = {"red", "orange", "yellow", "green", "teal", "blue", "purple", "pink", "grey"};
const json::Schema kChannelPatch{
    "ChannelPatch",
    {Field{"name", Kind::String, Presence::Always, nullptr, true},
     Field{"position", Kind::I64, Presence::Always, nullptr, true},
     Field{"read_only", Kind::Bool, Presence::Omittable, nullptr, false},
     Field{"parent_id", Kind::String, Presence::Omittable, nullptr, true},
     Field{"color", Kind::String, Presence::Omittable, nullptr, true}}};

// Turns a body that fails its schema into a 400 with the schema's own message. Afterwards a
// handler may trust presence and kinds, but still has to check ranges and lengths.
Value checked(const json::Schema& schema, const Request& r) {
  auto b = json::check(schema, r.body);
  if (!b) throw error_response(400, "bad_request", b.error());
  return std::move(*b);
}

}  // namespace

std::string GuildHost::Impl::create_channel(World& w, GGuild& g, const Request& r) {
  // The checks all come before add_channel(), so a refused request changes and announces nothing.
  const Value b = checked(kChannelCreate, r);
  const std::string& kind = b.find("kind")->text;
  if (kind != "text" && kind != "voice" && kind != "category") {
    refuse(400, "bad_request", "kind: text, voice or category");
  }
  const std::string& name = b.find("name")->text;
  if (name.empty() || name.size() > 100) refuse(400, "bad_request", "name: 1-100 characters");
  const Value* read_only = b.find("read_only");
  const Value* parent = b.find("parent_id");
  // A category may send read_only as false, but not as true, and must not have parent_id at all.
  if (kind == "category" && (parent || (read_only && read_only->boolean))) {
    refuse(400, "bad_request", "a category has no category and no read-only switch");
  }
  std::optional<std::string> parent_id;
  if (parent) {
    // Looked up in this guild's channels, so a category of another guild is refused like an
    // unknown one.
    auto cat = find_by(g.channels, parent->text, [](const GChannel& x) { return x.id; });
    if (cat == g.channels.end() || cat->kind != "category") {
      refuse(400, "bad_request", "parent_id: not a category of the guild");
    }
    parent_id = parent->text;
  }
  std::optional<std::string> color;
  if (const Value* c = b.find("color")) {
    if (std::find(std::begin(kColors), std::end(kColors), c->text) == std::end(kColors)) {
      refuse(400, "bad_request", "color: not a colour name");
    }
    color = c->text;
  }
  return add_channel(w, g, name, kind, std::move(parent_id), std::move(color));
}

std::string GuildHost::Impl::create_invite(World& w, GGuild& g, const Request& r, const std::string& user) {
  const Value b = checked(kInviteCreate, r);
  const Value* expires = b.find("expires_in_s");
  const Value* uses = b.find("max_uses");
  const bool never = b.find("never")->boolean;
  // never may not come with a time; a null time without never also gives an invite that does not
  // expire.
  if (never && !expires->is(T::Null)) refuse(400, "bad_request", "never and expires_in_s are exclusive");
  json::Object inv;
  GInvite made;
  made.code = invite_code();
  // A reference into made, which is why made is copied into the list below and not moved: the link
  // still needs the text.
  const std::string& code = made.code;
  inv.str("code", code).str("guild_id", g.id).str("creator_id", user);
  if (expires->is(T::Null)) {
    inv.null("expires_at");
  } else {
    const auto s = expires->as_i64();
    if (!s || *s <= 0) refuse(400, "bad_request", "expires_in_s: a positive number");
    // Kept as an absolute time, so that invite_refusal() can compare it with the clock.
    made.expires_at = now_s() + *s;
    inv.num("expires_at", *made.expires_at);
  }
  if (uses->is(T::Null)) {
    inv.null("max_uses");
  } else {
    made.max_uses = *uses->as_u32();
    inv.unum("max_uses", *made.max_uses);
  }
  g.invites.push_back(made);
  return inv.unum("uses", 0).str("link", "https://" + w.authority + "/i/" + code).done();
}

// Gives nothing when no route matches, and rest() goes on with its own. Refusals are thrown, so an
// empty result does not mean a request failed.
std::optional<Response> GuildHost::Impl::text_rest(World& w, const Request& r, const std::vector<std::string_view>& seg,
                                                   const std::string& user) {
  using V = http::verb;
  // Finds the message and makes sure the user is in its guild. The reference is good until a
  // message is added or erased.
  auto message_of = [&](std::string_view id) -> GMessage& {
    auto m = find_by(w.messages, id, [](const GMessage& x) { return x.id; });
    if (m == w.messages.end()) refuse(404, "not_found");
    member_guild(w, m->guild_id, user);
    return *m;
  };
  auto owner_only = [&](const GGuild& g) {
    if (g.owner_id != user) refuse(403, "missing_permission");
  };
  // The object the unpin, message.delete and invite.delete events share.
  auto deleted = [](std::string_view id, std::string_view guild_id, const std::optional<std::string>& channel_id) {
    return json::Object().str("id", id).str("guild_id", guild_id).opt_str("channel_id", channel_id).done();
  };

  // GET channels/{id}/messages?limit=n[&before|after|around=id]: oldest first.
  if (seg.size() == 3 && seg[0] == "channels" && seg[2] == "messages" && r.method == V::get) {
    auto [g, c] = channel_of(w, seg[1], user);
    const auto q = query_params(r.query);
    // 50 when not given; 0 is raised to 1 and 500 lowered to 100 rather than refused.
    const std::uint32_t limit = std::clamp<std::uint32_t>(query_number(q, "limit").value_or(50), 1, 100);
    // Pointers into w.messages, oldest first. They hold because nothing in this route changes the
    // list.
    std::vector<const GMessage*> in;
    for (const auto& m : w.messages) {
      if (m.channel_id == c->id) in.push_back(&m);
    }
    int anchors = 0;
    // Without an anchor it is the newest ones: 120 messages and a limit of 50 give 70 up to 120.
    std::size_t from = in.size() > limit ? in.size() - limit : 0, to = in.size();
    for (const std::string_view key : {"before", "after", "around"}) {
      auto a = q.find(key);
      if (a == q.end()) continue;
      ++anchors;
      // Ids sort by time, so the anchor need not be a message of the channel.
      const auto at = static_cast<std::size_t>(
          std::lower_bound(in.begin(), in.end(), a->second, [](const GMessage* m, const std::string& id) {
            return m->id < id;
          }) - in.begin());
      const bool hit = at < in.size() && in[at]->id == a->second;
      if (key == "before") {
        // The end is exclusive, so the anchor itself is left out: an anchor at 30 with a limit of
        // 50 gives the first 30.
        to = at;
        from = to > limit ? to - limit : 0;
      } else if (key == "after") {
        // Skips the anchor if it is in the channel; if not, lower_bound already stands on the
        // first newer message.
        from = hit ? at + 1 : at;
        to = std::min(in.size(), from + limit);
      } else {
        // Half the limit before the anchor: with 50, an anchor at 60 gives 35 up to 85 and one at
        // 10 gives 0 up to 50. Near the newest end the page is simply shorter.
        from = at > limit / 2 ? at - limit / 2 : 0;
        to = std::min(in.size(), from + limit);
      }
    }
    // Each anchor overwrote the range of the one before, so a request with two is refused before
    // anything is answered.
    if (anchors > 1) refuse(400, "bad_request", "at most one of before, after and around");
    std::string out = "[";
    for (std::size_t i = from; i < to; ++i) {
      if (out.size() > 1) out += ',';
      out += encode::message(*in[i]);
    }
    return Response::json(200, out + "]");
  }

  // GET channels/{id}/pins: the channel's pinned messages, last pinned first.
  if (seg.size() == 3 && seg[0] == "channels" && seg[2] == "pins" && r.method == V::get) {
    auto [g, c] = channel_of(w, seg[1], user);
    std::vector<const GMessage*> pins;
    for (const auto& m : w.messages) {
      if (m.channel_id == c->id && m.pinned_at_ms) pins.push_back(&m);
    }
    // Stable, so messages pinned in the same millisecond keep their order in the list.
    std::stable_sort(pins.begin(), pins.end(),
                     [](const GMessage* a, const GMessage* b) { return *a->pinned_at_ms > *b->pinned_at_ms; });
    return Response::json(200, list_json(pins, [](const GMessage* m) { return encode::message(*m); }));
  }

  // PUT/DELETE messages/{id}/pin.
  if (seg.size() == 3 && seg[0] == "messages" && seg[2] == "pin" && (r.method == V::put || r.method == V::delete_)) {
    GMessage& m = message_of(seg[1]);
    if (r.method == V::put) {
      checked(kEmpty, r);
      // Leaves the message itself out, so it counts the others: with 49 pinned this one becomes
      // the fiftieth, with 50 it is refused.
      const auto pinned = std::count_if(w.messages.begin(), w.messages.end(), [&](const GMessage& x) {
        return x.channel_id == m.channel_id && x.pinned_at_ms && x.id != m.id;
      });
      if (!m.pinned_at_ms && pinned >= kPinsPerChannel) refuse(409, "pins_full");
      // Pinning again changes nothing: the first time and user stay, no event goes out and the
      // answer is still 200.
      if (!m.pinned_at_ms) {
        m.pinned_at_ms = now_ms();
        m.pinned_by = user;
        dispatch(w, "message.pin", encode::message(m));
      }
      return Response::json(200, encode::message(m));
    }
    // Taking off a pin that is not there also answers 204, without an event.
    if (m.pinned_at_ms) {
      m.pinned_at_ms.reset();
      m.pinned_by.reset();
      dispatch(w, "message.unpin", deleted(m.id, m.guild_id, m.channel_id));
    }
    return Response::empty(204);
  }

  // PATCH/DELETE messages/{id}: the author edits; the author or the owner deletes.
  if (seg.size() == 2 && seg[0] == "messages" && (r.method == V::patch || r.method == V::delete_)) {
    GMessage& m = message_of(seg[1]);
    const GGuild& g = guild(w, m.guild_id);
    if (r.method == V::patch) {
      const Value b = checked(kEditMessage, r);
      // Comes after the body check, so a malformed body gets its 400 even from someone who may not
      // edit.
      if (m.author_id != user) refuse(403, "missing_permission");
      const std::string& content = b.find("content")->text;
      if (content.empty()) refuse(400, "bad_request", "content: empty");
      if (content.size() > w.limits.message_chars) refuse(400, "message_too_long");
      m.content = content;
      // Worked out anew, so a mention edited away disappears and a new one is found.
      m.mentions = mentioned(g, content);
      m.edited_at_ms = now_ms();
      dispatch(w, "message.update", encode::message(m));
      return Response::json(200, encode::message(m));
    }
    if (m.author_id != user && g.owner_id != user) refuse(403, "missing_permission");
    // Copied first: the erase moves later messages into m's place, and m would then name another
    // message or none.
    const std::string id = m.id, guild_id = m.guild_id, channel_id = m.channel_id;
    std::erase_if(w.messages, [&](const GMessage& x) { return x.id == id; });
    for (auto& c : guild(w, guild_id).channels) {
      if (c.id != channel_id || c.last_message_id != id) continue;
      c.last_message_id.reset();
      // Runs from oldest to newest, so the last match is the newest message left. With none left
      // the field stays empty.
      for (const auto& x : w.messages) {
        if (x.channel_id == channel_id) c.last_message_id = x.id;
      }
    }
    dispatch(w, "message.delete", deleted(id, guild_id, channel_id));
    return Response::empty(204);
  }

  // GET guilds/{id}/messages/search?q=...: newest first, at most `limit` (25).
  if (seg.size() == 4 && seg[0] == "guilds" && seg[2] == "messages" && seg[3] == "search" && r.method == V::get) {
    const GGuild& g = member_guild(w, seg[1], user);
    const auto q = query_params(r.query);
    auto text = q.find("q");
    // Measured in bytes: 100 characters of UTF-8 take at most 400.
    if (text == q.end() || text->second.empty() || text->second.size() > 400) {
      refuse(400, "bad_request", "q: 1-100 characters");
    }
    auto param = [&](std::string_view key) -> const std::string* {
      auto it = q.find(key);
      return it == q.end() ? nullptr : &it->second;
    };
    const std::string* has = param("has");
    if (has && *has != "attachment" && *has != "image" && *has != "file" && *has != "link") {
      refuse(400, "bad_request", "has: attachment, image, file or link");
    }
    const std::uint32_t limit = std::clamp<std::uint32_t>(query_number(q, "limit").value_or(25), 1, 25);
    const std::string needle = lower(text->second);
    std::vector<const GMessage*> hits;
    bool more = false;
    // Backwards, as messages are stored oldest first and the newest are wanted.
    for (auto it = w.messages.rbegin(); it != w.messages.rend(); ++it) {
      const GMessage& m = *it;
      // The needle may stand anywhere in the content, inside a word too; both sides are lowered,
      // so case does not matter.
      if (m.guild_id != g.id || lower(m.content).find(needle) == std::string::npos) continue;
      if (const auto* v = param("channel_id"); v && m.channel_id != *v) continue;
      if (const auto* v = param("author_id"); v && m.author_id != *v) continue;
      // before and after leave out the message they name; ids compare as text in order of time.
      if (const auto* v = param("before"); v && !(m.id < *v)) continue;
      if (const auto* v = param("after"); v && !(m.id > *v)) continue;
      // Messages here carry no attachments; only links can be had.
      if (has && (*has != "link" || (m.content.find("https://") == std::string::npos &&
                                     m.content.find("http://") == std::string::npos))) {
        continue;
      }
      // Tested before adding: with a limit of 25, the 26th match is not returned but shows that
      // there are more.
      if (hits.size() == limit) {
        more = true;
        break;
      }
      hits.push_back(&m);
    }
    return Response::json(200, json::Object()
                                   .raw("messages", list_json(hits, [](const GMessage* m) { return encode::message(*m); }))
                                   .boolean("has_more", more)
                                   .done());
  }

  // PATCH/DELETE guilds/{id}: the owner's. A deleted guild leaves every member.
  if (seg.size() == 2 && seg[0] == "guilds" && (r.method == V::patch || r.method == V::delete_)) {
    GGuild& g = member_guild(w, seg[1], user);
    owner_only(g);
    if (r.method == V::patch) {
      const Value b = checked(kGuildUpdate, r);
      // Always present after the schema check; null leaves the name alone.
      const Value* name = b.find("name");
      if (name->is(T::String)) {
        if (name->text.empty() || name->text.size() > 100) refuse(400, "bad_request", "name: 1-100 characters");
        g.name = name->text;
      }
      // Absent leaves the limit, null goes back to the host's, and a number sets the guild's own.
      if (const Value* mb = b.find("max_upload_mb")) {
        g.max_upload_mb = mb->is(T::Null) ? std::nullopt : mb->as_u32();
      }
      dispatch(w, "guild.update", encode::guild_header(g));
      return Response::json(200, encode::guild_header(g));
    }
    const std::string id = g.id;
    std::vector<std::string> members;
    // The ids are copied because remove() erases from g.members, which would upset a loop over it.
    for (const auto& m : g.members) members.push_back(m.user_id);
    // Done while the guild is still listed, since remove() looks it up and would throw. Clients
    // learn of the deletion through these member.remove events; there is none for the guild
    // itself.
    for (const auto& m : members) remove(w, id, m);
    std::erase_if(w.guilds, [&](const GGuild& x) { return x.id == id; });
    std::erase_if(w.messages, [&](const GMessage& x) { return x.guild_id == id; });
    return Response::empty(204);
  }

  // PATCH channels/{id}: the owner's; absent and null members change nothing,
  // except parent_id and color, where null clears.
  if (seg.size() == 2 && seg[0] == "channels" && r.method == V::patch) {
    auto [g, c] = channel_of(w, seg[1], user);
    owner_only(*g);
    const Value b = checked(kChannelPatch, r);
    if (const Value* name = b.find("name"); name->is(T::String)) {
      if (name->text.empty() || name->text.size() > 100) refuse(400, "bad_request", "name: 1-100 characters");
      c->name = name->text;
    }
    if (const Value* pos = b.find("position"); !pos->is(T::Null)) {
      const auto p = pos->as_i64();
      if (!p || *p < 0 || *p > 10'000) refuse(400, "bad_request", "position: 0-10000");
      // The range check above makes the narrowing lossless.
      c->position = static_cast<std::int32_t>(*p);
    }
    if (const Value* parent = b.find("parent_id")) {
      if (parent->is(T::Null)) {
        c->parent_id.reset();
      } else {
        auto cat = find_by(g->channels, parent->text, [](const GChannel& x) { return x.id; });
        // A category cannot be put into itself.
        if (cat == g->channels.end() || cat->kind != "category" || cat->id == c->id) {
          refuse(400, "bad_request", "parent_id: not a category of the guild");
        }
        c->parent_id = parent->text;
      }
    }
    if (const Value* color = b.find("color")) {
      c->color = color->is(T::Null) ? std::nullopt : std::optional(color->text);
    }
    dispatch(w, "channel.update", encode::channel(*c));
    return Response::json(200, encode::channel(*c));
  }

  // DELETE invites/{code}: the owner's.
  if (seg.size() == 2 && seg[0] == "invites" && r.method == V::delete_) {
    auto [g, i] = find_invite(w, seg[1]);
    // A revoked invite counts as gone here, so revoking twice gives a 404.
    if (!g || i->revoked) refuse(404, "invite_not_found");
    member_guild(w, g->id, user);
    owner_only(*g);
    // Marked and not erased, so that whoever uses the code later hears invite_revoked instead of
    // invite_not_found.
    i->revoked = true;
    dispatch(w, "invite.delete", deleted(seg[1], g->id, std::nullopt));
    return Response::empty(204);
  }
  return std::nullopt;
}

}  // namespace instance

namespace instance {

namespace {

// The only types a host stores attachments under.
constexpr std::string_view kAttachmentTypes[] = {"image/png",  "image/jpeg", "image/gif", "image/webp",
                                                  "application/octet-stream", "video/webm", "video/mp4"};
// attachments is a list of SHA-256 names from earlier uploads, not the files; send_body() looks
// them up.
const json::Schema kSendMessage{
    "SendMessageReq",
    {Field{"content", Kind::String, Presence::Always, nullptr, false},
     Field{"attachments", Kind::Strings, Presence::Always, nullptr, false},
     Field{"nonce", Kind::String, Presence::Always, nullptr, true},
     Field{"reply_to", Kind::String, Presence::Omittable, nullptr, false},
     Field{"reply_mention", Kind::Bool, Presence::Omittable, nullptr, false}}};

}  // namespace

// POST attachments?guild_id=&name=: the head exactly as the client's upload
// writes it, a member of the guild, one of the seven types, within the
// guild's upload limit.
Response GuildHost::Impl::upload(World& w, const Request& r, const std::string& user) {
  if (accounts.options().strict_headers) {
    const std::string* length = r.header("Content-Length");
    const std::string* type = r.header("Content-Type");
    const std::string* auth = r.header("Authorization");
    // Host, Accept and Connection are compared with fixed values. The other three are filled in
    // from the request itself, so for them only presence and place count.
    const std::vector<Header> want = {{"Host", w.authority},
                                      {"Content-Type", type ? *type : ""},
                                      {"Content-Length", length ? *length : ""},
                                      {"Accept", "*/*"},
                                      {"Connection", "close"},
                                      {"Authorization", auth ? *auth : ""}};
    bool same = r.headers.size() == want.size();
    for (std::size_t i = 0; same && i < want.size(); ++i) {
      same = r.headers[i].name == want[i].name && r.headers[i].value == want[i].value;
    }
    if (!same) refuse(400, "bad_request", "the upload head is not the client's");
  }
  const auto q = query_params(r.query);
  // Keys cannot repeat, so a size of two with both names present leaves no room for a third
  // parameter.
  if (q.size() != 2 || !q.contains("guild_id") || !q.contains("name")) {
    refuse(400, "bad_request", "query: guild_id and name");
  }
  GGuild& g = member_guild(w, q.at("guild_id"), user);
  const std::string* type = r.header("Content-Type");
  // The whole header must equal a listed type; one with a parameter after a semicolon is refused.
  if (!type || std::find(std::begin(kAttachmentTypes), std::end(kAttachmentTypes), *type) == std::end(kAttachmentTypes)) {
    refuse(415, "unsupported_media", "Content-Type: not an attachment type");
  }
  // The guild's own limit goes before the host's. Held in 64 bits so that the multiplication does
  // not overflow; a limit of 8 allows exactly 8,388,608 bytes.
  const std::uint64_t limit_mb = g.max_upload_mb.value_or(w.limits.max_upload_mb);
  if (r.body.size() > limit_mb * 1024 * 1024) refuse(413, "payload_too_large");
  // A host that names the file otherwise also keeps it under that name.
  GAttachment a{w.answer_sha256.value_or(sha256_hex(r.body)), *type, q.at("name"), g.id, user, r.body};
  // Encoded before the move below, as the size comes from the bytes.
  std::string answer = encode::attachment(a);
  // Copied because the next call moves a while also using its hash as the key.
  const std::string sha = a.sha256;
  // The same bytes uploaded again replace the entry, which then carries the latest guild, name and
  // uploader.
  w.attachments.insert_or_assign(sha, std::move(a));
  return Response::json(200, answer);
}

// SendMessageReq exactly; every attachment an upload to this guild.
GMessage GuildHost::Impl::send_body(World& w, const GGuild& g, const Request& r) {
  // Builds the part of a message the client decides; post() adds id, author, time and mentions.
  const Value b = checked(kSendMessage, r);
  GMessage m;
  m.content = b.find("content")->text;
  for (const auto& item : b.find("attachments")->items) {
    auto a = w.attachments.find(item.text);
    // Tied to the guild it was uploaded to: a hash known from another guild is refused like an
    // unknown one.
    if (a == w.attachments.end() || a->second.guild_id != g.id) {
      refuse(400, "bad_request", "attachments: " + item.text + " is no upload of this guild");
    }
    // Stored as finished JSON, so replacing the upload later does not change messages already
    // sent.
    m.attachments.push_back(encode::attachment(a->second));
  }
  if (const Value* nonce = b.find("nonce"); !nonce->is(T::Null)) m.nonce = nonce->text;
  if (const Value* reply = b.find("reply_to")) m.reply_to = reply->text;
  if (const Value* mention = b.find("reply_mention")) m.reply_mention = mention->boolean;
  return m;
}

// Copies the bytes as well, which for a large upload is the greater part of the work.
std::optional<GAttachment> GuildHost::attachment(std::string_view host, std::string_view sha256) const {
  std::lock_guard lock(impl_->mu);
  const auto& all = impl_->world(host).attachments;
  auto it = all.find(sha256);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

// Distinct names, those put there by tests included; uploading the same bytes twice counts once.
std::size_t GuildHost::attachment_count(std::string_view host) const {
  std::lock_guard lock(impl_->mu);
  return impl_->world(host).attachments.size();
}

void GuildHost::answer_upload_sha256(std::string_view host, std::optional<std::string> sha256) {
  std::lock_guard lock(impl_->mu);
  // Also changes the name the upload is stored under, so a message can use the answered hash.
  // Nothing brings back the real one.
  impl_->world(host).answer_sha256 = std::move(sha256);
}

std::vector<GMessage> GuildHost::messages(std::string_view host, std::string_view channel_id) const {
  std::lock_guard lock(impl_->mu);
  std::vector<GMessage> out;
  // Oldest first, and only what post() has not trimmed away yet.
  for (const auto& m : impl_->world(host).messages) {
    if (m.channel_id == channel_id) out.push_back(m);
  }
  return out;
}

}  // namespace instance
