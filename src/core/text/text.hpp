#pragma once
// The text operations on a guild host: message history, pins and search,
// pin, edit and delete; guild and channel management; invite create and
// revoke. Each checks its arguments, reaches the host through the host
// access road (its guild session as bearer token) and sends exactly one
// request, never retried; the host's answer, or the first failure, is the
// operation's answer. Nothing here changes local state: what the pages show
// afterwards comes from the reply and from the host's gateway events.
//
// Also the pure rules those operations share: the identifier check, the
// history and search paths, the channel colours, the invite options and
// the invite code.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.hpp"
#include "core/error.hpp"
#include "core/view/request.hpp"
#include "core/wire/guild.hpp"
#include "core/wire/invite.hpp"
#include "core/wire/message.hpp"
#include "core/wire/requests.hpp"

namespace core::text {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// Rules.

// A ULID text, unchanged; else `bad_request` "not an id". A text that passes
// holds nothing that needs escaping in a path or a query.
std::expected<void, CoreError> require_id(std::string_view text);

// Where a history page is anchored.
struct MessageAnchor {
  enum class Kind : std::uint8_t { None, Before, After, Around };
  Kind kind = Kind::None;
  std::string id;  // unchecked here: list_path checks it
  friend bool operator==(const MessageAnchor&, const MessageAnchor&) = default;

  // At most one of the three (an empty text counts as given); else
  // `bad_request` "at most one of before / after / around".
  static std::expected<MessageAnchor, CoreError> from_args(const std::optional<std::string>& before,
                                                           const std::optional<std::string>& after,
                                                           const std::optional<std::string>& around);
};

// A history page holds 1 to 50 messages, 50 unless asked otherwise.
inline constexpr std::uint32_t kPageMax = 50;
// A search page holds 1 to 25 hits; without a limit the host chooses.
inline constexpr std::uint32_t kSearchMax = 25;
// The search text, trimmed, in Unicode scalar values.
inline constexpr std::size_t kQueryMaxChars = 100;

// "/guild/v1/channels/{id}/messages?limit=n" and the anchor's parameter.
std::expected<std::string, CoreError> list_path(std::string_view channel_id, const MessageAnchor& anchor,
                                                std::optional<std::uint32_t> limit);

struct SearchArgs {
  std::string q{};
  std::optional<std::string> channel_id{}, author_id{}, has{}, before{}, after{};
  std::optional<std::uint32_t> limit{};
  static SearchArgs of(const view::request::MessageSearch& r);
};

// "/guild/v1/guilds/{id}/messages/search?q=…" and the given filters in a
// fixed order: channel_id, author_id, before, after, has, limit.
std::expected<std::string, CoreError> search_path(std::string_view guild_id, const SearchArgs& args);

// Every byte of the text but ASCII letters and digits as "%XX".
void append_percent_encoded(std::string& out, std::string_view text);

// The channel colours, in the order the pages offer them.
inline constexpr std::array<std::string_view, 9> kChannelColors = {"red",  "orange", "yellow", "green", "teal",
                                                                  "blue", "purple", "pink",   "grey"};
// Trimmed, ASCII case folded, one of the nine: its canonical name.
std::optional<std::string_view> parse_channel_color(std::string_view text);
// The same, or `bad_request` with the list of names.
std::expected<std::string, CoreError> channel_color_arg(std::string_view text);

// The invite dialog's choices.
inline constexpr std::array<std::uint64_t, 6> kInviteExpiries = {1800, 3600, 21600, 43200, 86400, 604800};
inline constexpr std::array<std::uint32_t, 6> kInviteUses = {1, 5, 10, 25, 50, 100};
// The body of an invite creation from options the dialog offers.
std::expected<wire::InviteCreateReq, CoreError> check_invite_options(std::optional<std::uint64_t> expires_in_s,
                                                                     bool never,
                                                                     std::optional<std::uint32_t> max_uses);

// The normalised code (hyphens dropped, upper case, I and L read as 1, O as
// 0, ten Crockford base32 characters); else `link_invalid` "bad invite code".
std::expected<std::string, CoreError> check_invite_code(std::string_view code);

// ---------------------------------------------------------------------------
// Operations, each as the dispatcher awaits it.

template <class T>
using Op = asio::awaitable<std::expected<T, CoreError>>;

Op<std::vector<wire::Message>> message_list(CorePtr core, view::request::MessageList r);
Op<std::vector<wire::Message>> message_pins(CorePtr core, view::request::MessagePins r);
Op<wire::SearchResp> message_search(CorePtr core, view::request::MessageSearch r);
Op<wire::Message> message_pin(CorePtr core, view::request::MessagePin r);
Op<void> message_unpin(CorePtr core, view::request::MessageUnpin r);
Op<wire::Message> message_edit(CorePtr core, view::request::MessageEdit r);
Op<void> message_delete(CorePtr core, view::request::MessageDelete r);

Op<void> guild_leave(CorePtr core, view::request::GuildLeave r);
Op<void> guild_delete(CorePtr core, view::request::GuildDelete r);
Op<wire::Guild> guild_update(CorePtr core, view::request::GuildUpdate r);

Op<wire::Channel> channel_create(CorePtr core, view::request::ChannelCreate r);
Op<wire::Channel> channel_update(CorePtr core, view::request::ChannelUpdate r);
Op<wire::Channel> channel_move(CorePtr core, view::request::ChannelMove r);
Op<wire::Channel> channel_color(CorePtr core, view::request::ChannelColor r);
Op<void> channel_delete(CorePtr core, view::request::ChannelDelete r);

Op<wire::Invite> invite_create(CorePtr core, view::request::InviteCreate r);
Op<void> invite_revoke(CorePtr core, view::request::InviteRevoke r);

}  // namespace core::text
