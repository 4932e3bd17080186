#pragma once
// Our own network client, pinned to a test instance and sent to its port,
// for the instance's tests: plain requests, and coroutines run to the end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/verb.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "instance/instance.hpp"
#include "instance/json.hpp"
#include "net/client.hpp"
#include "net/config.hpp"
#include "net/pins.hpp"

namespace instance {

using boost::beast::http::verb;

// A body the test takes for JSON: anything else ends the test with the text.
inline json::Value parse_json(const std::string& text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("not JSON: " + text);
  return std::move(*v);
}

struct Answer {
  unsigned status = 0;
  std::string body;
  std::optional<std::string> content_type;
  json::Value json() const {
    auto v = json::parse(body);
    if (!v) throw std::runtime_error("not JSON: " + body);
    return std::move(*v);
  }
  std::string error() const {
    auto v = json::parse(body);
    if (!v || !v->find("error")) return "<no ApiError: " + body + ">";
    return v->find("error")->text;
  }
};

// Our network client, pinned to the instance and sent to its port.
class Client {
 public:
  // `names`: more host names of the instance (its guild hosts), pinned and sent there too.
  explicit Client(TestInstance& t, net::client::ClientLimits limits = {}, const std::vector<std::string>& names = {})
      : t_(t) {
    auto pins = net::PinTable::create();
    auto cfg = net::NetConfig::make(true).with_pins(pins).with_client_header("brindle-test/1");
    cfg.test_map.emplace();
    auto route = [&](const std::string& name) {
      pins.insert(name, t.pin());
      (*cfg.test_map)[name] = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), t.port());
    };
    route(t.name());
    for (const auto& n : names) route(n);
    auto built = net::client::build_client(cfg, limits);
    if (!built) throw std::runtime_error(net::to_string(built.error()));
    client_.emplace(std::move(*built));
  }

  std::expected<Answer, net::NetError> try_send(verb method, std::string_view path, std::optional<std::string> body,
                                                std::optional<std::string> bearer = std::nullopt,
                                                std::optional<std::string> raw_type = std::nullopt) {
    net::client::OutboundRequest req;
    req.method = method;
    req.url = (origin_.empty() ? t_.origin() : origin_) + std::string(path);
    req.purpose = "test";
    if (bearer) req.bearer.emplace(*bearer);
    req.limit = 65536;
    if (body && raw_type) {
      req.body = net::client::RawBody{{body->begin(), body->end()}, *raw_type};
    } else if (body) {
      req.body = net::client::JsonBody{{body->begin(), body->end()}};
    }
    auto res = boost::asio::co_spawn(rt_.executor(), net::client::send(*client_, std::move(req)),
                                     boost::asio::use_future)
                   .get();
    if (!res) return std::unexpected(res.error());
    return Answer{res->status, std::string(res->body.begin(), res->body.end()), res->content_type};
  }

  Answer send(verb method, std::string_view path, std::optional<std::string> body,
              std::optional<std::string> bearer = std::nullopt, std::optional<std::string> raw_type = std::nullopt) {
    auto a = try_send(method, path, std::move(body), std::move(bearer), std::move(raw_type));
    if (!a) throw std::runtime_error("request failed: " + net::to_string(a.error()));
    return std::move(*a);
  }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return std::move(*boost::asio::co_spawn(rt_.executor(), wrap(std::move(aw)), boost::asio::use_future).get());
  }
  const net::client::NetClient& net() const { return *client_; }
  // Later requests go to this origin (one of the instance's names); empty: the instance's own.
  void set_origin(std::string origin) { origin_ = std::move(origin); }
  std::string stream_url() const { return "wss://" + t_.name() + ":" + std::to_string(t_.port()) + "/acct/v1/stream"; }

 private:
  // A future needs a default-constructible value.
  template <class T>
  static boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> aw) {
    std::optional<T> out;
    out.emplace(co_await std::move(aw));
    co_return out;
  }

  TestInstance& t_;
  std::string origin_;
  base::Runtime rt_{2};
  std::optional<net::client::NetClient> client_;
};

}  // namespace instance
