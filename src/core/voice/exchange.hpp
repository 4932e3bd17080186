#pragma once
// The two voice exchanges with a guild host's gateway: joining a channel
// (the host answers with the media server's token) and leaving it. Both run
// under the voice lock, awaited by the operation that holds it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>

#include "core/error.hpp"
#include "core/guild/access.hpp"
#include "core/sync/clock.hpp"
#include "core/wire/voice.hpp"

namespace core::voice {

namespace asio = boost::asio;

// Every voice frame reaches a host's gateway through this port.
using VoiceHostPort = guild::GatewayPort;

// How long the host has to answer a voice.join once its gateway is ready.
inline constexpr std::chrono::seconds kJoinAnswerTime{10};
// A voice.leave is best effort: it never holds up the caller longer, the
// wait for the host's readiness included.
inline constexpr std::chrono::seconds kLeaveDeadline{2};

inline constexpr std::string_view kControllerTarget = "vellum_core::voice::controller";

// The host's answer for exactly this guild and channel; a refusal keeps the
// host's code and detail; a late answer meant for an earlier request (another
// guild or channel) or any other frame is refused.
asio::awaitable<std::expected<wire::VoiceJoined, CoreError>> host_join(VoiceHostPort& port, std::string host,
                                                                       std::string guild_id, std::string channel_id);

// Sends voice.leave within 2 s on `clock`; every outcome is only logged.
asio::awaitable<void> host_leave(VoiceHostPort& port, sync::Clock& clock, std::string host);

}  // namespace core::voice
