/*
 * Turns a target, a path and a body into one outbound request, sends it and sorts the outcome into
 * bytes or an error. `outbound` builds the request for `request`, `download` and `post_bytes`, so
 * its path check covers each of them; `call` adds the size-based allowance in front of `request`,
 * and `send_json` drops the answer of `call`. An exchange can fail at three points, in this order:
 * a refused path before anything is sent, an error from the client, a status outside 200..299. The
 * coroutines take the target by reference and the texts as views, so the caller must keep these
 * alive until the await is over.
 */
#include "core/host/host.hpp"

#include "net/errors.hpp"

#include <string>
#include <utility>

namespace core::host {

// A NoBody counts as 0, which leaves the choice of allowance to the answer limit alone.
std::uint64_t body_length(const RequestBody& body) noexcept {
  if (const auto* j = std::get_if<JsonBody>(&body)) return j->bytes.size();
  if (const auto* r = std::get_if<RawBody>(&body)) return r->bytes.size();
  return 0;
}

std::optional<std::chrono::seconds> allowance_for(std::uint64_t body_len, std::uint64_t limit) {
  // Either direction can be the long one, so the larger counts. The limit stands in for the
  // answer's size, which is not known yet: a 1,048,576-byte body under a 65,536 limit is 8 blocks
  // of 128 KiB, so 30 + 8 = 38 s.
  const auto size = std::max(body_len, limit);
  if (size <= kJsonLimit) return std::nullopt;
  return net::client::time_for_download(size);
}

namespace {

std::expected<net::client::OutboundRequest, CoreError> outbound(const HostTarget& target, Verb method,
                                                                std::string_view path, std::string_view purpose,
                                                                RequestBody body,
                                                                std::optional<std::chrono::milliseconds> allowance,
                                                                std::uint64_t limit) {
  if (path.empty() || path.front() != '/')
    return std::unexpected(CoreError::bad_request("request path must begin with \"/\""));
  net::client::OutboundRequest req;
  req.method = method;
  req.url.reserve(target.origin.size() + path.size());
  req.url.append(target.origin).append(path);
  req.purpose = std::string(purpose);
  // The target is only borrowed, so the request gets its own copy of the token. Without a token no
  // bearer is set and the request goes out anonymous.
  if (target.token) req.bearer = target.token->clone();
  req.body = std::move(body);
  // Empty means no allowance of its own; the client's total limit still bounds the exchange.
  req.timeout = allowance;
  req.limit = limit;
  return req;
}

}  // namespace

asio::awaitable<std::expected<Bytes, CoreError>> request(const HostTarget& target, Verb method, std::string_view path,
                                                         std::string_view purpose, RequestBody body,
                                                         std::optional<std::chrono::milliseconds> allowance,
                                                         std::uint64_t limit) {
  auto req = outbound(target, method, path, purpose, std::move(body), allowance, limit);
  if (!req) co_return std::unexpected(std::move(req.error()));
  auto answer = co_await net::client::send(target.client, std::move(*req));
  if (!answer) co_return std::unexpected(CoreError::from_net(answer.error()));
  // A 300 is a failure like a 404: the error is built from the status and whatever body came with
  // it.
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected(CoreError::from_api_response(answer->status, answer->body));
  co_return std::move(answer->body);
}

asio::awaitable<std::expected<Bytes, CoreError>> call(const HostTarget& target, Verb method, std::string_view path,
                                                      std::string_view purpose, RequestBody body, std::uint64_t limit) {
  std::optional<std::chrono::milliseconds> allowance;
  // Must come before the body is moved into `request`, since the length is read from its bytes. A
  // 38 s allowance is passed on as 38,000 ms.
  if (const auto a = allowance_for(body_length(body), limit)) allowance = *a;
  co_return co_await request(target, method, path, purpose, std::move(body), allowance, limit);
}

asio::awaitable<std::expected<void, CoreError>> download(const HostTarget& target, std::string_view path,
                                                         std::string_view purpose, std::uint64_t limit,
                                                         net::client::BodySink& sink) {
  std::optional<std::chrono::milliseconds> allowance;
  // A GET sends no body, so the limit decides: 8 MiB is 64 blocks of 128 KiB, giving 30 + 64 = 94
  // s.
  if (const auto a = allowance_for(0, limit)) allowance = *a;
  auto req = outbound(target, Verb::get, path, purpose, NoBody{}, allowance, limit);
  if (!req) co_return std::unexpected(std::move(req.error()));
  // Only a pointer is stored, so the sink must outlive the await below.
  req->sink = &sink;
  auto answer = co_await net::client::send(target.client, std::move(*req));
  if (!answer) co_return std::unexpected(CoreError::from_net(answer.error()));
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected(CoreError::from_api_response(answer->status, answer->body));
  co_return std::expected<void, CoreError>{};
}

asio::awaitable<std::expected<void, CoreError>> send_json(const HostTarget& target, Verb method, std::string_view path,
                                                          std::string_view purpose) {
  // The size limit holds although the answer is dropped: a 2xx answer above 65,536 bytes still
  // comes back as an error.
  auto bytes = co_await call(target, method, path, purpose, NoBody{}, kJsonLimit);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return std::expected<void, CoreError>{};
}

// Does not go through `request`, which would already have turned the refusal into a CoreError and
// lost fields such as device_name.
asio::awaitable<std::expected<Bytes, PostError>> post_bytes(const HostTarget& target, Verb method,
                                                            std::string_view path, std::string_view purpose,
                                                            JsonBody body) {
  auto req = outbound(target, method, path, purpose, std::move(body), std::nullopt, kJsonLimit);
  if (!req) co_return std::unexpected(PostError(std::move(req.error())));
  auto answer = co_await net::client::send(target.client, std::move(*req));
  if (!answer) co_return std::unexpected(PostError(CoreError::from_net(answer.error())));
  if (answer->status >= 200 && answer->status <= 299) co_return std::move(answer->body);
  // A view into the answer's body, used by both error paths below while `answer` is alive.
  const std::string_view text(reinterpret_cast<const char*>(answer->body.data()), answer->body.size());
  // Both tests are needed: an HTML page fails to parse, and a code this build does not know parses
  // as Unknown. Either one falls through to the CoreError below, which keeps what it can of the
  // status and the detail.
  if (auto api = json::from_json<net::ApiError>(text); api && api->error != net::ApiErrorCode::Unknown)
    co_return std::unexpected(PostError(std::move(*api)));
  co_return std::unexpected(PostError(CoreError::from_api_response(answer->status, text)));
}

}  // namespace core::host
