#pragma once
// The guild hosts' media server under /lk, as far as the client's relay
// reaches it: the token check GET /lk/rtc/validate (and /lk/rtc/v1/validate)
// and the signalling websockets /lk/rtc and /lk/rtc/v1, which check the
// token at the handshake and echo every text message. Tokens are the
// `lk_token`s the host's voice.joined frames hand out, per host name.
// Refusals and stalls of the handshake are Traffic faults on those paths.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "instance/server.hpp"

namespace instance {

class MediaServer {
 public:
  void install(Router& router);

  // A new token of the host, valid from now on.
  std::string issue(std::string_view host);
  bool valid(std::string_view host, std::string_view token) const;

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
  Response validate(const Request& r) const;
  std::optional<Response> precheck(const Request& r) const;
  asio::awaitable<void> signalling(std::shared_ptr<WsSession> ws, Request r);
  template <class F>
  std::size_t each_open(std::string_view host, F f);

  mutable std::mutex mu_;
  std::map<std::string, Host, std::less<>> hosts_;
};

}  // namespace instance
