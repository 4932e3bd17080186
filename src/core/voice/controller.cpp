/*
 * Moves the user in and out of one voice channel and keeps what is needed to return there. A join
 * ends the old session, asks the host, locates the media server, then fills memory_ and active_.
 * active_ is the running session; memory_ can outlive it and supplies rejoin with the channel and
 * flags. When a gateway reconnects without the user in the channel, the pages hear Reconnecting
 * and are expected to call rejoin.
 */
#include "core/voice/controller.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"

namespace core::voice {

namespace gw = wire::gateway;
using view::VoiceConnState;

namespace {

// True only for a Network or Timeout error without a server part; a Timeout that carries one
// counts as an answer. rejoin uses this to decide whether an attempt counts.
bool host_did_not_answer(const CoreError& e) {
  return !e.server && (e.code == CoreErrorCode::Network || e.code == CoreErrorCode::Timeout);
}

ActiveVoice make_active(std::string host, std::string guild_id, std::string channel_id, MediaEndpoint endpoint,
                        std::string lk_token) {
  // Filled by position, and nearly every field is a string, so the order must match ActiveVoice
  // exactly: a swap would still compile.
  return ActiveVoice{std::move(host),          std::move(guild_id),           std::move(channel_id),
                     std::move(endpoint.session_id), std::move(endpoint.relay_url), std::move(endpoint.route_key),
                     std::move(lk_token)};
}

}  // namespace

view::VoiceSession clone_session(const ActiveVoice& a) {
  return view::VoiceSession{a.relay_url, a.lk_token, a.session_id, view::GuildRef{a.host, a.guild_id}, a.channel_id};
}

std::string_view to_string(GatewayReadyAction a) noexcept {
  switch (a) {
    case GatewayReadyAction::NotInVoice: return "NotInVoice";
    case GatewayReadyAction::OtherHost: return "OtherHost";
    case GatewayReadyAction::Rebound: return "Rebound";
    case GatewayReadyAction::AskedRejoin: return "AskedRejoin";
  }
  return "NotInVoice";
}

void VoiceController::emit_state(VoicePorts& ports, VoiceConnState state, std::optional<CoreError> error) {
  ports.events.emit(events::VoiceSessionChanged{state, std::move(error)});
}

asio::awaitable<void> VoiceController::end_active(VoicePorts ports, bool notify) {
  // Empties active_ before the first suspension, so a second call finds nothing and the route key
  // is released once. The local copy still names the host to leave.
  auto taken = std::exchange(active_, std::nullopt);
  // The next session's first "speaking on" and first RTT always go out.
  speaking_.reset();
  rtt_.reset();
  if (!taken) co_return;
  if (taken->route_key) ports.media.release(*taken->route_key);
  if (notify) co_await host_leave(ports.host, ports.clock, taken->host);
}

asio::awaitable<VoiceController::Session> VoiceController::join(VoicePorts ports, view::GuildRef guild,
                                                                std::string channel_id) {
  // Must be worked out before end_active empties active_; the failure branch below needs it again.
  const bool same_host = active_ && active_->host == guild.host;
  // A session on another host is left there first; on the same host the new
  // voice.join moves the user by itself.
  if (active_ && !same_host) {
    co_await end_active(ports, true);
  } else {
    co_await end_active(ports, false);
  }

  auto joined = co_await host_join(ports.host, guild.host, guild.guild_id, channel_id);
  if (!joined) {
    memory_.reset();
    // The old session on this host was ended without telling it, so after a refusal the host may
    // still count the user in the old channel. Without an answer, no leave is tried.
    if (same_host && joined.error().server) co_await host_leave(ports.host, ports.clock, guild.host);
    emit_state(ports, VoiceConnState::Error, joined.error());
    co_return Session(std::unexpect, std::move(joined.error()));
  }

  auto endpoint = ports.media.locate(guild.host);
  if (!endpoint) {
    // The host has let the user in: take that back.
    co_await host_leave(ports.host, ports.clock, guild.host);
    memory_.reset();
    co_return Session(std::unexpect, std::move(endpoint.error()));
  }

  // Copies the ids, since guild and channel_id are moved into active_ below. The flags carry over
  // between channels: a user muted in the last one starts muted in the next.
  VoiceMemory next{guild.host, guild.guild_id, channel_id};
  if (memory_) {
    next.self_mute = memory_->self_mute;
    next.self_deaf = memory_->self_deaf;
    next.mic_error = memory_->mic_error;
  }
  memory_ = std::move(next);
  active_ = make_active(std::move(guild.host), std::move(guild.guild_id), std::move(channel_id),
                        std::move(*endpoint), std::move(joined->lk_token));
  emit_state(ports, VoiceConnState::Connecting);
  co_return clone_session(*active_);
}

asio::awaitable<void> VoiceController::leave(VoicePorts ports) {
  // Read before end_active clears it. The memory is dropped even without a session, so a later
  // rejoin fails with NotInVoice.
  const bool was_active = active_.has_value();
  co_await end_active(ports, true);
  memory_.reset();
  if (was_active) emit_state(ports, VoiceConnState::Left);
}

VoiceController::Done VoiceController::set_state(VoicePorts ports, bool self_mute, bool self_deaf, bool mic_error) {
  if (!active_) return std::unexpected(CoreError::make(CoreErrorCode::NotInVoice));
  // Kept before sending, so the flags stay even when the send fails.
  if (memory_) {
    memory_->self_mute = self_mute;
    memory_->self_deaf = self_deaf;
    memory_->mic_error = mic_error;
  }
  return ports.host.send_now(active_->host, gw::ClientOp::voice_state(self_mute, self_deaf, mic_error));
}

VoiceController::Done VoiceController::speaking(VoicePorts ports, bool on) {
  const bool before = speaking_.last_on();
  // A report held back by the limiter counts as success. The dereference of active_ below relies
  // on allow() refusing when gate() says there is no session.
  if (!speaking_.allow(on, ports.clock.now(), gate())) return {};
  auto sent = ports.host.send_now(active_->host, gw::ClientOp::voice_speaking(on));
  // Nothing went out, so the limiter must not take this value for the last one sent.
  if (!sent) speaking_.restore_last(before);
  return sent;
}

VoiceController::Done VoiceController::rtt(VoicePorts ports, std::uint32_t rtt_ms) {
  if (!rtt_.allow(rtt_ms, ports.clock.now(), gate())) return {};
  return ports.host.send_now(active_->host, gw::ClientOp::voice_rtt(rtt_ms));
}

asio::awaitable<VoiceController::Session> VoiceController::rejoin(VoicePorts ports) {
  const auto now = ports.clock.now();
  if (!memory_) co_return Session(std::unexpect, CoreError::make(CoreErrorCode::NotInVoice));
  if (rejoin_at_) {
    // Cut to whole seconds: after a success 4.9 s gives 4 and is refused, while 5 s passes. After
    // a failure 29.9 s is refused and 30 s passes.
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - *rejoin_at_);
    if (since < kRejoinPause || (since < kRejoinPauseAfterFailure && !rejoin_ok_)) {
      co_return Session(std::unexpect, CoreError::bad_request("voice.rejoin was already tried"));
    }
  }
  // Booked as failed in advance, so an early return leaves the long pause in force unless it
  // restores these values. Only the end of the method sets rejoin_ok_ to true.
  const auto kept_at = std::exchange(rejoin_at_, now);
  const bool kept_ok = std::exchange(rejoin_ok_, false);

