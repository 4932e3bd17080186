/*
 * Binds the loopback relay, later starts its accept loop, and builds the permission parameters
 * that let the app's pages reach it. bind returns a ShellRelay that holds the listener until
 * start_accept_loop takes it, so a caller can register sessions between the two calls.
 */
#include "app/relayhost/relayhost.hpp"

#include <boost/asio/co_spawn.hpp>

#include "base/log.hpp"
#include "core/relay/serve.hpp"

namespace app::relayhost {

namespace {

constexpr std::string_view kTarget = "Brindle";

}  // namespace

std::expected<ShellRelay, std::string> bind(const boost::asio::any_io_executor& ex,
                                            const std::vector<proto::url::Origin>& allowed) {
  auto bound = core::relay::Relay::bind(ex);
  if (!bound) return std::unexpected(bound.error());
  // Port 0 means no usable port, so it is reported as an error rather than handed on.
  if (bound->relay->port() == 0) return std::unexpected(std::string("relay port 0"));
  ShellRelay r;
  r.relay = std::move(bound->relay);
  r.executor = ex;
  r.listener.emplace(std::move(bound->listener));
  if (!allowed.empty()) r.page_origin = allowed.front().serialize();
  return r;
}

void start_accept_loop(ShellRelay& relay) {
  // A second call finds no listener and does nothing.
  if (!relay.listener) return;
  auto listener = std::move(*relay.listener);
  // A moved-from optional still counts as holding a value, so the reset is what makes a later call
  // return early.
  relay.listener.reset();
  boost::asio::co_spawn(relay.executor, core::relay::accept_loop(std::move(listener), relay.relay, relay.page_origin),
                        [](std::exception_ptr failed, boost::system::error_code ec) {
                          // Stays empty when the loop ended with neither an exception nor an error
                          // code, and then nothing is logged.
                          std::string why;
                          if (failed) {
                            try {
                              std::rethrow_exception(failed);
                            } catch (const std::exception& e) {
                              why = e.what();
                            } catch (...) {
                              why = "unknown exception";
                            }
                          } else if (ec) {
                            why = ec.message();
                          }
                          if (!why.empty()) base::log::error(kTarget, "relay stopped", {{"error", why}});
                        });
}

// The permission is a nested object holding its name, beside the setting and the origin.
json::Value loopback_grant(std::string_view origin, std::string_view permission) {
  json::Value descriptor = json::Value::object();
  descriptor.set("name", permission);
  json::Value p = json::Value::object();
  p.set("permission", std::move(descriptor));
  p.set("setting", "granted");
  p.set("origin", origin);
  return p;
}

}  // namespace app::relayhost
