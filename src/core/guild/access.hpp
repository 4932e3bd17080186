#pragma once
// The road every REST operation on a guild host takes before it sends
// anything: the host named by a normalised origin, found in the host table,
// its gateway task running, its gateway session ready; then the host's guild
// session as the bearer token (never the account token). Also the gateway
// port through which the voice controller and typing queue frames, and the
// account session as the guild code uses it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/secret.hpp"
#include "core/core.hpp"
#include "core/error.hpp"
#include "core/guild/host.hpp"
#include "core/host/host.hpp"
#include "core/sync/clock.hpp"
#include "core/wire/gateway.hpp"
#include "net/client.hpp"

namespace core::guild {

namespace asio = boost::asio;

// How long an operation waits for a host's gateway session.
inline constexpr std::chrono::seconds kHostReadyDeadline{15};

// The clock the guild module waits on: the core's configured one, else the
// steady clock.
sync::Clock& guild_clock(const Core& core);

// Normalise, look up (never create: `host_unknown`), start the gateway task
// as far as allowed (`not_logged_in`), wait at most 15 s for a ready session,
// then copy out the guild session alone.
asio::awaitable<std::expected<host::HostTarget, CoreError>> host_request(CorePtr core, std::string host);

// The same road, giving the ready host's entry.
asio::awaitable<std::expected<HostPtr, CoreError>> ready_host(CorePtr core, std::string host);

// Waits until the host is `ready` with a guild session and gives a snapshot
// of its state (release it soon: a writer copies the state while a snapshot
// is held). A refused join gives the host's error (else `network`) at once;
// the deadline gives the host's last error, else `timeout`; a gone watch
// `internal`. Cancelling the caller leaves nothing behind.
asio::awaitable<std::expected<std::shared_ptr<const GuildState>, CoreError>> wait_host_ready(
    HostPtr host, sync::Clock::duration deadline, sync::Clock& clock);
// With the core's clock.
asio::awaitable<std::expected<std::shared_ptr<const GuildState>, CoreError>> wait_host_ready(
    CorePtr core, HostPtr host, sync::Clock::duration deadline = kHostReadyDeadline);

// The host's gateway task runs, or is started when connections are wanted
// (the module started, or a session held) on a strand of `ex`; else `not_logged_in`.
std::expected<void, CoreError> ensure_gateway(const CorePtr& core, const HostPtr& host, asio::any_io_executor ex);

// The module started, or the open profile logged in.
bool live_allowed(const Core& core);

// The account session in memory, else restored from the profile; its
// failure (`not_logged_in`, `profile_replaced`, the open's) as given.
asio::awaitable<std::expected<host::HostTarget, CoreError>> require_account_session(CorePtr core);

// ---------------------------------------------------------------------------
// The gateway port of the voice controller (and of typing).

// A ready host's session sends `op` and the host's answer (voice.joined or
// an error frame) comes back; the task ended: `network`; the session ended
// before answering: `network`; no answer in time: `timeout`.
asio::awaitable<std::expected<wire::gateway::ServerOp, CoreError>> gateway_request(CorePtr core, std::string host,
                                                                                 wire::gateway::ClientOp op,
                                                                                 std::chrono::milliseconds timeout);
// A ready host's session sends `op`; a closed queue: `network`.
asio::awaitable<std::expected<void, CoreError>> gateway_send(CorePtr core, std::string host,
                                                             wire::gateway::ClientOp op);
// Without waiting and without starting anything: `network` unless the host
// is ready with a session now.
std::expected<void, CoreError> gateway_send_now(const Core& core, std::string_view host, wire::gateway::ClientOp op);

// The same three as an interface, so the voice controller can be tested
// against a fake.
class GatewayPort {
 public:
  virtual ~GatewayPort() = default;
  virtual asio::awaitable<std::expected<wire::gateway::ServerOp, CoreError>> request(
      std::string host, wire::gateway::ClientOp op, std::chrono::milliseconds timeout) = 0;
  virtual asio::awaitable<std::expected<void, CoreError>> send(std::string host, wire::gateway::ClientOp op) = 0;
  virtual std::expected<void, CoreError> send_now(std::string_view host, wire::gateway::ClientOp op) = 0;
};

// The port over the core's hosts; it holds the core weakly (`internal` once it is gone).
std::shared_ptr<GatewayPort> gateway_port(WeakCore core);

}  // namespace core::guild