  emit_state(ports, VoiceConnState::Reconnecting);
  co_await end_active(ports, false);

  const VoiceMemory mem = *memory_;
  auto joined = co_await host_join(ports.host, mem.host, mem.guild_id, mem.channel_id);
  if (!joined) {
    // With the old time and result restored, the pages can try again at once, since the pause
    // check already passed against them.
    if (host_did_not_answer(joined.error())) {
      // The gateway is likely down: the attempt does not count.
      rejoin_at_ = kept_at;
      rejoin_ok_ = kept_ok;
      base::log::info(kControllerTarget, "voice.rejoin: the host did not answer (gateway down?); memory kept",
                      {{"error", to_string(joined.error())}});
      co_return Session(std::unexpect, std::move(joined.error()));
    }
    memory_.reset();
    emit_state(ports, VoiceConnState::Error, joined.error());
    co_return Session(std::unexpect, std::move(joined.error()));
  }

  auto flags = co_await ports.host.send(mem.host, gw::ClientOp::voice_state(mem.self_mute, mem.self_deaf, mem.mic_error));
  if (!flags) base::log::info(kControllerTarget, "voice.state after rejoin failed", {{"error", to_string(flags.error())}});

  auto endpoint = ports.media.locate(mem.host);
  if (!endpoint) co_return Session(std::unexpect, std::move(endpoint.error()));

  active_ = make_active(mem.host, mem.guild_id, mem.channel_id, std::move(*endpoint), std::move(joined->lk_token));
  rejoin_ok_ = true;
  auto session = clone_session(*active_);
  ports.events.emit(events::VoiceRelay{session});
  co_return session;
}

asio::awaitable<GatewayReadyAction> VoiceController::on_gateway_ready(VoicePorts ports,
                                                                      const events::GuildReady& ready) {
  if (!active_) co_return GatewayReadyAction::NotInVoice;
  if (active_->host != ready.host) co_return GatewayReadyAction::OtherHost;
  // Searches every guild in the message for this user in the active channel. channel_id is
  // optional and is checked before it is read; the guild id is not compared.
  const bool in_channel = std::ranges::any_of(ready.guilds, [&](const wire::GuildFull& g) {
    return std::ranges::any_of(g.voice_states, [&](const wire::VoiceState& v) {
      return v.user_id == ready.user_id && v.channel_id && *v.channel_id == active_->channel_id;
    });
  });
  if (!in_channel) {
    // active_ stays in place here; rejoin ends it when the pages call.
    emit_state(ports, VoiceConnState::Reconnecting);
    co_return GatewayReadyAction::AskedRejoin;
  }
  if (memory_) {
    // Best effort: the pages learn nothing from a failure here.
    (void)co_await ports.host.send(ready.host,
                                   gw::ClientOp::voice_state(memory_->self_mute, memory_->self_deaf, memory_->mic_error));
  }
  co_return GatewayReadyAction::Rebound;
}

}  // namespace core::voice
