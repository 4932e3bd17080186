#pragma once
// The loopback relay as the shell runs it: bound before the core opens (the
// core registers the media server's sessions on it), its accept loop started
// by the setup step, and chromium told that the app's pages may reach it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/relayhost/grant.hpp"
#include "core/relay/relay.hpp"
#include "proto/url.hpp"

namespace app::relayhost {

struct ShellRelay {
  std::shared_ptr<core::relay::Relay> relay;
  // The listener's: the accept loop and every connection run there.
  boost::asio::any_io_executor executor;
  // Taken by the accept loop when it starts.
  std::optional<boost::asio::ip::tcp::acceptor> listener;
  // The origin whose requests the relay answers with CORS lines: the first
  // allowed origin, none when there is none.
  std::optional<std::string> page_origin;
};

// Binds on 127.0.0.1 with a port the system picks; the error is why not.
std::expected<ShellRelay, std::string> bind(const boost::asio::any_io_executor& ex,
                                            const std::vector<proto::url::Origin>& allowed);

// Starts the accept loop with the relay's listener (once). When the loop ends
// with an error it logs "relay stopped".
void start_accept_loop(ShellRelay& relay);

}  // namespace app::relayhost
