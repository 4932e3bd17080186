/*
 * Fetches update files through the core's shared client and, when a pinned host fails its TLS
 * check, tries once more through a client without pins. update_client_for_url settles beforehand
 * whether that second way exists, fetch chooses the way, and webpki_client builds the second
 * client on first need. The state lives in UpdateFetch, so one success without pins sends the
 * operation's later fetches straight there.
 */
#include "core/update_ops/fetch.hpp"

#include "base/log.hpp"
#include "core/host/host.hpp"
#include "core/strings.hpp"

namespace core::update {

namespace {

constexpr std::string_view kTarget = "vellum_core::update";

// Only these two codes allow the second try; any other error goes back to the caller as it is.
bool tls_failure(const CoreError& e) {
  return e.code == CoreErrorCode::TlsUntrusted || e.code == CoreErrorCode::PinMismatch;
}

boost::asio::awaitable<std::expected<net::client::Bytes, CoreError>> attempt(const net::client::NetClient& client,
                                                                             const std::string& origin,
                                                                             std::string_view path,
                                                                             std::string_view purpose,
                                                                             std::uint64_t limit) {
  const host::HostTarget target{origin, std::nullopt, client};
  co_return co_await host::call(target, host::Verb::get, path, purpose, host::NoBody{}, limit);
}

}  // namespace

UpdateFetch update_client_for_url(const Core& core, std::string_view url) {
  UpdateFetch f{core.client, std::string(url), std::nullopt, std::nullopt, false};
  const auto host = origin_https_host(url);
  // Without a pin for the host the config stays empty, which rules out the second try.
  if (host && core.pins.get(*host)) {
    // Every setting of the shared client (resolver, roots, client header)
    // but the pins: its verifier checks every host by path building.
    f.webpki_config = net::NetConfig(core.net_config).without_pins();
    f.webpki_config->client_header = core.config.version;
  }
  return f;
}

std::expected<net::client::NetClient, CoreError> webpki_client(UpdateFetch& f) {
  // A failed build stores nothing, so the next call tries to build again.
  if (f.webpki) return *f.webpki;
  if (!f.webpki_config) return std::unexpected(CoreError::internal("no WebPKI client for this instance"));
  auto built = net::client::build_client(*f.webpki_config);
  if (!built) return std::unexpected(CoreError::internal(net::to_string(built.error())));
  f.webpki = std::move(*built);
  return *f.webpki;
}

// The state and both views are used across suspensions, so the caller must keep them alive until
// the coroutine finishes.
boost::asio::awaitable<std::expected<net::client::Bytes, CoreError>> fetch(UpdateFetch& f, std::string_view path,
                                                                           std::string_view purpose,
                                                                           std::uint64_t limit) {
  if (!f.escape_hatch) {
    auto got = co_await attempt(f.shared, f.url, path, purpose, limit);
    if (got) {
      base::log::info(kTarget, "update fetch", {{"host", f.url}, {"purpose", purpose}, {"path", "pinned"}});
      co_return got;
    }
    if (!tls_failure(got.error()) || !f.webpki_config) co_return got;
    base::log::warn(kTarget, "update fetch failed on the pinned TLS: one retry with WebPKI",
                    {{"host", f.url}, {"purpose", purpose}, {"code", code_name(got.error().code)}});
  }
  auto client = webpki_client(f);
  // The caller then sees the build error in place of the TLS one.
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto got = co_await attempt(*client, f.url, path, purpose, limit);
  if (!got) {
    base::log::info(kTarget, "update fetch failed through the escape hatch too",
                    {{"host", f.url}, {"purpose", purpose}, {"path", "webpki"}, {"code", code_name(got.error().code)}});
    co_return got;
  }
  // Set only after success: if the second try fails, the next fetch starts with the pins again.
  f.escape_hatch = true;
  base::log::warn(kTarget, "update fetch through the escape hatch (the signature and sha256 checks still apply)",
                  {{"host", f.url}, {"purpose", purpose}, {"path", "webpki"}});
  co_return got;
}

}  // namespace core::update
