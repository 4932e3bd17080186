/*
 * Probes the health URL of a configured instance and gives the page one answer for it. An absent,
 * unconfigured or invalid target is answered at once; a ready one is fetched and then checked for
 * status, record and identity in that order, the first failed check deciding the code. Failures
 * from the request onwards go through one helper that logs and builds the answer. The page command
 * resolves with whatever the probe gives, so the page sees a failed probe as a value and not as a
 * rejection.
 */
#include "app/instance.hpp"

#include <fmt/format.h>

#include <limits>

#include "app/state.hpp"
#include "base/log.hpp"
#include "json/record.hpp"
#include "proto/url.hpp"

namespace app::instance {

namespace {

constexpr std::string_view kTarget = "Brindle::instance";

using core::view::instance_probe::Error;
using core::view::instance_probe::Ok;

}  // namespace

ProbeFailure probe_failure(const net::NetError& e) {
  using K = net::NetError::Kind;
  // There is no default label, so a compiler that warns about unhandled enumerators points out a
  // kind added later; the return after the switch covers such a value until then.
  switch (e.kind()) {
    case K::InvalidUrl:
    case K::Scheme:
    case K::TlsProvider:
    case K::Config: return ProbeFailure::Config;
    case K::Resolve: {
      // A refused address arrives as a resolve error too and is told apart only by its detail,
      // which may be null; then the code is Resolve.
      const auto* r = e.resolve_error();
      return r && r->kind == net::ResolveError::Kind::Blocked ? ProbeFailure::Blocked : ProbeFailure::Resolve;
    }
    case K::Tls: return ProbeFailure::Tls;
    case K::Connect:
    case K::WebSocket:
    case K::Http: return ProbeFailure::Connect;
    case K::Timeout: return ProbeFailure::Timeout;
    case K::Status: return ProbeFailure::HttpStatus;
    case K::TooLarge:
    case K::Decode: return ProbeFailure::Body;
  }
  return ProbeFailure::Connect;
}

std::uint32_t saturating_ms(std::chrono::nanoseconds d) {
  // The cast cuts towards zero. Negative values must go before the unsigned cast, or -1 would come
  // out as the maximum, and the limit is compared in 64 bits, or 4,294,967,296 would wrap to 0.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint64_t>(ms) > kMax ? kMax : static_cast<std::uint32_t>(ms);
}

// The detail goes into the answer but not into the log, which gets the code in its JSON spelling,
// such as "http_status".
InstanceProbe probe_failed(const InstanceEndpoint& endpoint, std::string origin, ProbeFailure code, std::string detail) {
  base::log::warn(kTarget, "instance healthz failed",
                  {{"code", json::to_value(code).as_string()},
                   {"system_dns_lookups", endpoint.client.system_dns_lookups()}});
  return Error{std::move(origin), code, std::move(detail)};
}

boost::asio::awaitable<InstanceProbe> check_instance(std::shared_ptr<const InstanceTarget> target) {
  if (!target) co_return core::view::instance_probe::Unconfigured{};
  if (std::holds_alternative<Unconfigured>(target->kind)) co_return core::view::instance_probe::Unconfigured{};
  if (const auto* bad = std::get_if<Invalid>(&target->kind)) co_return Error{bad->origin, ProbeFailure::Config, bad->error};
  // Reached only for Ready; std::get would throw for another kind. The reference stays valid
  // across the co_await because the target parameter lives in the coroutine's frame and shares
  // ownership of the endpoint.
  const InstanceEndpoint& ep = *std::get<Ready>(target->kind).endpoint;

  const auto start = std::chrono::steady_clock::now();
  std::string origin = trim_trailing_slashes(ep.base_url);
  // Checked, logged as outbound and sent by the client, which reads the
  // whole body (at most kMaxHealthBody) before the status is looked at.
  auto answer = co_await net::client::get(ep.client, ep.health_url, "instance-healthz");
  if (!answer) co_return probe_failed(ep, std::move(origin), probe_failure(answer.error()), net::to_string(answer.error()));
  if (answer->status != 200)
    co_return probe_failed(ep, std::move(origin), ProbeFailure::HttpStatus, fmt::format("HTTP {}", answer->status));
  const std::string_view body(reinterpret_cast<const char*>(answer->body.data()), answer->body.size());
  auto health = json::from_json<core::wire::Healthz>(body);
  if (!health)
    co_return probe_failed(ep, std::move(origin), ProbeFailure::Body, "not a Healthz: " + json::to_string(health.error()));

  std::string host;
  if (auto base = proto::url::parse(ep.base_url)) host = std::string(base->hostname());
  // Byte for byte: another daemon, or a record for another spelling of the
  // name, is not this instance answering.
  if (health->service != kDaemonName || health->name != host)
    co_return probe_failed(ep, std::move(origin), ProbeFailure::Mismatch,
                           fmt::format("service {} name {}, expected {} {}", health->service, health->name, kDaemonName, host));

  const std::uint32_t elapsed = saturating_ms(std::chrono::steady_clock::now() - start);
  base::log::info(kTarget, "instance healthz",
                  {{"ok", health->ok},
                   {"account", health->has_role(core::wire::HostRole::Account)},
                   {"community", health->has_role(core::wire::HostRole::Community)},
                   {"elapsed_ms", elapsed},
                   {"system_dns_lookups", ep.client.system_dns_lookups()}});
  // The record's own ok flag is passed on, not judged: an instance reporting false still gives an
  // answer of kind ok.
  co_return Ok{std::move(origin), std::move(*health), elapsed};
}

boost::asio::awaitable<void> check_instance_command(std::shared_ptr<const InstanceTarget> target,
                                                    shell::Resolver resolver) {
  const InstanceProbe probe = co_await check_instance(std::move(target));
  resolver.resolve(json::to_value(probe));
}

}  // namespace app::instance
