#pragma once
// Invites read from a link: what one leads to (invite.preview) and joining
// its guild (invite.accept), either over the REST API of a host the client
// is connected to, or, for a host new to the client, through the host's
// gateway with the code in its identify. A link's certificate pin is on
// trial in the shared pin table for the length of one operation and stays
// only when an accept succeeds.
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"
#include "core/error.hpp"
#include "core/host/host.hpp"
#include "core/host/links.hpp"
#include "core/view/request.hpp"
#include "core/view/status.hpp"

namespace core::text {

using host::InviteTarget;

// The link read (no request is made): its host, code and how the host is
// trusted (the pin table's pin, else the link's own after the home-instance
// rule); then refused unless an account can join: `needs_signup` on a fresh
// profile, the profile's own code when it is not usable.
boost::asio::awaitable<std::expected<InviteTarget, CoreError>> resolve_invite(CorePtr core, std::string_view text);

// The host (a lower-case name) is already reached through WebPKI: it is the
// account instance's, or a connected or remembered guild host without a pin.
boost::asio::awaitable<bool> host_known_without_pin(CorePtr core, std::string host);

boost::asio::awaitable<std::expected<view::InvitePreviewView, CoreError>> invite_preview(CorePtr core,
                                                                                      view::request::InvitePreview r);
boost::asio::awaitable<std::expected<view::GuildView, CoreError>> invite_accept(CorePtr core,
                                                                             view::request::InviteAccept r);

// The accept on a host the client is connected to (`host` carries its guild
// session); once the host accepted, the guild is fetched and shown, or, when
// that fails, the accept answer's guild is: no failure after the accept
// reaches the caller.
boost::asio::awaitable<std::expected<view::GuildView, CoreError>> accept_through_host(CorePtr core,
                                                                                   const InviteTarget& target,
                                                                                   const host::HostTarget& host,
                                                                                   std::string origin);

}  // namespace core::text
