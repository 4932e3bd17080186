/*
 * Turns each text operation into one request to a host target. Most functions check their one id
 * with require_id, or their code with check_invite_code, join the path with under and await a host
 * helper; message_list and message_search get a finished path from list_path and search_path
 * instead. A failed check returns its error before anything is sent. These are coroutines that
 * hold their references and string views as given, so the target, ids and bodies must stay alive
 * until the result is awaited.
 */
#include "core/text/rest.hpp"

#include <string>
#include <utility>

namespace core::text::rest {

namespace {

using host::Verb;

// The body of a pin and of an invite accept: an empty object.
struct EmptyReq {
  friend bool operator==(const EmptyReq&, const EmptyReq&) = default;
  // The record names no fields, so it is written as {}.
  friend constexpr auto json_record(json::tag<EmptyReq>) { return json::record<EmptyReq>("EmptyReq"); }
};

// Joins the pieces without escaping, so the id must have passed its check first: a slash or
// question mark in it would change which path is asked for.
std::string under(std::string_view prefix, std::string_view id, std::string_view suffix = {}) {
  std::string path;
  path.reserve(prefix.size() + id.size() + suffix.size());
  path.append(prefix).append(id).append(suffix);
  return path;
}

}  // namespace

Op<std::vector<wire::Message>> message_list(const HostTarget& t, std::string_view channel_id,
                                            const MessageAnchor& anchor, std::optional<std::uint32_t> limit) {
  // list_path checks both the channel and the anchor id and clamps the limit, so 500 goes out as
  // limit=50.
  auto path = list_path(channel_id, anchor, limit);
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await host::fetch_json<std::vector<wire::Message>>(t, *path, "message list", host::kListLimit);
}

// No limit or anchor is sent, so the host decides how many pins come back and kListLimit bounds
// the answer.
Op<std::vector<wire::Message>> message_pins(const HostTarget& t, std::string_view channel_id) {
  if (auto ok = require_id(channel_id); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::string path = under("/guild/v1/channels/", channel_id, "/pins");
  co_return co_await host::fetch_json<std::vector<wire::Message>>(t, path, "message pins", host::kListLimit);
}

Op<wire::SearchResp> message_search(const HostTarget& t, std::string_view guild_id, const SearchArgs& args) {
  // search_path trims and escapes the text and checks the ids and filters, so nothing is checked
  // again here.
  auto path = search_path(guild_id, args);
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await host::fetch_json<wire::SearchResp>(t, *path, "message search", host::kListLimit);
}

Op<wire::Message> message_pin(const HostTarget& t, std::string_view message_id) {
  if (auto ok = require_id(message_id); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::string path = under("/guild/v1/messages/", message_id, "/pin");
  // A pin has nothing to say beyond its path, yet exchange_json sends a body, hence EmptyReq.
  co_return co_await host::exchange_json<wire::Message>(t, Verb::put, path, "message pin", EmptyReq{});
}

// Uses the same path as message_pin; the verb alone tells the two apart, and no message comes
// back.
Op<void> message_unpin(const HostTarget& t, std::string_view message_id) {
  if (auto ok = require_id(message_id); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::string path = under("/guild/v1/messages/", message_id, "/pin");
  co_return co_await host::send_json(t, Verb::delete_, path, "message unpin");
}

// Only the channel id is checked here. The body is passed on as it came.
Op<wire::Message> message_send(const HostTarget& t, std::string_view channel_id, const wire::SendMessageReq& body) {
  if (auto ok = require_id(channel_id); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::string path = under("/guild/v1/channels/", channel_id, "/messages");
  co_return co_await host::exchange_json<wire::Message>(t, Verb::post, path, "message send", body);
}

// The path names the message alone, without its channel. message_delete uses the same one with
// another verb.
Op<wire::Message> message_edit(const HostTarget& t, std::string_view message_id, const wire::EditMessageReq& body) {
  if (auto ok = require_id(message_id); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::string path = under("/guild/v1/messages/", message_id);
  co_return co_await host::exchange_json<wire::Message>(t, Verb::patch, path, "message edit", body);
}

Op<void> message_delete(const HostTarget& t, std::string_view message_id) {
  if (auto ok = require_id(message_id); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::string path = under("/guild/v1/messages/", message_id);
  co_return co_await host::send_json(t, Verb::delete_, path, "message delete");
}

Op<void> guild_leave(const HostTarget& t, std::string_view guild_id) {
  if (auto ok = require_id(guild_id); !ok) co_return std::unexpected(std::move(ok.error()));
  // This suffix is all that separates leaving from guild_delete: both send DELETE under the same
  // guild path, and without it the request would be for the guild itself.
  const std::string path = under("/guild/v1/guilds/", guild_id, "/members/@me");
  co_return co_await host::send_json(t, Verb::delete_, path, "guild leave");
}

Op<void> guild_delete(const HostTarget& t, std::string_view guild_id) {
  if (auto ok = require_id(guild_id); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::string path = under("/guild/v1/guilds/", guild_id);
  co_return co_await host::send_json(t, Verb::delete_, path, "guild delete");
}

Op<wire::Guild> guild_update(const HostTarget& t, std::string_view guild_id, const wire::GuildUpdateReq& body) {
  if (auto ok = require_id(guild_id); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::string path = under("/guild/v1/guilds/", guild_id);
  co_return co_await host::exchange_json<wire::Guild>(t, Verb::patch, path, "guild update", body);
}

// A new channel has no id yet, so it is created under its guild; update and delete then address it
// by its own id.
Op<wire::Channel> channel_create(const HostTarget& t, std::string_view guild_id, const wire::ChannelCreateReq& body) {
  if (auto ok = require_id(guild_id); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::string path = under("/guild/v1/guilds/", guild_id, "/channels");
  co_return co_await host::exchange_json<wire::Channel>(t, Verb::post, path, "channel create", body);
}

Op<wire::Channel> channel_update(const HostTarget& t, std::string_view channel_id, const wire::ChannelPatch& patch) {
  if (auto ok = require_id(channel_id); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::string path = under("/guild/v1/channels/", channel_id);
  co_return co_await host::exchange_json<wire::Channel>(t, Verb::patch, path, "channel update", patch);
}

Op<void> channel_delete(const HostTarget& t, std::string_view channel_id) {
  if (auto ok = require_id(channel_id); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::string path = under("/guild/v1/channels/", channel_id);
  co_return co_await host::send_json(t, Verb::delete_, path, "channel delete");
}

// The options are not checked here; check_invite_options is what builds a request limited to the
// offered choices.
Op<wire::Invite> invite_create(const HostTarget& t, std::string_view guild_id, const wire::InviteCreateReq& body) {
  if (auto ok = require_id(guild_id); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::string path = under("/guild/v1/guilds/", guild_id, "/invites");
  co_return co_await host::exchange_json<wire::Invite>(t, Verb::post, path, "invite create", body);
}

Op<void> invite_revoke(const HostTarget& t, std::string_view code) {
  auto normal = check_invite_code(code);
  if (!normal) co_return std::unexpected(std::move(normal.error()));
  // The path takes the normalised code, not the argument: abcde-12345 goes out as ABCDE12345.
  const std::string path = under("/guild/v1/invites/", *normal);
  co_return co_await host::send_json(t, Verb::delete_, path, "invite revoke");
}

Op<wire::InvitePreview> invite_preview(const HostTarget& t, std::string_view code) {
  auto normal = check_invite_code(code);
  if (!normal) co_return std::unexpected(std::move(normal.error()));
  // The path is a temporary, which lives until the whole co_await expression ends and so outlasts
  // the request.
  co_return co_await host::get_json<wire::InvitePreview>(t, under("/guild/v1/invites/", *normal), "invite preview");
}

Op<wire::AcceptInviteResp> invite_accept(const HostTarget& t, std::string_view code) {
  auto normal = check_invite_code(code);
  if (!normal) co_return std::unexpected(std::move(normal.error()));
  // The suffix keeps an accept apart from the preview and the revoke, which use the bare code
  // path.
  const std::string path = under("/guild/v1/invites/", *normal, "/accept");
  co_return co_await host::exchange_json<wire::AcceptInviteResp>(t, Verb::post, path, "invite accept", EmptyReq{});
}

}  // namespace core::text::rest
