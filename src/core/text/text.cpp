/*
 * Carries out the page's requests on messages, guilds, channels and invites by passing them to the
 * guild's host. The first half holds plain rules that check arguments and build request paths; the
 * second half holds one coroutine per request. Each coroutine resolves the host text through
 * guild::host_request and then awaits the matching rest call, and an error at either step goes
 * back to the caller as the result. Many check their arguments before the host is resolved, so a
 * bad argument is reported ahead of a host problem; others resolve the host first, and that order
 * decides which error the caller sees.
 */
#include "core/text/text.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/guild/access.hpp"
#include "core/text/rest.hpp"
#include "proto/links.hpp"
#include "proto/text.hpp"
#include "proto/ulid.hpp"

namespace core::text {

namespace {

std::unexpected<CoreError> refuse(std::string_view detail) {
  return std::unexpected(CoreError::bad_request(std::string(detail)));
}

// The largest 32-bit value, 4294967295, has ten digits, so the buffer always suffices and the
// error code needs no look. to_chars writes no terminator, hence the append up to its end pointer.
void append_number(std::string& out, std::uint32_t n) {
  char buf[10];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// The parameter and its id, which must be one.
std::expected<void, CoreError> append_id_param(std::string& out, std::string_view key, std::string_view id) {
  // The id is appended without percent-encoding, so it has to pass the check first. On a refusal
  // the output is left as it was.
  if (auto ok = require_id(id); !ok) return ok;
  out.append("&").append(key).append("=").append(id);
  return {};
}

// Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). The neighbours stay
// out, as '@' becomes 0x60 and '[' becomes 0x7B. Unlike isalnum, the answer does not depend on the
// locale.
bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// Only the first text is folded; the second must be in lower case already, or its capitals never
// match.
bool equals_ascii_nocase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto c = static_cast<unsigned char>(a[i]);
    const auto folded = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (folded != lower[i]) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Rules.

std::expected<void, CoreError> require_id(std::string_view text) {
  if (!proto::ulid::is_ulid(text)) return refuse("not an id");
  return {};
}

std::expected<MessageAnchor, CoreError> MessageAnchor::from_args(const std::optional<std::string>& before,
                                                                 const std::optional<std::string>& after,
                                                                 const std::optional<std::string>& around) {
  // Presence is what counts, so an empty string is an anchor too. The id itself is not checked
  // here; list_path does that when it writes the parameter.
  const int given = int(before.has_value()) + int(after.has_value()) + int(around.has_value());
  if (given > 1) return refuse("at most one of before / after / around");
  if (before) return MessageAnchor{Kind::Before, *before};
  if (after) return MessageAnchor{Kind::After, *after};
  if (around) return MessageAnchor{Kind::Around, *around};
  return MessageAnchor{};
}

std::expected<std::string, CoreError> list_path(std::string_view channel_id, const MessageAnchor& anchor,
                                                std::optional<std::uint32_t> limit) {
  if (auto ok = require_id(channel_id); !ok) return std::unexpected(std::move(ok.error()));
  // A missing limit asks for the largest page, 0 becomes 1, and anything above kPageMax is cut
  // down to it. An odd limit is therefore never an error.
  const std::uint32_t n = std::clamp<std::uint32_t>(limit.value_or(kPageMax), 1, kPageMax);
  std::string path;
  path.reserve(96);
  path.append("/guild/v1/channels/").append(channel_id).append("/messages?limit=");
  append_number(path, n);
  std::string_view key;
  switch (anchor.kind) {
    // Without an anchor the path is complete, and the id, which has no meaning then, is not
    // checked.
    case MessageAnchor::Kind::None: return path;
    case MessageAnchor::Kind::Before: key = "before"; break;
    case MessageAnchor::Kind::After: key = "after"; break;
    case MessageAnchor::Kind::Around: key = "around"; break;
  }
  if (auto ok = append_id_param(path, key, anchor.id); !ok) return std::unexpected(std::move(ok.error()));
  return path;
}

SearchArgs SearchArgs::of(const view::request::MessageSearch& r) {
  // The values go by position and several are optional texts, so two swapped ones, such as before
  // and after, would still compile.
  return SearchArgs{r.q, r.channel_id, r.author_id, r.has, r.before, r.after, r.limit};
}

// Works byte by byte: all but ASCII letters and digits is escaped, even '-' and '.', which a URL
// would allow bare. A space becomes %20, and a two-byte UTF-8 character such as 0xC3 0xA9 becomes
// %C3%A9.
void append_percent_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // Needed where char is signed: a byte above 0x7F would be negative, and its shifted value
    // would index outside the hex digits.
    const auto c = static_cast<unsigned char>(ch);
    if (ascii_alnum(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

std::expected<std::string, CoreError> search_path(std::string_view guild_id, const SearchArgs& args) {
  if (auto ok = require_id(guild_id); !ok) return std::unexpected(std::move(ok.error()));
  // Length is measured on the trimmed text, and that same text is sent, so a query of blanks alone
  // is refused as empty.
  const std::string_view q = proto::text::trim(args.q);
  const std::size_t chars = proto::text::scalar_count(q);
  if (chars < 1 || chars > kQueryMaxChars) return refuse("q: 1-100 characters");
  std::string path;
  // Room for the worst case, in which each byte of the query turns into three.
  path.reserve(64 + q.size() * 3);
  path.append("/guild/v1/guilds/").append(guild_id).append("/messages/search?q=");
  append_percent_encoded(path, q);
  // Pointers avoid copying the texts. The order of this table is the order of the parameters in
  // the path.
  const std::pair<std::string_view, const std::optional<std::string>*> ids[] = {
      {"channel_id", &args.channel_id},
      {"author_id", &args.author_id},
      {"before", &args.before},
      {"after", &args.after}};
  for (const auto& [key, value] : ids) {
    // One star gives the optional, two give its text. An id that is present but malformed fails
    // the whole search instead of being dropped.
    if (!*value) continue;
    if (auto ok = append_id_param(path, key, **value); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (args.has) {
    static constexpr std::string_view kHas[] = {"attachment", "image", "file", "link"};
    // The comparison is exact, so "Image" is refused. Since only these four words pass, the value
    // can be appended without encoding.
    if (std::find(std::begin(kHas), std::end(kHas), *args.has) == std::end(kHas)) {
      return refuse("has: attachment, image, file or link");
    }
    path.append("&has=").append(*args.has);
  }
  // Unlike in list_path, a missing limit leaves the parameter out; a given one is brought into 1
  // to kSearchMax.
  if (args.limit) {
    path.append("&limit=");
    append_number(path, std::clamp<std::uint32_t>(*args.limit, 1, kSearchMax));
  }
  return path;
}

std::optional<std::string_view> parse_channel_color(std::string_view text) {
  const std::string_view t = proto::text::trim(text);
  for (const auto name : kChannelColors) {
    // Returns the table's spelling, not the caller's, so "Teal" comes back as "teal".
    if (equals_ascii_nocase(t, name)) return name;
  }
  return std::nullopt;
}

std::expected<std::string, CoreError> channel_color_arg(std::string_view text) {
  const auto color = parse_channel_color(text);
  if (!color) return refuse("color: red, orange, yellow, green, teal, blue, purple, pink or grey");
  return std::string(*color);
}

std::expected<wire::InviteCreateReq, CoreError> check_invite_options(std::optional<std::uint64_t> expires_in_s,
                                                                     bool never,
                                                                     std::optional<std::uint32_t> max_uses) {
  // Giving neither is accepted, and so is leaving out max_uses; the absent values are passed on as
  // absent. Only a value that is present must be in its list.
  if (never && expires_in_s) return refuse("never and expires_in_s are exclusive");
  if (expires_in_s && std::ranges::find(kInviteExpiries, *expires_in_s) == kInviteExpiries.end()) {
    return refuse("expires_in_s: one of the dialog's options");
  }
  if (max_uses && std::ranges::find(kInviteUses, *max_uses) == kInviteUses.end()) {
    return refuse("max_uses: one of the dialog's options");
  }
  return wire::InviteCreateReq{expires_in_s, never, max_uses};
}

std::expected<std::string, CoreError> check_invite_code(std::string_view code) {
  // On success the caller gets the normal form the link rules produce, not the text it passed in.
  // A failure is LinkInvalid and not the bad request used by the other rules here, so callers can
  // tell the two apart.
  auto normal = proto::links::check_invite_code(code);
  if (!normal) return std::unexpected(CoreError::make(CoreErrorCode::LinkInvalid, to_string(normal.error())));
  return std::move(*normal);
}

// ---------------------------------------------------------------------------
// Messages.

Op<std::vector<wire::Message>> message_list(CorePtr core, view::request::MessageList r) {
  auto anchor = MessageAnchor::from_args(r.before, r.after, r.around);
  if (!anchor) co_return std::unexpected(std::move(anchor.error()));
  // Built once to check, before the host is looked at.
  if (auto path = list_path(r.channel_id, *anchor, r.limit); !path) co_return std::unexpected(std::move(path.error()));
  // The request was taken by value and lives in the coroutine's frame, so its fields stay valid
  // across the waits. Only the host text is moved out; the channel id is still needed below.
  auto target = co_await guild::host_request(std::move(core), std::move(r.guild.host));
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return co_await rest::message_list(*target, r.channel_id, *anchor, r.limit);
}

Op<std::vector<wire::Message>> message_pins(CorePtr core, view::request::MessagePins r) {
  if (auto ok = require_id(r.channel_id); !ok) co_return std::unexpected(std::move(ok.error()));
  auto target = co_await guild::host_request(std::move(core), std::move(r.guild.host));
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return co_await rest::message_pins(*target, r.channel_id);
}

Op<wire::SearchResp> message_search(CorePtr core, view::request::MessageSearch r) {
  // A copy of the search fields, used for both the check and the call, so that both see the same
  // values.
  const SearchArgs args = SearchArgs::of(r);
  // The path is built only for its checks and then dropped: a bad id, query or filter is reported
  // without resolving the host.
  if (auto path = search_path(r.guild.guild_id, args); !path) co_return std::unexpected(std::move(path.error()));
  auto target = co_await guild::host_request(std::move(core), std::move(r.guild.host));
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return co_await rest::message_search(*target, r.guild.guild_id, args);
}

Op<wire::Message> message_pin(CorePtr core, view::request::MessagePin r) {
  // A malformed id ends the request here, before the host is resolved; unpinning keeps the same
  // order.
  if (auto ok = require_id(r.message_id); !ok) co_return std::unexpected(std::move(ok.error()));
  auto target = co_await guild::host_request(std::move(core), std::move(r.guild.host));
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return co_await rest::message_pin(*target, r.message_id);
}

Op<void> message_unpin(CorePtr core, view::request::MessageUnpin r) {
  if (auto ok = require_id(r.message_id); !ok) co_return std::unexpected(std::move(ok.error()));
  auto target = co_await guild::host_request(std::move(core), std::move(r.guild.host));
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return co_await rest::message_unpin(*target, r.message_id);
}

// Edit and delete reach the host first; their builder checks the id.
Op<wire::Message> message_edit(CorePtr core, view::request::MessageEdit r) {
  auto target = co_await guild::host_request(std::move(core), std::move(r.guild.host));
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The content goes as given: the host decides what it accepts.
  const wire::EditMessageReq body{std::move(r.content)};
  co_return co_await rest::message_edit(*target, r.message_id, body);
}

Op<void> message_delete(CorePtr core, view::request::MessageDelete r) {
  auto target = co_await guild::host_request(std::move(core), std::move(r.guild.host));
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return co_await rest::message_delete(*target, r.message_id);
}

// ---------------------------------------------------------------------------
// Guild management: the host first, the guild id after.

Op<void> guild_leave(CorePtr core, view::request::GuildLeave r) {
  // Moving the host text out leaves guild_id, its neighbour in the same struct, intact for the
  // call below.
  auto target = co_await guild::host_request(std::move(core), std::move(r.guild.host));
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return co_await rest::guild_leave(*target, r.guild.guild_id);
}

Op<void> guild_delete(CorePtr core, view::request::GuildDelete r) {
  auto target = co_await guild::host_request(std::move(core), std::move(r.guild.host));
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return co_await rest::guild_delete(*target, r.guild.guild_id);
}

Op<wire::Guild> guild_update(CorePtr core, view::request::GuildUpdate r) {
  auto target = co_await guild::host_request(std::move(core), std::move(r.guild.host));
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Neither the name nor the upload limit is checked here. The body is a local of the coroutine,
  // so it outlives the awaited call.
  const wire::GuildUpdateReq body{std::move(r.name), r.max_upload_mb};
  co_return co_await rest::guild_update(*target, r.guild.guild_id, body);
}

// ---------------------------------------------------------------------------
// Channels. Only channel.create uses the guild id; the others name the
// channel alone and use only the host of their guild.

Op<wire::Channel> channel_create(CorePtr core, view::request::ChannelCreate r) {
  // All arguments are checked before the host is resolved, and none is moved from until the body
  // is built.
  if (auto ok = require_id(r.guild.guild_id); !ok) co_return std::unexpected(std::move(ok.error()));
  switch (r.kind) {
    case wire::ChannelKind::Unknown: co_return refuse("kind: text, voice or category");
    case wire::ChannelKind::Category:
      // An explicit read_only of false passes for a category, the same as leaving it out; only
      // true is refused. A parent is refused whatever its text.
      if (r.parent_id || r.read_only.value_or(false)) {
        co_return refuse("a category has no category and no read-only switch");
      }
      break;
    case wire::ChannelKind::Text:
    case wire::ChannelKind::Voice:
      // The parent is optional: without one there is nothing to check, and the body carries none.
      if (r.parent_id) {
        if (auto ok = require_id(*r.parent_id); !ok) co_return std::unexpected(std::move(ok.error()));
      }
      break;
  }
  std::optional<std::string> color;
  if (r.color) {
    // The body gets the canonical name, so "Red" is sent as "red". With no colour in the request
    // the field stays empty.
    auto canonical = channel_color_arg(*r.color);
    if (!canonical) co_return std::unexpected(std::move(canonical.error()));
    color = std::move(*canonical);
  }
  auto target = co_await guild::host_request(std::move(core), std::move(r.guild.host));
  if (!target) co_return std::unexpected(std::move(target.error()));
  const wire::ChannelCreateReq body{r.kind, std::move(r.name), r.read_only, std::move(r.parent_id), std::move(color)};
  co_return co_await rest::channel_create(*target, r.guild.guild_id, body);
}

Op<wire::Channel> channel_update(CorePtr core, view::request::ChannelUpdate r) {
  auto target = co_await guild::host_request(std::move(core), std::move(r.guild.host));
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Only these three fields are taken over. The patch's category and colour stay unset;
  // channel_move and channel_color are the ones that write them.
  wire::ChannelPatch patch;
  patch.name = std::move(r.name);
  patch.position = r.position;
  patch.read_only = r.read_only;
  co_return co_await rest::channel_update(*target, r.channel_id, patch);
}

Op<wire::Channel> channel_move(CorePtr core, view::request::ChannelMove r) {
  if (auto ok = require_id(r.channel_id); !ok) co_return std::unexpected(std::move(ok.error()));
  // No category is a valid request here, so only a given one has to be an id.
  if (r.category_id) {
    if (auto ok = require_id(*r.category_id); !ok) co_return std::unexpected(std::move(ok.error()));
  }
  auto target = co_await guild::host_request(std::move(core), std::move(r.guild.host));
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The category has two layers in the patch: the outer one says whether the field is written at
  // all, the inner one whether there is a category. Assigning only when one is given would lose
  // the request to leave a category.
  wire::ChannelPatch patch;
  patch.position = r.position;
  // Always written: no category moves the channel out of any.
  patch.parent_id.emplace(std::move(r.category_id));
  co_return co_await rest::channel_update(*target, r.channel_id, patch);
}

Op<wire::Channel> channel_color(CorePtr core, view::request::ChannelColor r) {
  if (auto ok = require_id(r.channel_id); !ok) co_return std::unexpected(std::move(ok.error()));
  std::optional<std::string> color;
  // A name outside the table ends the request here. It must not fall through as an empty colour,
  // because that would remove the channel's present one.
  if (r.color) {
    auto canonical = channel_color_arg(*r.color);
    if (!canonical) co_return std::unexpected(std::move(canonical.error()));
    color = std::move(*canonical);
  }
  auto target = co_await guild::host_request(std::move(core), std::move(r.guild.host));
  if (!target) co_return std::unexpected(std::move(target.error()));
  wire::ChannelPatch patch;
  // Always written: no colour removes the one there is.
  patch.color.emplace(std::move(color));
  co_return co_await rest::channel_update(*target, r.channel_id, patch);
}

Op<void> channel_delete(CorePtr core, view::request::ChannelDelete r) {
  auto target = co_await guild::host_request(std::move(core), std::move(r.guild.host));
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return co_await rest::channel_delete(*target, r.channel_id);
}

// ---------------------------------------------------------------------------
// Invites.

Op<wire::Invite> invite_create(CorePtr core, view::request::InviteCreate r) {
  // The options are checked and turned into the request body in one step, so whatever is sent has
  // passed the check. The guild id is handed on as given.
  auto body = check_invite_options(r.expires_in_s, r.never, r.max_uses);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto target = co_await guild::host_request(std::move(core), std::move(r.guild.host));
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return co_await rest::invite_create(*target, r.guild.guild_id, *body);
}

Op<void> invite_revoke(CorePtr core, view::request::InviteRevoke r) {
  // A code that cannot be one is refused before any host is looked at.
  if (auto ok = check_invite_code(r.code); !ok) co_return std::unexpected(std::move(ok.error()));
  auto target = co_await guild::host_request(std::move(core), std::move(r.guild.host));
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The check above serves only to refuse; its normal form is not kept, and the call receives the
  // code as it came in the request.
  co_return co_await rest::invite_revoke(*target, r.code);
}

}  // namespace core::text
