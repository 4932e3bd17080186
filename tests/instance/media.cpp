/*
 * Plays the media server under /lk in one of two ways. With no room linked it hands out random
 * tokens per host name, checks them on validate and at the websocket handshake, and echoes and
 * records what clients send. With a room linked it mints signed room tokens, gives the router a
 * forwarding target, and turns voice states into rights changes. Those changes pass through a
 * queue to one worker thread, which posts them to the room. One mutex guards the hosts, the link,
 * the rights and the queue, and it is released around network calls and session callbacks.
 */
#include "instance/media.hpp"

#include <sodium.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "instance/guild.hpp"
#include "instance/json.hpp"

namespace instance {

namespace {

// The key into the host table: the Host header without its port, so "guild.test:8443" gives
// "guild.test". Without the header it is empty.
std::string host_name(const Request& r) {
  const std::string* h = r.header("Host");
  if (!h) return {};
  const auto colon = h->rfind(':');
  return colon == std::string::npos ? *h : h->substr(0, colon);
}

// The token of ?access_token=..., empty when the query has none or does not read.
std::string access_token(const Request& r) {
  // A query that fails to parse counts as one without a token. Issued tokens are never empty, so
  // the empty result is refused like a wrong token.
  try {
    const auto params = query_params(r.query);
    const auto it = params.find("access_token");
    return it == params.end() ? std::string() : it->second;
  } catch (...) {
    return {};
  }
}

constexpr std::string_view kBase = "/lk";

Response unauthorized() { return error_response(401, "unauthorized", "invalid access token"); }

// Unpadded URL-safe base64, the form the parts of a JWT take. The encoded length includes a
// terminating zero: 32 bytes need a buffer of 44 and leave 43 characters.
std::string b64url(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two digits per byte, high half first, so the result is twice as long as the count asked for: 8
  // bytes give 16 digits.
  for (const unsigned char b : raw) out.append({kHex[b >> 4], kHex[b & 15]});
  return out;
}

// How long a rights change waits for its participant to reach the room.
constexpr auto kRightsPatience = std::chrono::seconds(10);

// One control call to the room: its status, 0 when the room could not be reached.
unsigned post_control(const asio::ip::tcp::endpoint& at, std::string_view what, const std::string& body) {
  namespace beast = boost::beast;
  // A failed connect, write or read throws and ends as 0, which the worker does not retry, unlike
  // a 404. The calls are synchronous, so the local io_context never has to run.
  try {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect(at);
    const std::string head = "POST /control/" + std::string(what) + " HTTP/1.1\r\nHost: " + at.address().to_string() +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
    asio::write(s, asio::buffer(head));
    beast::flat_buffer buf;
    beast::http::response<beast::http::string_body> res;
    beast::http::read(s, buf, res);
    return res.result_int();
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

std::expected<asio::ip::tcp::endpoint, std::string> parse_room_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("the media room's address has no port");
  const std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check refuses trailing text such as "80x"; the error code covers an empty port, a sign
  // and a number too big for unsigned. 65536 fits unsigned, so the range needs its own test.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
    return std::unexpected("the media room's port is not a port");
  // Neither name is looked up: both accepted spellings yield the IPv4 loopback address below.
  if (host != "127.0.0.1" && host != "localhost") return std::unexpected("the media room must be on 127.0.0.1");
  return asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
}

// Builds header.claims, signs exactly those encoded bytes, and appends the signature. With now_s
// 1000 and ttl_s 600 the token holds from 995 to 1600.
std::string mint_room_token(const MediaRoomLink& room, std::string_view identity, std::string_view room_name,
                            std::int64_t now_s, std::int64_t ttl_s) {
  const std::string header = json::Object().str("alg", "HS256").str("typ", "JWT").done();
  const std::string grants = json::Object()
                                 .str("room", room_name)
                                 .boolean("roomJoin", true)
                                 .boolean("canPublish", true)
                                 .boolean("canSubscribe", true)
                                 .boolean("canPublishData", true)
                                 .done();
  const std::string claims = json::Object()
                                 .str("iss", room.key)
                                 .str("sub", identity)
                                 .str("jti", random_hex(8))
                                 .str("name", identity)
                                 .num("nbf", now_s - 5)
                                 .num("exp", now_s + ttl_s)
                                 .raw("video", grants)
                                 .done();
  const std::string body = b64url(header) + "." + b64url(claims);
  // The multi-part interface takes a key of any length, while libsodium's one-shot call expects
  // exactly 32 bytes.
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(room.secret.data()), room.secret.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  std::string mac(crypto_auth_hmacsha256_BYTES, '\0');
  crypto_auth_hmacsha256_final(&st, reinterpret_cast<unsigned char*>(mac.data()));
  // The state is derived from the secret, so it is wiped before the stack is reused.
  sodium_memzero(&st, sizeof st);
  return body + "." + b64url(mac);
}

// The worker starts during construction and uses the mutex, condition variable, queue and stop
// flag at once. The thread member must therefore stay declared last in the class, after all of
// them.
MediaServer::MediaServer() : rights_thread_([this] { rights_worker(); }) {}

MediaServer::~MediaServer() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex, so the worker cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
  }
  rights_cv_.notify_all();
  // The join must come before the members are destroyed. It may wait for a control call in
  // progress; changes still queued are dropped.
  rights_thread_.join();
}

void MediaServer::link_room(std::optional<MediaRoomLink> room) {
  std::lock_guard lock(mu_);
  room_ = std::move(room);
  // The remembered rights describe the previous room, so each identity starts again from the
  // defaults.
  rights_.clear();
}

bool MediaServer::linked() const {
  std::lock_guard lock(mu_);
  return room_.has_value();
}

std::optional<Upstream> MediaServer::forward_to(const Request& r) const {
  std::lock_guard lock(mu_);
  if (!room_) return std::nullopt;
  // The room serves what sits under /lk at its root.
  std::string target = r.path.substr(kBase.size());
  if (!r.query.empty()) target += "?" + r.query;
  return Upstream{room_->at, std::move(target)};
}

// Queues a change only when the rights differ from those last recorded. Joining with both rights
// queues nothing; losing publish then queues (false, true), and regaining it queues (true, true).
// Without a linked room nothing is recorded.
void MediaServer::voice_state(std::string_view identity, bool in_channel, bool can_publish, bool can_subscribe) {
  std::unique_lock lock(mu_);
  if (!room_) return;
  const auto it = rights_.find(identity);
  if (!in_channel) {
    // Forgetting the identity makes its next join compare against the full grants of a fresh token
    // again.
    if (it != rights_.end()) rights_.erase(it);
    return;
  }
  const Rights now{can_publish, can_subscribe};
  // A join's token grants everything: only a difference from that is news.
  const Rights before = it == rights_.end() ? Rights{} : it->second;
  rights_[std::string(identity)] = now;
  if (now == before) return;
  rights_queue_.push_back({std::string(identity), now});
  // Unlocked first, so the woken worker does not run straight into a held mutex.
  lock.unlock();
  rights_cv_.notify_one();
}

// Handles one change at a time, in queue order, so a change waiting for its participant also holds
// back those behind it. The mutex is held except while sleeping and during the control call.
void MediaServer::rights_worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    rights_cv_.wait(lock, [this] { return stopping_ || !rights_queue_.empty(); });
    if (stopping_) return;
    RightsChange change = std::move(rights_queue_.front());
    rights_queue_.pop_front();
    // The patience counts from when the change is taken up, not from when it was queued.
    const auto deadline = std::chrono::steady_clock::now() + kRightsPatience;
    const std::string body = json::Object()
                                 .str("identity", change.identity)
                                 .boolean("canPublish", change.rights.publish)
                                 .boolean("canSubscribe", change.rights.subscribe)
                                 .done();
    for (;;) {
      // Tested again on every attempt, because the room can be unlinked or replaced while the lock
      // is released.
      if (!room_ || stopping_) break;
      const auto at = room_->at;
      // A newer change of the same participant makes this one moot.
      if (std::any_of(rights_queue_.begin(), rights_queue_.end(),
                      [&](const RightsChange& c) { return c.identity == change.identity; }))
        break;
      // The call blocks; holding the mutex here would stall token checks and voice states until
      // the room answers.
      lock.unlock();
      const unsigned status = post_control(at, "rights", body);
      lock.lock();
      // 404: the participant has not reached the room yet.
      if (status != 404 || std::chrono::steady_clock::now() > deadline) break;
      // Only stopping cuts this pause short. A newer change queued meanwhile is noticed on the
      // next pass.
      rights_cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; });
    }
  }
}

