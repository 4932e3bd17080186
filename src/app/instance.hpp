#pragma once
// check_instance: whether the instance the shell watches answers its health
// endpoint as the instance daemon of the expected host does. No start of
// this program prepares such an instance, so the target stays unconfigured
// there; a prepared one is probed as below.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/shell/web_shell.hpp"
#include "core/view/status.hpp"
#include "net/client.hpp"
#include "net/errors.hpp"

namespace app::instance {

// The name the instance daemon gives itself in its health answer.
inline constexpr std::string_view kDaemonName = "vizariz";
// A health answer is a few hundred bytes; more is read no further.
inline constexpr std::uint64_t kMaxHealthBody = 65'536;

using core::view::InstanceProbe;
using core::view::ProbeFailure;

struct InstanceEndpoint {
  std::string base_url;
  std::string health_url;
  // Its own trust, deadlines and redirect rules; its resolver counts the
  // system lookups it made.
  net::client::NetClient client;
};

struct Unconfigured {};
struct Invalid {
  std::string origin;
  std::string error;
};
struct Ready {
  std::shared_ptr<const InstanceEndpoint> endpoint;
};
struct InstanceTarget {
  std::variant<Unconfigured, Invalid, Ready> kind;
};

// The probe's code for a failure of the client.
ProbeFailure probe_failure(const net::NetError& e);

// Whole milliseconds, 4,294,967,295 when they do not fit.
std::uint32_t saturating_ms(std::chrono::nanoseconds d);

// Logs WARN "instance healthz failed" and builds the error answer.
InstanceProbe probe_failed(const InstanceEndpoint& endpoint, std::string origin, ProbeFailure code, std::string detail);

// The probe of one target; never fails (a failure is an answer of kind error).
boost::asio::awaitable<InstanceProbe> check_instance(std::shared_ptr<const InstanceTarget> target);

// The page command: the probe of the state's target, always resolved.
boost::asio::awaitable<void> check_instance_command(std::shared_ptr<const InstanceTarget> target,
                                                    shell::Resolver resolver);

}  // namespace app::instance
