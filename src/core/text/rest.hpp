#pragma once
// One request builder per text operation: each checks again every id it
// puts into the path (its callers may not have), fills the path, and sends
// one request through the host helpers with its method, label, body and
// answer limit. Single records and status-only requests are held to 64 KiB;
// lists and search pages to 2 MiB, without a time allowance.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/host/host.hpp"
#include "core/text/text.hpp"
#include "core/wire/guild.hpp"
#include "core/wire/invite.hpp"
#include "core/wire/message.hpp"
#include "core/wire/requests.hpp"

namespace core::text::rest {

using host::HostTarget;

Op<std::vector<wire::Message>> message_list(const HostTarget& t, std::string_view channel_id,
                                            const MessageAnchor& anchor, std::optional<std::uint32_t> limit);
Op<std::vector<wire::Message>> message_pins(const HostTarget& t, std::string_view channel_id);
Op<wire::SearchResp> message_search(const HostTarget& t, std::string_view guild_id, const SearchArgs& args);
Op<wire::Message> message_pin(const HostTarget& t, std::string_view message_id);
Op<void> message_unpin(const HostTarget& t, std::string_view message_id);
Op<wire::Message> message_send(const HostTarget& t, std::string_view channel_id, const wire::SendMessageReq& body);
Op<wire::Message> message_edit(const HostTarget& t, std::string_view message_id, const wire::EditMessageReq& body);
Op<void> message_delete(const HostTarget& t, std::string_view message_id);

Op<void> guild_leave(const HostTarget& t, std::string_view guild_id);
Op<void> guild_delete(const HostTarget& t, std::string_view guild_id);
Op<wire::Guild> guild_update(const HostTarget& t, std::string_view guild_id, const wire::GuildUpdateReq& body);

Op<wire::Channel> channel_create(const HostTarget& t, std::string_view guild_id, const wire::ChannelCreateReq& body);
// The one PATCH of a channel: rename, position, read-only, category, colour.
Op<wire::Channel> channel_update(const HostTarget& t, std::string_view channel_id, const wire::ChannelPatch& patch);
Op<void> channel_delete(const HostTarget& t, std::string_view channel_id);

Op<wire::Invite> invite_create(const HostTarget& t, std::string_view guild_id, const wire::InviteCreateReq& body);
// `code` as the pages gave it; normalised before it goes into the path.
Op<void> invite_revoke(const HostTarget& t, std::string_view code);
// The same for the code of a link: what the host tells of the invite (asked
// without a token on a first contact), and its accept (the body `{}`).
Op<wire::InvitePreview> invite_preview(const HostTarget& t, std::string_view code);
Op<wire::AcceptInviteResp> invite_accept(const HostTarget& t, std::string_view code);

}  // namespace core::text::rest