void MediaServer::install(Router& router) {
  router.forward(std::string(kBase) + "/", [this](const Request& r) { return forward_to(r); });
  for (const char* path : {"/lk/rtc/validate", "/lk/rtc/v1/validate"}) {
    router.http(path, [this](const Request& r) { return validate(r); });
  }
  for (const char* path : {"/lk/rtc", "/lk/rtc/v1"}) {
    router.websocket(
        path, [this](std::shared_ptr<WsSession> ws, Request r) { return signalling(std::move(ws), std::move(r)); },
        [this](const Request& r) { return precheck(r); });
  }
}

// The token is recorded under the host in both modes, and nothing removes it again: using it does
// not spend it, and valid() looks only at membership, not at a room token's expiry.
std::string MediaServer::issue(std::string_view host, std::string_view identity, std::string_view room_name) {
  std::lock_guard lock(mu_);
  const std::string token =
      room_ ? mint_room_token(*room_, identity, room_name,
                              std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count())
            : "lk_" + random_hex(16);
  hosts_[std::string(host)].tokens.insert(token);
  return token;
}

bool MediaServer::valid(std::string_view host, std::string_view token) const {
  std::lock_guard lock(mu_);
  const auto it = hosts_.find(host);
  return it != hosts_.end() && it->second.tokens.contains(token);
}

