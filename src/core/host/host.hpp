#pragma once
// The one way core operations make REST requests to an instance: the origin
// and the path joined into the URL, the session's bearer token, the body, a
// purpose label and an answer size limit handed to the shared client; large
// transfers get a longer time allowance; only 200..299 is success and every
// failure becomes a CoreError.
#include "base/secret.hpp"
#include "core/error.hpp"
#include "json/record.hpp"
#include "net/api_error.hpp"
#include "net/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace core::host {

namespace asio = boost::asio;
using Verb = boost::beast::http::verb;
using Bytes = net::client::Bytes;
using RequestBody = net::client::RequestBody;
using net::client::JsonBody;
using net::client::NoBody;
using net::client::RawBody;

// The instance an operation talks to; borrowed for one call.
struct HostTarget {
  std::string origin;                       // "https://host" or "https://host:port"
  std::optional<base::SecretString> token;  // the session's bearer token, none for anonymous requests
  net::client::NetClient client;            // the core's shared client (a shared handle)
};

// The answer limit of ordinary JSON answers, and the size above which a
// transfer gets a time allowance.
inline constexpr std::uint64_t kJsonLimit = 65'536;
// Message lists, search and member lists.
inline constexpr std::uint64_t kListLimit = 2 * 1024 * 1024;

std::uint64_t body_length(const RequestBody& body) noexcept;

// None up to 65,536 bytes of the larger of body and limit; above, 30 s plus
// 1 s per whole 128 KiB, at most 1,200 s.
std::optional<std::chrono::seconds> allowance_for(std::uint64_t body_len, std::uint64_t limit);

// The base exchange. The path must begin with "/": joined to the origin as it
// is, anything else would move the request (and its token) to another host.
asio::awaitable<std::expected<Bytes, CoreError>> request(const HostTarget& target, Verb method, std::string_view path,
                                                         std::string_view purpose, RequestBody body,
                                                         std::optional<std::chrono::milliseconds> allowance,
                                                         std::uint64_t limit);

// `request` with the allowance of the size rule.
asio::awaitable<std::expected<Bytes, CoreError>> call(const HostTarget& target, Verb method, std::string_view path,
                                                      std::string_view purpose, RequestBody body, std::uint64_t limit);

// A GET as `call` makes it, whose 2xx body goes to the sink as it comes.
asio::awaitable<std::expected<void, CoreError>> download(const HostTarget& target, std::string_view path,
                                                         std::string_view purpose, std::uint64_t limit,
                                                         net::client::BodySink& sink);

// One JSON value of T and nothing but blanks after it; `internal`
// "decode: <reader's message>" otherwise.
template <class T>
std::expected<T, CoreError> decode_answer(std::span<const std::uint8_t> bytes) {
  auto r = json::from_json<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!r) return std::unexpected(CoreError::internal("decode: " + r.error().message()));
  return std::move(*r);
}

template <class T>
JsonBody json_body(const T& value) {
  std::string text;
  text.reserve(128);
  json::append_json(text, value);
  return JsonBody{Bytes(text.begin(), text.end())};
}

// GET through `call` with the 65,536-byte limit, the answer decoded as T.
template <class T>
asio::awaitable<std::expected<T, CoreError>> get_json(const HostTarget& target, std::string_view path,
                                                      std::string_view purpose) {
  auto bytes = co_await call(target, Verb::get, path, purpose, NoBody{}, kJsonLimit);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return decode_answer<T>(*bytes);
}

// GET through `request` with the caller's limit and no allowance, decoded as T.
template <class T>
asio::awaitable<std::expected<T, CoreError>> fetch_json(const HostTarget& target, std::string_view path,
                                                        std::string_view purpose, std::uint64_t limit) {
  auto bytes = co_await request(target, Verb::get, path, purpose, NoBody{}, std::nullopt, limit);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return decode_answer<T>(*bytes);
}

// A JSON body through `call` with the 65,536-byte limit; the answer decoded as Resp.
template <class Resp, class Req>
asio::awaitable<std::expected<Resp, CoreError>> exchange_json(const HostTarget& target, Verb method,
                                                              std::string_view path, std::string_view purpose,
                                                              const Req& body) {
  RequestBody b = json_body(body);
  auto bytes = co_await call(target, method, path, purpose, std::move(b), kJsonLimit);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return decode_answer<Resp>(*bytes);
}

// Answers nothing for any 2xx; the answer body is dropped unread.
asio::awaitable<std::expected<void, CoreError>> send_json(const HostTarget& target, Verb method, std::string_view path,
                                                          std::string_view purpose);
template <class Req>
asio::awaitable<std::expected<void, CoreError>> send_json(const HostTarget& target, Verb method, std::string_view path,
                                                          std::string_view purpose, const Req& body) {
  RequestBody b = json_body(body);
  auto bytes = co_await call(target, method, path, purpose, std::move(b), kJsonLimit);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return std::expected<void, CoreError>{};
}

// A refusal that post_json hands back as the host said it: an ApiError with a
// known code; everything else is a CoreError.
using PostError = std::variant<CoreError, net::ApiError>;

// The raw exchange behind post_json: no allowance, the 65,536-byte limit; a
// non-2xx answer whose body is an ApiError with a known code comes back as it.
asio::awaitable<std::expected<Bytes, PostError>> post_bytes(const HostTarget& target, Verb method,
                                                            std::string_view path, std::string_view purpose,
                                                            JsonBody body);

template <class Resp, class Req>
asio::awaitable<std::expected<Resp, PostError>> post_json(const HostTarget& target, Verb method,
                                                          std::string_view path, std::string_view purpose,
                                                          const Req& body) {
  auto b = json_body(body);
  auto bytes = co_await post_bytes(target, method, path, purpose, std::move(b));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto decoded = decode_answer<Resp>(*bytes);
  if (!decoded) co_return std::unexpected(PostError(std::move(decoded.error())));
  co_return std::move(*decoded);
}

}  // namespace core::host
