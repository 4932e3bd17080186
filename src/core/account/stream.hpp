#pragma once
// The account stream: one websocket to the account instance per logged-in
// core, over which the instance reports profile changes, revoked sessions and
// a client too old to serve. The task authenticates with the session token,
// sends a heartbeat every 30 s, drops a connection that stayed silent for
// 90 s and reconnects with a back-off of 1 s doubling to 30 s, reset by
// "ready". It holds only a weak reference to the core and ends when the core
// is gone or when it has ended the local session itself.
#include "base/secret.hpp"
#include "core/core.hpp"
#include "core/error.hpp"
#include "core/host/host.hpp"
#include "core/sync/clock.hpp"
#include "core/wire/account.hpp"
#include "core/wire/profile.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace core::account::stream {

namespace asio = boost::asio;

inline constexpr std::string_view kTarget = "vellum_core::account::stream";
inline constexpr std::chrono::seconds kPeriod{30};
inline constexpr std::chrono::seconds kSilence = 3 * kPeriod;
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{30};
inline constexpr std::chrono::seconds kTooOldWait{30};
inline constexpr std::uint64_t kMessageCap = 1'048'576;
inline constexpr std::chrono::seconds kCloseWait{10};

// How one connection ended.
enum class Outcome : std::uint8_t {
  Lost,      // broke, went silent, or closed for a reason that says nothing about the session
  Ended,     // the instance says the session ended; confirmed with a probe first
  Replaced,  // this device was replaced by another one
  TooOld,    // the instance refuses this client version
};

// What the instance says of the session when asked.
enum class SessionProbe : std::uint8_t { Keep, Ended, Replaced };

// What the task asks of the session it belongs to.
struct Env {
  // The current session as a request target (its origin, token and the
  // core's client), or the reason there is none.
  std::function<std::expected<host::HostTarget, CoreError>(Core&)> session;
  // A fresh profile from the instance: cached, put into the session, announced.
  std::function<asio::awaitable<void>(CorePtr, wire::Profile)> publish_profile;
  // Takes the task out of the core's slot and ends the local session.
  std::function<asio::awaitable<void>(CorePtr, bool replaced)> end_session;
};

// "wss://<host[:port]>/acct/v1/stream" for an https origin; none otherwise.
std::optional<std::string> stream_url(std::string_view origin);

// The back-off after `current` ran out: twice as long, at most 30 s.
std::chrono::seconds next_backoff(std::chrono::seconds current);

// The `op` of a frame this build does not know, for the log: the string
// member `op` of a JSON object, else empty; at most 64 characters.
std::string frame_op(std::string_view text);

// The probe's verdict from the answer of GET /acct/v1/me: only the two
// session codes end the session; any other failure keeps it.
SessionProbe probe_verdict(const std::expected<wire::MeResp, CoreError>& answer);

// Asks the account instance whether the session still holds.
asio::awaitable<SessionProbe> probe_session(const Env& env, Core& core);

// The task body: the core's own session, the steady clock. Started by
// account::start_stream on a strand, bound to the slot's cancellation.
asio::awaitable<void> run(WeakCore core, std::string origin, base::SecretString token);

// The session hooks over the core's current session.
Env standard_env();

// The task body, with the session hooks and the clock it waits on.
asio::awaitable<void> run(WeakCore core, std::string origin, base::SecretString token, Env env,
                          std::shared_ptr<sync::Clock> clock);

}  // namespace core::account::stream
