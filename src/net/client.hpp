#pragma once
// The shared network client: one pooled HTTP/1.1 client over TLS, the
// resolver and the TLS configuration, built once and shared read-only.
#include "base/secret.hpp"
#include "net/errors.hpp"
#include "proto/url.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace net {
struct NetConfig;
namespace resolver {
class Resolver;
}
}  // namespace net

namespace net::client {

using Bytes = std::vector<std::uint8_t>;

struct NoBody {};
struct JsonBody {
  Bytes bytes;  // already serialised
};
struct RawBody {
  Bytes bytes;
  std::string content_type;
};
using RequestBody = std::variant<NoBody, JsonBody, RawBody>;

// Takes the body of a 2xx answer as it comes, in place of the answer's
// `body`: the exchange reads into `room()` and reports each fill, in order.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Where the next bytes go; never empty.
  virtual std::span<std::uint8_t> room() = 0;
  // The first n bytes of the last room were filled.
  virtual boost::asio::awaitable<void> filled(std::size_t n) = 0;
};

struct OutboundRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string url;
  std::string purpose;
  // Wiped when the request is done with it, down to the header that carries it.
  std::optional<base::SecretString> bearer;
  RequestBody body;
  // The caller's allowance; when set it is also the total limit.
  std::optional<std::chrono::milliseconds> timeout;
  std::uint64_t limit = 0;
  // Borrowed for the call; none keeps the body in the answer.
  BodySink* sink = nullptr;
};

struct OutboundResponse {
  std::uint16_t status = 0;
  std::optional<std::string> content_type;
  Bytes body;
};

// Time limits of the shared client; tests shorten them.
struct ClientLimits {
  std::chrono::milliseconds connect{5'000};
  std::chrono::milliseconds total{10'000};   // a request without an allowance
  std::chrono::milliseconds send_extra{20'000};  // with an allowance: + time_for_body for the sending
  std::chrono::milliseconds piece{20'000};   // with an allowance: between two pieces of the body
  std::chrono::milliseconds idle{90'000};    // a pooled connection left unused
  std::size_t idle_per_host = 32;
};

namespace detail {
struct ClientState;
}

class NetClient {
 public:
  // The resolver's count of system lookups.
  std::uint64_t system_dns_lookups() const;
  // Idle connections in the pool, over all hosts.
  std::size_t idle_connections() const;

  const resolver::Resolver& resolver() const;
  const detail::ClientState& state() const { return *state_; }
  std::shared_ptr<const detail::ClientState> state_ptr() const { return state_; }

 private:
  friend std::expected<NetClient, NetError> build_client(const NetConfig& config, const ClientLimits& limits);
  explicit NetClient(std::shared_ptr<detail::ClientState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ClientState> state_;
};

std::expected<NetClient, NetError> build_client(const NetConfig& config, const ClientLimits& limits);
inline std::expected<NetClient, NetError> build_client(const NetConfig& config) {
  return build_client(config, ClientLimits{});
}

// A valid header value: every byte a tab or 0x20-0xFF except 0x7F.
bool valid_header_value(std::string_view v);

// Parses and checks an outbound URL against the expected scheme.
std::expected<proto::url::Url, NetError> check_url(const NetClient& client, std::string_view url,
                                                    std::string_view scheme);

boost::asio::awaitable<std::expected<OutboundResponse, NetError>> send(const NetClient& client, OutboundRequest req);

// The health probe: a GET without a token or body, answer at most 64 KiB.
boost::asio::awaitable<std::expected<OutboundResponse, NetError>> get(const NetClient& client, std::string_view url,
                                                                      std::string_view purpose);

// 10 s + 1 s per 65,536 bytes (millisecond grain), at most 1200 s.
std::chrono::milliseconds time_for_body(std::uint64_t n);
// 30 s + 1 s per 131,072 bytes, at most 1200 s.
std::chrono::seconds time_for_download(std::uint64_t n);

}  // namespace net::client
