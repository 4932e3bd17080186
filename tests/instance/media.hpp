#pragma once
// The guild hosts' media server under /lk, as far as the client's relay
// reaches it: the token check GET /lk/rtc/validate (and /lk/rtc/v1/validate)
// and the signalling websockets /lk/rtc and /lk/rtc/v1, which check the
// token at the handshake and echo every text message. Tokens are the
// `lk_token`s the host's voice.joined frames hand out, per host name.
// Refusals and stalls of the handshake are Traffic faults on those paths.
//
// Linked to a media room (tests/media_room) instead, /lk forwards there:
// validate and the websocket go through as they came, tokens are the room's
// own (HS256 with its grant claims, signed with its secret), and the voice
// states the host keeps become the room participant's rights through the
// room's control channel.
#include <boost/asio/ip/tcp.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "instance/server.hpp"

namespace instance {

// Where the media room listens and what it signs with. Only a loopback
// address: the tokens and the secret never leave the machine.
struct MediaRoomLink {
  asio::ip::tcp::endpoint at;
  std::string secret;
  std::string key = "brindle-test";  // the tokens' issuer
};
// "127.0.0.1:PORT" (or "localhost:PORT"); the error says what is wrong.
std::expected<asio::ip::tcp::endpoint, std::string> parse_room_address(std::string_view text);

// The room's token: HS256 over the grant claims, valid from 5 s ago for `ttl_s`.
std::string mint_room_token(const MediaRoomLink& room, std::string_view identity, std::string_view room_name,
                            std::int64_t now_s, std::int64_t ttl_s = 600);

class MediaServer {
 public:
  MediaServer();
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  void install(Router& router);

  // From now on /lk forwards to this room (none: the echoing stand-in again).
  void link_room(std::optional<MediaRoomLink> room);
  bool linked() const;

  // A new token of the host, valid from now on: for `identity` in the room
  // named `room_name` when a room is linked.
  std::string issue(std::string_view host, std::string_view identity = {}, std::string_view room_name = {});
  bool valid(std::string_view host, std::string_view token) const;

  // A host's voice state for `identity`: in a channel or not, and what the
  // room lets it do. A linked room hears of each change of rights, in order.
  void voice_state(std::string_view identity, bool in_channel, bool can_publish, bool can_subscribe);

  // To every open media websocket of the host: one text message of `size` bytes.
  std::size_t send_all(std::string_view host, std::size_t size);
  std::size_t close_all(std::string_view host, std::uint16_t code);
  // They stop writing (echoes included) and read on.
  std::size_t stall_all(std::string_view host);
  std::size_t open_count(std::string_view host) const;
  // The text messages the clients sent, in order.
  std::vector<std::string> received(std::string_view host) const;

 private:
  struct Host {
    std::set<std::string, std::less<>> tokens;
    std::vector<std::weak_ptr<WsSession>> open;
    std::vector<std::string> received;
  };
  struct Rights {
    bool publish = true, subscribe = true;
    bool operator==(const Rights&) const = default;
  };
  struct RightsChange {
    std::string identity;
    Rights rights;
  };
  void push_rights(std::string identity, Rights r);
  void rights_worker();
  std::optional<Upstream> forward_to(const Request& r) const;
  Response validate(const Request& r) const;
  std::optional<Response> precheck(const Request& r) const;
  asio::awaitable<void> signalling(std::shared_ptr<WsSession> ws, Request r);
  template <class F>
  std::size_t each_open(std::string_view host, F f);

  mutable std::mutex mu_;
  std::map<std::string, Host, std::less<>> hosts_;
  std::optional<MediaRoomLink> room_;
  // Per identity in a channel: the rights the room holds (or was last told).
  std::map<std::string, Rights, std::less<>> rights_;

  // The room's control calls are blocking loopback requests: a thread of
  // their own, so the instance's thread never waits on the room.
  std::condition_variable rights_cv_;
  std::deque<RightsChange> rights_queue_;
  bool stopping_ = false;
  std::thread rights_thread_;
};

}  // namespace instance