// The checks run in a fixed order: an unknown path gives 404, then a method other than GET gives
// 405, then a bad token gives 401.
Response MediaServer::validate(const Request& r) const {
  if (r.path != "/lk/rtc/validate" && r.path != "/lk/rtc/v1/validate") return error_response(404, "not_found");
  if (r.method != http::verb::get) return error_response(405, "bad_request", "GET only");
  if (!valid(host_name(r), access_token(r))) return unauthorized();
  return Response{200, "text/plain", "success"};
}

// An empty result lets the handshake go on; a response refuses it.
std::optional<Response> MediaServer::precheck(const Request& r) const {
  if (!valid(host_name(r), access_token(r))) return unauthorized();
  return std::nullopt;
}

// Registers the session, echoes until a read yields nothing, then removes it. Each lock inside the
// loop ends before the next co_await, since a suspended coroutine holding the mutex would block
// every other user of it.
asio::awaitable<void> MediaServer::signalling(std::shared_ptr<WsSession> ws, Request r) {
  const std::string host = host_name(r);
  {
    std::lock_guard lock(mu_);
    auto& open = hosts_[host].open;
    // The list holds weak pointers, so it does not keep sessions alive; entries of sessions
    // already gone are swept here.
    std::erase_if(open, [](const std::weak_ptr<WsSession>& w) { return w.expired(); });
    open.push_back(ws);
  }
  for (;;) {
    auto msg = co_await ws->read();
    if (!msg) break;
    {
      std::lock_guard lock(mu_);
      // Recorded as a copy before the echo moves the message away. The record outlives the
      // session.
      hosts_[host].received.push_back(*msg);
    }
    ws->send(std::move(*msg));
  }
  std::lock_guard lock(mu_);
  std::erase_if(hosts_[host].open, [&](const std::weak_ptr<WsSession>& w) {
    auto s = w.lock();
    // Drops this session's own entry along with expired ones, so it stops counting as open even
    // while other owners still hold it.
    return !s || s == ws;
  });
}

// Collects strong references under the lock and calls f after releasing it, so f may reach code
// that takes the mutex, and no session can vanish midway. Returns how many sessions f was called
// on; an unknown host gives 0 and gains no entry.
template <class F>
std::size_t MediaServer::each_open(std::string_view host, F f) {
  std::vector<std::shared_ptr<WsSession>> open;
  {
    std::lock_guard lock(mu_);
    const auto it = hosts_.find(host);
    if (it == hosts_.end()) return 0;
    for (const auto& w : it->second.open) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
  }
  for (const auto& s : open) f(*s);
  return open.size();
}

std::size_t MediaServer::send_all(std::string_view host, std::size_t size) {
  return each_open(host, [size](WsSession& s) { s.send(std::string(size, 'm')); });
}

std::size_t MediaServer::close_all(std::string_view host, std::uint16_t code) {
  return each_open(host, [code](WsSession& s) { s.close(code, "closed by the test"); });
}

std::size_t MediaServer::stall_all(std::string_view host) {
  return each_open(host, [](WsSession& s) { s.stall(); });
}

std::size_t MediaServer::open_count(std::string_view host) const {
  // each_open is not const, but it only reads the host table and the callback here does nothing,
  // so the cast changes no state.
  return const_cast<MediaServer*>(this)->each_open(host, [](WsSession&) {});
}

std::vector<std::string> MediaServer::received(std::string_view host) const {
  std::lock_guard lock(mu_);
  const auto it = hosts_.find(host);
  // Returns a copy made under the lock, which stays steady while further messages arrive.
  return it == hosts_.end() ? std::vector<std::string>{} : it->second.received;
}

}  // namespace instance
