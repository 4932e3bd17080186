#include "instance/media.hpp"

#include <sodium.h>

#include <algorithm>

#include "instance/guild.hpp"

namespace instance {

namespace {

std::string host_name(const Request& r) {
  const std::string* h = r.header("Host");
  if (!h) return {};
  const auto colon = h->rfind(':');
  return colon == std::string::npos ? *h : h->substr(0, colon);
}

// The token of ?access_token=..., empty when the query has none or does not read.
std::string access_token(const Request& r) {
  try {
    const auto params = query_params(r.query);
    const auto it = params.find("access_token");
    return it == params.end() ? std::string() : it->second;
  } catch (...) {
    return {};
  }
}

Response unauthorized() { return error_response(401, "unauthorized", "invalid access token"); }

}  // namespace

void MediaServer::install(Router& router) {
  for (const char* path : {"/lk/rtc/validate", "/lk/rtc/v1/validate"}) {
    router.http(path, [this](const Request& r) { return validate(r); });
  }
  for (const char* path : {"/lk/rtc", "/lk/rtc/v1"}) {
    router.websocket(
        path, [this](std::shared_ptr<WsSession> ws, Request r) { return signalling(std::move(ws), std::move(r)); },
        [this](const Request& r) { return precheck(r); });
  }
}

std::string MediaServer::issue(std::string_view host) {
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  std::string token = "lk_";
  static constexpr char kHex[] = "0123456789abcdef";
  for (const unsigned char b : raw) token.append({kHex[b >> 4], kHex[b & 15]});
  std::lock_guard lock(mu_);
  hosts_[std::string(host)].tokens.insert(token);
  return token;
}

bool MediaServer::valid(std::string_view host, std::string_view token) const {
  std::lock_guard lock(mu_);
  const auto it = hosts_.find(host);
  return it != hosts_.end() && it->second.tokens.contains(token);
}

Response MediaServer::validate(const Request& r) const {
  if (r.path != "/lk/rtc/validate" && r.path != "/lk/rtc/v1/validate") return error_response(404, "not_found");
  if (r.method != http::verb::get) return error_response(405, "bad_request", "GET only");
  if (!valid(host_name(r), access_token(r))) return unauthorized();
  return Response{200, "text/plain", "success"};
}

std::optional<Response> MediaServer::precheck(const Request& r) const {
  if (!valid(host_name(r), access_token(r))) return unauthorized();
  return std::nullopt;
}

asio::awaitable<void> MediaServer::signalling(std::shared_ptr<WsSession> ws, Request r) {
  const std::string host = host_name(r);
  {
    std::lock_guard lock(mu_);
    auto& open = hosts_[host].open;
    std::erase_if(open, [](const std::weak_ptr<WsSession>& w) { return w.expired(); });
    open.push_back(ws);
  }
  for (;;) {
    auto msg = co_await ws->read();
    if (!msg) break;
    {
      std::lock_guard lock(mu_);
      hosts_[host].received.push_back(*msg);
    }
    ws->send(std::move(*msg));
  }
  std::lock_guard lock(mu_);
  std::erase_if(hosts_[host].open, [&](const std::weak_ptr<WsSession>& w) {
    auto s = w.lock();
    return !s || s == ws;
  });
}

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
  return const_cast<MediaServer*>(this)->each_open(host, [](WsSession&) {});
}

std::vector<std::string> MediaServer::received(std::string_view host) const {
  std::lock_guard lock(mu_);
  const auto it = hosts_.find(host);
  return it == hosts_.end() ? std::vector<std::string>{} : it->second.received;
}

}  // namespace instance
