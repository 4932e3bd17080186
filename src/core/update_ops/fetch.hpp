#pragma once
// Fetching from the update feed. A pinned instance whose pinned handshake
// fails gets one more try through a client that trusts the WebPKI roots
// alone (the escape hatch); what comes that way is trusted no more than
// anything else: the manifest's signature and the package's digest decide.
#include "core/core.hpp"
#include "core/error.hpp"
#include "net/client.hpp"
#include "net/config.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace core::update {

// The fetches of one update operation; never shared between operations.
struct UpdateFetch {
  net::client::NetClient shared;              // the core's client: pins first, WebPKI for the rest
  std::string url;                            // the feed's origin
  std::optional<net::NetConfig> webpki_config;  // only for a pinned https host
  std::optional<net::client::NetClient> webpki;  // built on first need
  bool escape_hatch = false;                  // set once a fetch came through the WebPKI client
};

UpdateFetch update_client_for_url(const Core& core, std::string_view url);

// `internal` when the host is not pinned or the client cannot be built.
std::expected<net::client::NetClient, CoreError> webpki_client(UpdateFetch& fetch);

// GET url + path; once the escape hatch has worked, straight through it.
boost::asio::awaitable<std::expected<net::client::Bytes, CoreError>> fetch(UpdateFetch& fetch, std::string_view path,
                                                                           std::string_view purpose,
                                                                           std::uint64_t limit);

}  // namespace core::update
