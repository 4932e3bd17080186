/*
 * Turns websocket input into server operations or one final failure, and spaces out reconnects. A
 * detached task reads the socket, passes each input through interpret() and sends the result into
 * a queue, then waits until it is taken before reading on. FrameReader holds the other end of that
 * queue, and its callers poll try_next() and wait on ready() in a loop. Reader and task share a
 * stop flag, which tells the task to quit even after the reader is gone.
 */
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
  // The delay is taken from the count before it grows, so a counter at 0 gives the first step.
  const std::uint32_t n = attempt;
  if (attempt != UINT32_MAX) ++attempt;
  // The shift is capped before the value is, since shifting a 64-bit number by 64 or more is
  // undefined. Attempt 5 gives 32000 ms; attempt 6 gives 64000, cut to 60000.
  const std::uint64_t base =
      std::min<std::uint64_t>(kBackoffFirstMs << std::min<std::uint32_t>(n, kBackoffCeilingAttempt), kBackoffCeilingMs);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // For a base of 1000 the jitter is 0 to 200, so the delay below falls between 900 and 1100 ms.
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
  // The error is compared by its text, so the expected texts are built from the same error codes
  // instead of being written out.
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
    // A close reason wins over the error text, because it carries the host's code. Code 0 is
    // reported as 1005, the websocket protocol's number for a close without a status.
    if (close) {
      const std::uint16_t code = close->code == 0 ? 1005 : close->code;
      return std::unexpected(network("closed by host (" + std::to_string(code) + ")"));
    }
    if (is_end_of_stream(e)) return std::unexpected(network("closed"));
    return std::unexpected(network(net::to_string(e)));
  }
  if (!input->text) return std::nullopt;
  auto frame = gw::decode_frame(input->data);
  // Text that does not decode at all is a failure and ends the stream, unlike a well-formed frame
  // with an unknown name, which is only skipped.
  if (!frame) return std::unexpected(CoreError::internal("bad frame: " + json::to_string(frame.error())));
  if (auto* op = std::get_if<gw::ServerOp>(&*frame)) return ReadResult(std::move(*op));
  log_skipped(*frame);
  return std::nullopt;
}

// ---------------------------------------------------------------------------

namespace {

// Holds its own references to the socket and the flag, as it runs detached and may outlive the
// reader.
asio::awaitable<void> read_loop(std::shared_ptr<net::client::WsStream> ws, sync::QueueSender<ReadResult> out,
                                std::shared_ptr<bool> stopped) {
  while (!*stopped) {
    auto input = co_await ws->read();
    // The flag may have been set while the read was suspended, in which case its outcome is
    // dropped.
    if (*stopped) break;
    auto result = interpret(input, input ? std::nullopt : ws->close_reason());
    if (!result) continue;
    // A failure is still sent before the loop ends, so the session learns why the stream stopped.
    const bool last = !result->has_value();
    if (!out.send(std::move(*result)) || last) break;
    co_await out.drained();
  }
}

}  // namespace

FrameReader::FrameReader(sync::QueueReceiver<ReadResult> frames)
    : frames_(std::move(frames)), stopped_(std::make_shared<bool>(false)) {}

FrameReader::~FrameReader() { stop(); }

asio::awaitable<std::shared_ptr<FrameReader>> FrameReader::start(std::shared_ptr<net::client::WsStream> ws) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = sync::make_queue<ReadResult>();
  std::shared_ptr<FrameReader> r(new FrameReader(std::move(rx)));
  // Only a weak reference is kept here; the strong one moves into the reading task on the next
  // line.
  r->ws_ = ws;
  asio::co_spawn(ex, read_loop(std::move(ws), std::move(tx), r->stopped_), asio::detached);
  co_return r;
}

void FrameReader::stop() {
  if (*stopped_) return;
  *stopped_ = true;
  // Closing wakes a reading task that waits for its frame to be taken.
  frames_.close();
  // The reading task may sit in a read that a silent host never ends.
  if (auto ws = ws_.lock()) ws->abort();
}

std::optional<ReadResult> FrameReader::try_next() {
  // The queue yields a failure only once, so it is remembered here and repeated to later callers.
  if (ended_) return ReadResult(std::unexpected(*ended_));
  if (auto r = frames_.try_recv()) {
    if (!*r) ended_ = r->error();
    return std::move(*r);
  }
  if (!frames_.ended()) return std::nullopt;
  ended_ = network("closed");  // the reading task ended without saying why
  return ReadResult(std::unexpected(*ended_));
}

asio::awaitable<void> FrameReader::ready() {
  // Returns at once after a failure; waiting would be pointless, as try_next() already has its
  // answer.
  if (!ended_) co_await frames_.ready();
}

asio::awaitable<ReadResult> FrameReader::next() {
  for (;;) {
    if (auto r = try_next()) co_return std::move(*r);
    co_await ready();
  }
}

asio::awaitable<ReadResult> read_op_within(FrameReader& frames, std::chrono::milliseconds within) {
  using namespace asio::experimental::awaitable_operators;
  // Armed once, outside the loop, so that waking without a frame does not restart the time.
  asio::steady_timer timer(co_await asio::this_coro::executor, within);
  for (;;) {
    // The queue is looked at before the clock, so a frame that is already there is returned even
    // when the time is zero.
    if (auto r = frames.try_next()) co_return std::move(*r);
    auto got = co_await (frames.ready() || timer.async_wait(kTuple));
    // Index 1 is the timer's side of the race.
    if (got.index() == 1) co_return std::unexpected(CoreError::make(CoreErrorCode::Timeout));
  }
}

}  // namespace core::guild::conn
