/*
 * Puts a guild host's answers into the form the voice operations work with. A join yields either
 * the matching voice.joined or one error, whether the port, the host or a wrong frame caused it. A
 * leave races the send against a deadline and returns nothing, so its caller cannot fail because
 * of it.
 */
#include "core/voice/exchange.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <utility>
#include <variant>

#include "base/log.hpp"

namespace core::voice {

namespace gw = wire::gateway;

asio::awaitable<std::expected<wire::VoiceJoined, CoreError>> host_join(VoiceHostPort& port, std::string host,
                                                                       std::string guild_id, std::string channel_id) {
  using Out = std::expected<wire::VoiceJoined, CoreError>;
  // `channel_id` is copied into the frame, not moved, because the answer is compared with it
  // below.
  auto answer = co_await port.request(std::move(host), gw::ClientOp::voice_join(channel_id),
                                      std::chrono::duration_cast<std::chrono::milliseconds>(kJoinAnswerTime));
  if (!answer) co_return Out(std::unexpect, std::move(answer.error()));
  if (auto* joined = std::get_if<wire::VoiceJoined>(&answer->payload)) {
    if (joined->channel_id == channel_id && joined->guild_id == guild_id) co_return Out(std::move(*joined));
    co_return Out(std::unexpect, CoreError::internal("the host answered voice.join for another channel"));
  }
  if (auto* refused = std::get_if<net::ApiError>(&answer->payload)) {
    CoreError e = CoreError::make(CoreErrorCode::Server, std::move(refused->detail));
    e.server = refused->error;
    co_return Out(std::unexpect, std::move(e));
  }
  co_return Out(std::unexpect, CoreError::internal("unexpected reply to voice.join"));
}

asio::awaitable<void> host_leave(VoiceHostPort& port, sync::Clock& clock, std::string host) {
  using namespace asio::experimental::awaitable_operators;
  // The deadline starts before the port's own wait for the host's readiness.
  auto raced = co_await (port.send(std::move(host), gw::ClientOp::voice_leave()) || clock.sleep_for(kLeaveDeadline));
  if (raced.index() == 1) {
    base::log::info(kControllerTarget, "voice.leave to the host timed out");
    co_return;
  }
  const auto& sent = std::get<0>(raced);
  if (!sent) base::log::info(kControllerTarget, "voice.leave to the host failed", {{"error", to_string(sent.error())}});
}

}  // namespace core::voice
