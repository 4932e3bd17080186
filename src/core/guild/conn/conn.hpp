#pragma once
// One guild host's gateway task: the connection session (hello, resume or
// identify, ready, the live loop), the reconnect loop around it with its
// back-off, and the dispatched events applied to the host's state.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/core.hpp"
#include "core/error.hpp"
#include "core/guild/command.hpp"
#include "core/guild/conn/frames.hpp"
#include "core/guild/conn/rules.hpp"
#include "core/guild/host.hpp"
#include "core/sync/clock.hpp"
#include "core/wire/gateway.hpp"
#include "net/ws.hpp"

namespace core::guild {

// Starts the host's gateway task (the reconnect loop) on a strand of `ex`
// unless one runs; clears the join-refused mark first.
void ensure_task(const HostPtr& host, const CorePtr& core, asio::any_io_executor ex);

// The event rules as one change of the host's state, which wakes every
// receiver even when nothing changed; `user_id` as copied before.
EventEffect state_apply_event(HostConn& host, const wire::gateway::WireGuildEvent& event,
                              const std::optional<std::string>& user_id);

}  // namespace core::guild

namespace core::guild::conn {

// The fixed limits of a session and of the loop; tests shorten them.
struct Timing {
  std::chrono::milliseconds hello{10'000};   // the first frame after the websocket opened
  std::chrono::milliseconds answer{15'000};  // the answer to resume or identify
  std::chrono::milliseconds send{10'000};    // one frame out
  std::chrono::milliseconds tick{20'000};    // heartbeat period
  std::chrono::milliseconds silence{60'000};  // more than this without a frame drops the host
  double backoff_scale = 1.0;                // the reconnect loop's waits, scaled
  // What the ticks, the silence rule and the reconnect waits run on (never
  // null); tests hand it a manual clock.
  std::shared_ptr<sync::Clock> clock = sync::steady_clock();
};

// How a session ended.
struct SessionEnd {
  enum class Kind : std::uint8_t { Stopped, Failed, JoinRefused };
  Kind kind = Kind::Failed;
  std::optional<CoreError> error;  // none only for Stopped

  static SessionEnd stopped() { return {Kind::Stopped, std::nullopt}; }
  static SessionEnd failed(CoreError e) { return {Kind::Failed, std::move(e)}; }
  static SessionEnd join_refused(CoreError e) { return {Kind::JoinRefused, std::move(e)}; }
};

// What the gateway asks of other parts of the guild module; each is started
// as a task of its own on the given executor and never awaited. Unset:
// nothing is done. The guild module's start sets them.
struct AfterEffects {
  std::function<void(const asio::any_io_executor&, const CorePtr&, const std::string& origin)> index_save;
  std::function<void(const asio::any_io_executor&, const CorePtr&, const std::string& origin,
                     const std::string& guild_id)>
      refresh_joined_guild;
};
AfterEffects& after_effects();

// The value of `aud` in identity-token requests: the normalised origin.
std::expected<std::string, CoreError> audience(std::string_view origin);

// One frame as JSON text within the time: `timeout`, `network` or `internal`.
asio::awaitable<std::expected<void, CoreError>> send_op(net::client::WsStream& ws, const wire::gateway::ClientOp& op,
                                                        std::chrono::milliseconds within);

// An identity token for the host from the account instance.
asio::awaitable<std::expected<base::SecretString, CoreError>> fetch_identity_token(const CorePtr& core,
                                                                                   const std::string& aud,
                                                                                   const std::string& nonce);

// The error a host that declares this build too old ends the session with;
// publishes update.required for the own instance only.
asio::awaitable<CoreError> handle_too_old(const CorePtr& core, const std::string& origin, std::uint32_t& attempt,
                                          const net::ApiError& e);

// One dispatched event: applied under one state change, the after-effects
// started on `ex`, then guild.event published.
void apply_dispatch(const asio::any_io_executor& ex, const CorePtr& core, HostConn& host,
                    wire::gateway::WireGuildEvent event);

// The live loop's wait: a frame, a command (none: the queue closed) or a tick.
struct Tick {};
using Input = std::variant<ReadResult, std::optional<HostCommand>, Tick>;
asio::awaitable<Input> next_input(FrameReader& frames, CommandReceiver& commands, sync::Clock& clock,
                                  sync::Clock::time_point& next_tick, std::chrono::milliseconds period);

// The retry wait: a command (none: the queue closed) or the end of the wait.
struct TimerDone {};
using WaitInput = std::variant<std::optional<HostCommand>, TimerDone>;
asio::awaitable<WaitInput> wait_command_or_timer(CommandReceiver& commands, sync::Clock& clock,
                                                 sync::Clock::time_point until);

// One connection session, from the websocket to its end.
asio::awaitable<SessionEnd> run_session(CorePtr core, HostPtr host, CommandReceiver& commands, std::uint32_t& attempt,
                                        const Timing& timing = {});

// Sessions one after another with back-off between failures, until stopped,
// refused or the core is gone.
asio::awaitable<void> reconnect_loop(WeakCore core, HostPtr host, CommandReceiver commands, Timing timing = {});

}  // namespace core::guild::conn
