/*
 * Runs the voice operations on the core's one VoiceController while the core's voice lock is held,
 * handing it ports built afresh from the core where it needs them. Join and rejoin first start a
 * detached watch on the event bus; the watch takes the same lock to tell the controller that the
 * gateway of the active session's host is ready. Media endpoints come from the configured relay,
 * or straight from the host's origin when there is none.
 */
#include "core/voice/voice.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "core/events/events.hpp"
#include "core/guild/access.hpp"
#include "core/relay/relay.hpp"
#include "proto/url.hpp"

namespace core::voice {

namespace {

class BusSink final : public VoiceEventSink {
 public:
  explicit BusSink(Core& core) : core_(core) {}
  void emit(events::CoreEvent event) override { events::emit(core_.bus, std::move(event)); }

 private:
  Core& core_;
};

// The three ports over one core, for the length of one operation.
struct CorePorts {
  // media and sink keep only a reference to the core, so the caller's CorePtr has to outlive this
  // object.
  explicit CorePorts(const CorePtr& core)
      : host(guild::gateway_port(core)), media(*core), sink(*core), clock(guild::guild_clock(*core)) {}
  VoicePorts ports() { return VoicePorts{*host, media, sink, clock}; }

  std::shared_ptr<VoiceHostPort> host;
  CoreMediaLocator media;
  BusSink sink;
  sync::Clock& clock;
};

// Runs `body` on the controller with the voice lock held.
template <class Body>
auto locked(CorePtr core, Body body) -> decltype(body(std::declval<VoiceController&>(), std::declval<VoicePorts>())) {
  // The guard lives in this coroutine's frame, so the lock stays held across each suspension of
  // the body; ports is destroyed before it is released.
  auto held = co_await core->voice_lock.lock();
  CorePorts ports(core);
  co_return co_await body(*core->voice, ports.ports());
}

}  // namespace

std::expected<MediaEndpoint, CoreError> direct_media_url(std::string_view origin) {
  auto url = proto::url::parse(origin);
  if (!url || url->scheme() != "https" || !url->host_record()) {
    return std::unexpected(CoreError::bad_request("voice host is not an https origin"));
  }
  // host() names the port only when it is not 443.
  return MediaEndpoint{relay::random_id(), "wss://" + url->host() + std::string(relay::kMediaBasePath), std::nullopt};
}

std::expected<MediaEndpoint, CoreError> CoreMediaLocator::locate(std::string_view host) {
  const auto& relay = core_.config.relay;
  if (!relay) return direct_media_url(host);
  // Pinning comes before registration, so a refused host leaves no session behind in the relay.
  auto upstream = relay::RelayUpstream::pinned(host, core_.client);
  if (!upstream) return std::unexpected(CoreError::bad_request(std::move(upstream.error())));
  auto session = relay->register_session(std::move(*upstream));
  return MediaEndpoint{session.key, std::move(session.url), session.key};
}

void CoreMediaLocator::release(std::string_view route_key) {
  if (const auto& relay = core_.config.relay) relay->unregister(route_key);
}

asio::awaitable<std::expected<view::VoiceSession, CoreError>> join(CorePtr core, view::GuildRef guild,
                                                                   std::string channel_id) {
  ensure_watch(core, co_await asio::this_coro::executor);
  // Capturing by reference works because this frame stays suspended, with guild and channel_id in
  // it, until the body has finished.
  co_return co_await locked(core, [&](VoiceController& c, VoicePorts p) {
    return c.join(p, std::move(guild), std::move(channel_id));
  });
}

asio::awaitable<void> leave(CorePtr core) {
  co_await locked(core, [](VoiceController& c, VoicePorts p) { return c.leave(p); });
}

asio::awaitable<std::expected<void, CoreError>> set_state(CorePtr core, bool self_mute, bool self_deaf,
                                                          bool mic_error) {
  // The controller's set_state returns a plain result, while locked() awaits what its body
  // returns, so the lock is taken by hand here.
  auto held = co_await core->voice_lock.lock();
  CorePorts ports(core);
  co_return core->voice->set_state(ports.ports(), self_mute, self_deaf, mic_error);
}

asio::awaitable<std::expected<void, CoreError>> speaking(CorePtr core, bool on) {
  auto held = co_await core->voice_lock.lock();
  CorePorts ports(core);
  co_return core->voice->speaking(ports.ports(), on);
}

asio::awaitable<std::expected<void, CoreError>> rtt(CorePtr core, std::uint32_t rtt_ms) {
  auto held = co_await core->voice_lock.lock();
  CorePorts ports(core);
  co_return core->voice->rtt(ports.ports(), rtt_ms);
}

asio::awaitable<std::expected<view::VoiceSession, CoreError>> rejoin(CorePtr core) {
  ensure_watch(core, co_await asio::this_coro::executor);
  co_return co_await locked(core, [](VoiceController& c, VoicePorts p) { return c.rejoin(p); });
}

asio::awaitable<bool> in_call(CorePtr core) {
  auto held = co_await core->voice_lock.lock();
  co_return core->voice->active().has_value();
}

void ensure_watch(const CorePtr& core, const asio::any_io_executor& ex) {
  // exchange returns the old value, so of several concurrent callers only the first goes on to
  // spawn the watch.
  if (core->voice_listener_started.exchange(true)) return;
  // Subscribed here, so the watch sees every event from this moment on.
  asio::co_spawn(ex, watch_gateway(core, core->bus.subscribe()), asio::detached);
}

asio::awaitable<void> watch_gateway(WeakCore weak, events::Receiver rx) {
  for (;;) {
    auto next = co_await rx.recv();
    if (std::holds_alternative<sync::Closed>(next)) co_return;
    auto* event = std::get_if<events::EventPtr>(&next);
    if (!event) continue;  // lagged: the newest events follow
    const auto* ready = std::get_if<events::GuildReady>(&(*event)->kind());
    if (!ready) continue;
    // The strong reference lasts for one pass of the loop, so waiting for the next event does not
    // keep the core alive.
    CorePtr core = weak.lock();
    if (!core) co_return;
    auto held = co_await core->voice_lock.lock();
    const auto& active = core->voice->active();
    // The session is read under the lock, after any running operation has ended; leaving the pass
    // here releases the lock too.
    if (!active || active->host != ready->host) continue;
    CorePorts ports(core);
    const auto action = co_await core->voice->on_gateway_ready(ports.ports(), *ready);
    base::log::info(kVoiceTarget, "voice: gateway ready", {{"action", std::string(to_string(action))}});
  }
}

}  // namespace core::voice
