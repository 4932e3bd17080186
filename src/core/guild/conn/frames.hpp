#pragma once
// The reading side of a guild host's gateway: websocket input turned into
// server operations or failures (frames this build does not know are logged
// and skipped, never fatal), the deadline read, the waits of the live loop
// and of the retry wait, and the back-off between sessions.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/sync/queue.hpp"
#include "core/wire/gateway.hpp"
#include "net/errors.hpp"
#include "net/ws.hpp"

namespace core::guild {

namespace asio = boost::asio;

inline constexpr std::string_view kConnTarget = "vellum_core::guild::conn";

// The reconnect wait starts at 1 s and doubles with each failed attempt up to
// 60 s, which it reaches at the sixth.
inline constexpr std::uint64_t kBackoffFirstMs = 1000;
inline constexpr std::uint64_t kBackoffCeilingMs = 60'000;
inline constexpr std::uint32_t kBackoffCeilingAttempt = 6;

// 2^min(n, 6) seconds, at most 60 s, less 10 % plus 0 … 20 % jitter; the
// counter grows by one (saturating).
std::chrono::milliseconds backoff_delay(std::uint32_t& attempt);

// Both texts read as https origins and normalise to the same one.
bool same_origin(std::string_view a, std::string_view b);

}  // namespace core::guild

namespace core::guild::conn {

// The completion token of the gateway's waits: the error comes back as a value.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

using wire::gateway::ServerOp;
using ReadResult = std::expected<ServerOp, CoreError>;

// `server` with the host's code; the frame's other members are not kept.
CoreError from_gateway_error(const net::ApiError& e);

// One websocket input as the reader sees it. Nothing: the input is skipped
// (a frame this build does not know, a binary message); it was logged when
// it was a gateway frame.
std::optional<ReadResult> interpret(const std::expected<net::client::WsMessage, net::NetError>& input,
                                    const std::optional<net::client::WsCloseReason>& close);

// One debug record for a skipped frame; names only, never a payload.
void log_skipped(const wire::gateway::GatewayFrame& skipped);

// Reads a websocket in a task of its own, at most one frame ahead of the
// session. The waits take nothing: a wait that loses a race against a
// command or a tick leaves the frame for the next one. Everything runs on
// one strand: the one the reader is made on.
class FrameReader {
 public:
  // Starts reading on the current executor (which must be a strand).
  static asio::awaitable<std::shared_ptr<FrameReader>> start(std::shared_ptr<net::client::WsStream> ws);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The next server operation or the failure that ended the stream (given
  // again to every later call).
  asio::awaitable<ReadResult> next();
  // The same without waiting; none while nothing has come.
  std::optional<ReadResult> try_next();
  // Until try_next() has something. Cancellable.
  asio::awaitable<void> ready();
  // Ends the reading task; the websocket is left to its owner.
  void stop();

 private:
  explicit FrameReader(sync::QueueReceiver<ReadResult> frames);
  std::weak_ptr<net::client::WsStream> ws_;
  sync::QueueReceiver<ReadResult> frames_;
  std::shared_ptr<bool> stopped_;
  std::optional<CoreError> ended_;
};

// The next operation within the time, else `timeout` without detail.
// Skipped frames do not extend the deadline.
asio::awaitable<ReadResult> read_op_within(FrameReader& frames, std::chrono::milliseconds within);

}  // namespace core::guild::conn
