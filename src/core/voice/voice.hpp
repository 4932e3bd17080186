#pragma once
// The six voice operations of the core, the call check other rooms ask, and
// the watch that hears of a session host's gateway reconnecting. Each
// operation holds the voice lock from start to end, so they and the watch
// run one at a time.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "core/error.hpp"
#include "core/events/bus.hpp"
#include "core/view/common.hpp"
#include "core/view/state.hpp"
#include "core/voice/controller.hpp"

namespace core::voice {

namespace asio = boost::asio;

inline constexpr std::string_view kVoiceTarget = "vellum_core::voice";

asio::awaitable<std::expected<view::VoiceSession, CoreError>> join(CorePtr core, view::GuildRef guild,
                                                                   std::string channel_id);
// Never fails; the host is told best effort.
asio::awaitable<void> leave(CorePtr core);
asio::awaitable<std::expected<void, CoreError>> set_state(CorePtr core, bool self_mute, bool self_deaf,
                                                          bool mic_error);
asio::awaitable<std::expected<void, CoreError>> speaking(CorePtr core, bool on);
asio::awaitable<std::expected<void, CoreError>> rtt(CorePtr core, std::uint32_t rtt_ms);
asio::awaitable<std::expected<view::VoiceSession, CoreError>> rejoin(CorePtr core);

// Whether a voice session is in progress (waits for the voice lock).
asio::awaitable<bool> in_call(CorePtr core);

// Starts the gateway watch the first time it is called for a core, on `ex`.
void ensure_watch(const CorePtr& core, const asio::any_io_executor& ex);

// Reads guild.ready from its own subscription, holding the core only while
// it handles one; ends with the core or its bus.
asio::awaitable<void> watch_gateway(WeakCore core, events::Receiver events);

// The media server reached straight at the host: "wss://<authority>/lk".
std::expected<MediaEndpoint, CoreError> direct_media_url(std::string_view origin);

// The locator over the core's relay (none: the direct URL).
class CoreMediaLocator final : public MediaLocator {
 public:
  explicit CoreMediaLocator(const Core& core) : core_(core) {}
  std::expected<MediaEndpoint, CoreError> locate(std::string_view host) override;
  void release(std::string_view route_key) override;

 private:
  const Core& core_;
};

}  // namespace core::voice
