#include "core/guild/conn/frames.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <random>

#include "base/log.hpp"
#include "net/api_error.hpp"

namespace core::guild {

std::chrono::milliseconds backoff_delay(std::uint32_t& attempt) {
  const std::uint32_t n = attempt;
  if (attempt != UINT32_MAX) ++attempt;
  const std::uint64_t base = std::min<std::uint64_t>(1000ull << std::min<std::uint32_t>(n, 6), 60'000);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::uint64_t jitter = rng() % (base / 5 + 1);
  const std::uint64_t delay = base - base / 10 + jitter;
  return std::chrono::milliseconds(std::max<std::uint64_t>(delay, 100));
}

}  // namespace core::guild

namespace core::guild::conn {

namespace gw = wire::gateway;
using boost::system::error_code;

CoreError from_gateway_error(const net::ApiError& e) { return CoreError{CoreErrorCode::Server, e.error, std::nullopt}; }

namespace {

// What Beast reports when the TCP or TLS stream simply ends.
bool is_end_of_stream(const net::NetError& e) {
  static const std::string eof = error_code(asio::error::eof).message();
  static const std::string truncated = error_code(asio::ssl::error::stream_truncated).message();
  return e.kind() == net::NetError::Kind::WebSocket && (e.text() == eof || e.text() == truncated);
}

CoreError network(std::string detail) { return CoreError::make(CoreErrorCode::Network, std::move(detail)); }

}  // namespace

void log_skipped(const gw::GatewayFrame& skipped) {
  // The names were cut to 64 scalars by the decoder; the payload never gets here.
  if (const auto* op = std::get_if<gw::UnknownOp>(&skipped)) {
    base::log::debug(kConnTarget, "gateway op skipped (unknown to this build)", {{"op", op->name}});
  } else if (const auto* ev = std::get_if<gw::UnknownEvent>(&skipped)) {
    base::log::debug(kConnTarget, "gateway event skipped (unknown to this build)", {{"event", ev->name}});
  } else if (const auto* bad = std::get_if<gw::UnreadableEvent>(&skipped)) {
    base::log::debug(kConnTarget, "gateway event skipped (body unreadable by this build)",
                     {{"event", bad->name}, {"error", bad->detail}});
  }
}

std::optional<ReadResult> interpret(const std::expected<net::client::WsMessage, net::NetError>& input,
                                    const std::optional<net::client::WsCloseReason>& close) {
  if (!input) {
    const auto& e = input.error();
    if (close) {
      const std::uint16_t code = close->code == 0 ? 1005 : close->code;
      return std::unexpected(network("closed by host (" + std::to_string(code) + ")"));
    }
    if (is_end_of_stream(e)) return std::unexpected(network("closed"));
    return std::unexpected(network(net::to_string(e)));
  }
  if (!input->text) return std::nullopt;
  auto frame = gw::decode_frame(input->data);
  if (!frame) return std::unexpected(CoreError::internal("bad frame: " + json::to_string(frame.error())));
  if (auto* op = std::get_if<gw::ServerOp>(&*frame)) return ReadResult(std::move(*op));
  log_skipped(*frame);
  return std::nullopt;
}

// ---------------------------------------------------------------------------

namespace {

asio::awaitable<void> read_loop(std::shared_ptr<net::client::WsStream> ws, std::shared_ptr<FrameReader::Channel> ch,
                                std::shared_ptr<bool> stopped) {
  while (!*stopped) {
    auto input = co_await ws->read();
    if (*stopped) break;
    auto result = interpret(input, input ? std::nullopt : ws->close_reason());
    if (!result) continue;
    const bool last = !result->has_value();
    auto [ec] = co_await ch->async_send(error_code{}, std::move(*result), kTuple);
    if (ec || last) break;
  }
}

}  // namespace

FrameReader::FrameReader(asio::any_io_executor ex)
    : channel_(std::make_shared<Channel>(ex, 1)), stopped_(std::make_shared<bool>(false)) {}

FrameReader::~FrameReader() { stop(); }

asio::awaitable<std::shared_ptr<FrameReader>> FrameReader::start(std::shared_ptr<net::client::WsStream> ws) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<FrameReader> r(new FrameReader(ex));
  r->ws_ = ws;
  asio::co_spawn(ex, read_loop(std::move(ws), r->channel_, r->stopped_), asio::detached);
  co_return r;
}

void FrameReader::stop() {
  if (*stopped_) return;
  *stopped_ = true;
  // cancel() also ends a send that waits for room; close() refuses later ones.
  channel_->cancel();
  channel_->close();
  // The reading task may sit in a read that a silent host never ends.
  if (auto ws = ws_.lock()) ws->abort();
}

ReadResult FrameReader::take(error_code ec, ReadResult r) {
  if (ended_) return std::unexpected(*ended_);
  if (ec) {
    ended_ = network("closed");
    return std::unexpected(*ended_);
  }
  if (!r) ended_ = r.error();
  return r;
}

asio::awaitable<ReadResult> FrameReader::next() {
  if (ended_) co_return std::unexpected(*ended_);
  auto [ec, r] = co_await channel_->async_receive(kTuple);
  co_return take(ec, std::move(r));
}

asio::awaitable<ReadResult> read_op_within(FrameReader& frames, std::chrono::milliseconds within) {
  using namespace asio::experimental::awaitable_operators;
  if (auto* ended = frames.ended()) co_return std::unexpected(*ended);
  asio::steady_timer timer(co_await asio::this_coro::executor, within);
  auto receive = frames.channel().async_receive(kTuple);
  auto wait = timer.async_wait(kTuple);
  auto got = co_await (std::move(receive) || std::move(wait));
  if (got.index() == 1) co_return std::unexpected(CoreError::make(CoreErrorCode::Timeout));
  auto [ec, r] = std::move(std::get<0>(got));
  co_return frames.take(ec, std::move(r));
}

}  // namespace core::guild::conn
