/*
 * Turns one core request into its answer by running the operation that matches the alternative the
 * request holds. `dispatch` visits the request's variant, and overload resolution picks the `arm`
 * whose second parameter is that type. The arm unpacks the request, moves its parts into a
 * function of the account, guild, text, voice, host, system or update modules, and wraps the
 * result as an `Answer`. Core handle and request travel by value, so each coroutine frame owns
 * what it needs while it is suspended. The arms keep no state of their own between calls; whatever
 * lasts is reached through the core.
 */
#include "core/api/dispatch.hpp"

#include "core/account/avatar.hpp"
#include "core/account/login.hpp"
#include "core/account/logout.hpp"
#include "core/account/password.hpp"
#include "core/account/profile.hpp"
#include "core/account/register.hpp"
#include "core/account/restore.hpp"
#include "core/guild/host.hpp"
#include "core/guild/ops.hpp"
#include "core/host/links.hpp"
#include "core/account/forget.hpp"
#include "core/account/settings.hpp"
#include "core/profile/store.hpp"
#include "core/system/wer.hpp"
#include "core/text/invites.hpp"
#include "core/text/send.hpp"
#include "core/text/export.hpp"
#include "core/text/fetch.hpp"
#include "core/text/text.hpp"
#include "core/update_ops/ops.hpp"
#include "core/voice/voice.hpp"

#include <optional>
#include <utility>
#include <variant>

namespace core::api {

namespace asio = boost::asio;
namespace request = view::request;
using view::answer_value;
using view::CoreRequest;
using view::CoreRequestVariant;

namespace {

// system.wer_status (no flag) and system.wer_set, on the open profile's settings.
asio::awaitable<Answer> wer_op(CorePtr core, std::optional<bool> exclude) {
  // Both operations need a restored session first, so even a plain status read fails with the
  // restore error when there is none. `store` stays in this frame across the awaits below, which
  // keeps the session handle at hand while its pool is in use.
  auto store = co_await account::restore_session(std::move(core));
  if (!store) co_return std::unexpected(std::move(store.error()));
  const system::WerContext ctx{(*store)->pool(), system::wer_backend()};
  // Tests whether a flag was given, not what it says. With `std::nullopt` the status is read; with
  // `false` the optional is still engaged, so control falls through and `wer_set` receives
  // `false`. Writing `!*exclude` here would turn a request to set `false` into a mere read.
  if (!exclude) co_return reply_value(co_await system::wer_status(ctx));
  co_return reply_value(co_await system::wer_set(ctx, *exclude));
}

// One arm per operation, in the request's order; an op without its arm does not compile.
asio::awaitable<Answer> arm(CorePtr core, request::AppStatus) {
  co_return reply_value(co_await account::app_status(std::move(core)));
}

asio::awaitable<Answer> arm(CorePtr core, request::SettingsGet) {
  co_return reply_value(co_await account::settings_get(std::move(core)));
}

// Only the patch goes on to the settings code; a field added to this request has to be passed here
// by hand.
asio::awaitable<Answer> arm(CorePtr core, request::SettingsSet r) {
  co_return reply_value(co_await account::settings_set(std::move(core), std::move(r.patch)));
}

asio::awaitable<Answer> arm(CorePtr core, request::LinkParse r) {
  // Parsing needs no suspension: the configured home is read straight from the core, so `core` is
  // used in place and not moved. The `co_return` alone makes this a coroutine, giving it the same
  // return type as the other arms.
  co_return reply_value(host::link_parse(r.text, core->config.home));
}

asio::awaitable<Answer> arm(CorePtr core, request::AccountRegister r) {
  // Calling an awaitable function only builds its frame and moves the arguments into it; the body
  // starts at the `co_await` below. The arguments go by position, with the host first here.
  auto registered = account::register_account(std::move(core), std::move(r.host), std::move(r.code),
                                              std::move(r.handle), std::move(r.password));
  co_return reply_value(co_await std::move(registered));
}

asio::awaitable<Answer> arm(CorePtr core, request::AccountLogin r) {
  // The host comes last, unlike in the register arm, where it leads. Check the order against the
  // declaration when changing either call, since arguments of the same type can be swapped without
  // a compile error.
  auto login = account::login(std::move(core), std::move(r.handle), std::move(r.password), r.replace_device,
                              std::move(r.host));
  co_return reply_value(co_await std::move(login));
}

asio::awaitable<Answer> arm(CorePtr core, request::AccountLogout r) {
  co_return reply_value(co_await account::logout(std::move(core), r.all));
}

asio::awaitable<Answer> arm(CorePtr core, request::AccountChangePassword r) {
  // Old password first, new one second; they are told apart by position alone.
  auto changed = account::change_password(std::move(core), std::move(r.old_password), std::move(r.new_password));
  co_return reply_value(co_await std::move(changed));
}

asio::awaitable<Answer> arm(CorePtr core, request::ProfileGet) {
  co_return reply_value(co_await account::get_profile(std::move(core)));
}

asio::awaitable<Answer> arm(CorePtr core, request::ProfileUpdate r) {
  auto update = account::update_profile(std::move(core), std::move(r.display_name), std::move(r.description_md));
  co_return reply_value(co_await std::move(update));
}

asio::awaitable<Answer> arm(CorePtr core, request::ProfileSetAvatar r) {
  co_return reply_value(co_await account::set_avatar(std::move(core), std::move(r.file)));
}

asio::awaitable<Answer> arm(CorePtr core, request::ProfileRemoveAvatar) {
  co_return reply_value(co_await account::remove_avatar(std::move(core)));
}

asio::awaitable<Answer> arm(CorePtr core, request::ProfileForget) {
  auto outcome = co_await account::forget(std::move(core));
  // The outcome is unpacked by hand because the answer is built from its `reply()`, not from the
  // outcome itself. The error has to leave first, as `outcome->reply()` is valid only when a value
  // is present.
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return answer_value(outcome->reply());
}

asio::awaitable<Answer> arm(CorePtr core, request::ProfileNew) {
  co_return reply_value(co_await account::new_profile_op(std::move(core)));
}

// The list result is returned as it comes, without `reply_value`, so `guild::list` has to yield
// something that already converts to `Answer`.
asio::awaitable<Answer> arm(CorePtr core, request::GuildList) { co_return co_await guild::list(std::move(core)); }

asio::awaitable<Answer> arm(CorePtr core, request::GuildCreate r) {
  // Here the name leads and the host is second, a third ordering next to register and login.
  auto created = guild::create(std::move(core), std::move(r.name), std::move(r.host), std::move(r.code));
  auto done = co_await std::move(created);
  co_return reply_value(std::move(done));
}

asio::awaitable<Answer> arm(CorePtr core, request::GuildMembers r) {
  auto members = guild::members(std::move(core), std::move(r.guild.host), std::move(r.guild.guild_id));
  auto done = co_await std::move(members);
  co_return reply_value(std::move(done));
}

// From this arm through the typing one, the whole request is moved into the text operation, which
// picks out the fields itself. A new field in one of these requests therefore needs no change
// here.
asio::awaitable<Answer> arm(CorePtr core, request::GuildLeave r) {
  co_return reply_value(co_await text::guild_leave(std::move(core), std::move(r)));
}

asio::awaitable<Answer> arm(CorePtr core, request::GuildUpdate r) {
  co_return reply_value(co_await text::guild_update(std::move(core), std::move(r)));
}

asio::awaitable<Answer> arm(CorePtr core, request::GuildDelete r) {
  co_return reply_value(co_await text::guild_delete(std::move(core), std::move(r)));
}

asio::awaitable<Answer> arm(CorePtr core, request::InvitePreview r) {
  co_return reply_value(co_await text::invite_preview(std::move(core), std::move(r)));
}

asio::awaitable<Answer> arm(CorePtr core, request::InviteAccept r) {
  co_return reply_value(co_await text::invite_accept(std::move(core), std::move(r)));
}

asio::awaitable<Answer> arm(CorePtr core, request::InviteCreate r) {
  co_return reply_value(co_await text::invite_create(std::move(core), std::move(r)));
}

asio::awaitable<Answer> arm(CorePtr core, request::InviteRevoke r) {
  co_return reply_value(co_await text::invite_revoke(std::move(core), std::move(r)));
}

asio::awaitable<Answer> arm(CorePtr core, request::ChannelCreate r) {
  co_return reply_value(co_await text::channel_create(std::move(core), std::move(r)));
}

asio::awaitable<Answer> arm(CorePtr core, request::ChannelUpdate r) {
  co_return reply_value(co_await text::channel_update(std::move(core), std::move(r)));
}

asio::awaitable<Answer> arm(CorePtr core, request::ChannelMove r) {
  co_return reply_value(co_await text::channel_move(std::move(core), std::move(r)));
}

asio::awaitable<Answer> arm(CorePtr core, request::ChannelColor r) {
  co_return reply_value(co_await text::channel_color(std::move(core), std::move(r)));
}

asio::awaitable<Answer> arm(CorePtr core, request::ChannelDelete r) {
  co_return reply_value(co_await text::channel_delete(std::move(core), std::move(r)));
}

asio::awaitable<Answer> arm(CorePtr core, request::MessageList r) {
  co_return reply_value(co_await text::message_list(std::move(core), std::move(r)));
}

asio::awaitable<Answer> arm(CorePtr core, request::MessagePin r) {
  co_return reply_value(co_await text::message_pin(std::move(core), std::move(r)));
}

asio::awaitable<Answer> arm(CorePtr core, request::MessageUnpin r) {
  co_return reply_value(co_await text::message_unpin(std::move(core), std::move(r)));
}

asio::awaitable<Answer> arm(CorePtr core, request::MessagePins r) {
  co_return reply_value(co_await text::message_pins(std::move(core), std::move(r)));
}

asio::awaitable<Answer> arm(CorePtr core, request::MessageSearch r) {
  co_return reply_value(co_await text::message_search(std::move(core), std::move(r)));
}

asio::awaitable<Answer> arm(CorePtr core, request::MessageSend r) {
  co_return reply_value(co_await text::message_send(std::move(core), std::move(r)));
}

asio::awaitable<Answer> arm(CorePtr core, request::MessageCancelSend r) {
  co_return reply_value(co_await text::message_cancel_send(std::move(core), std::move(r)));
}

asio::awaitable<Answer> arm(CorePtr core, request::MessageEdit r) {
  co_return reply_value(co_await text::message_edit(std::move(core), std::move(r)));
}

asio::awaitable<Answer> arm(CorePtr core, request::MessageDelete r) {
  co_return reply_value(co_await text::message_delete(std::move(core), std::move(r)));
}

asio::awaitable<Answer> arm(CorePtr core, request::TypingStart r) {
  co_return reply_value(co_await text::typing_start(std::move(core), std::move(r)));
}

// Only the source is handed over, so unlike in the text arms above, any other field would stop
// here.
asio::awaitable<Answer> arm(CorePtr core, request::MediaFetch r) {
  co_return reply_value(co_await text::media_fetch(std::move(core), std::move(r.source)));
}

asio::awaitable<Answer> arm(CorePtr core, request::VoiceJoin r) {
  // The guild reference is passed whole, while the members arm splits it into host and guild id.
  co_return reply_value(co_await voice::join(std::move(core), std::move(r.guild), std::move(r.channel_id)));
}

asio::awaitable<Answer> arm(CorePtr core, request::VoiceLeave) {
  co_await voice::leave(std::move(core));
  // Leaving gives no result to forward, so a default-constructed value serves as the answer once
  // the leave has finished. No error branch exists here; only an exception could report a failure.
  co_return json::Value();
}

asio::awaitable<Answer> arm(CorePtr core, request::VoiceSetState r) {
  // The three state fields go by position and are copied, so keep them in the order `set_state`
  // declares.
  co_return reply_value(co_await voice::set_state(std::move(core), r.self_mute, r.self_deaf, r.mic_error));
}

asio::awaitable<Answer> arm(CorePtr core, request::VoiceSpeaking r) {
  co_return reply_value(co_await voice::speaking(std::move(core), r.on));
}

asio::awaitable<Answer> arm(CorePtr core, request::VoiceRtt r) {
  co_return reply_value(co_await voice::rtt(std::move(core), r.rtt_ms));
}

asio::awaitable<Answer> arm(CorePtr core, request::VoiceRejoin) {
  co_return reply_value(co_await voice::rejoin(std::move(core)));
}

// A direct call with no await: the core is lent by reference, and this frame's handle covers the
// call.
asio::awaitable<Answer> arm(CorePtr core, request::HostRtt r) { co_return reply_value(guild::host_rtt(*core, r.host)); }

asio::awaitable<Answer> arm(CorePtr core, request::HostRetryNow r) {
  auto done = co_await guild::retry_now(std::move(core), std::move(r.host));
  co_return reply_value(std::move(done));
}

asio::awaitable<Answer> arm(CorePtr core, request::HostLimits r) {
  auto limits = co_await guild::community_limits(std::move(core), std::move(r.host));
  co_return reply_value(std::move(limits));
}

asio::awaitable<Answer> arm(CorePtr core, request::AttachmentExport r) {
  co_return reply_value(co_await text::attachment_export(std::move(core), std::move(r)));
}

asio::awaitable<Answer> arm(CorePtr core, request::SystemWerStatus) {
  // The empty optional is what selects the read branch in `wer_op`.
  co_return co_await wer_op(std::move(core), std::nullopt);
}

asio::awaitable<Answer> arm(CorePtr core, request::SystemWerSet r) {
  co_return co_await wer_op(std::move(core), r.exclude);
}

asio::awaitable<Answer> arm(CorePtr core, request::UpdateCheck) {
  auto state = co_await update::check(std::move(core));
  // The state is turned into an answer directly, with no error branch in this arm; the status arm
  // below works the same way.
  co_return answer_value(state);
}

asio::awaitable<Answer> arm(CorePtr core, request::UpdateDownload) {
  co_return reply_value(co_await update::download(std::move(core)));
}

asio::awaitable<Answer> arm(CorePtr core, request::UpdateInstall) {
  co_return reply_value(co_await update::install(std::move(core)));
}

asio::awaitable<Answer> arm(CorePtr core, request::UpdateStatus) {
  auto shown = co_await update::status(std::move(core));
  co_return answer_value(shown);
}

asio::awaitable<Answer> arm(CorePtr core, request::UpdateAck) {
  co_await update::ack(std::move(core));
  // As with leaving voice, the answer is a default value sent after the awaited call completes, so
  // a caller that gets it knows the acknowledgement has run.
  co_return Answer(json::Value());
}

}  // namespace

asio::awaitable<Answer> dispatch(CorePtr core, CoreRequest request) {
  // Moves the held alternative into the arm's own parameter, so `request` is left moved-from and
  // must not be read afterwards. The core handle is copied instead, leaving `dispatch` with its
  // own until the answer is back. For a request holding `HostRtt`, `r` is a `request::HostRtt&`
  // and the `HostRtt` overload is called.
  auto run = [&core](auto& r) { return arm(core, std::move(r)); };
  // The cast exposes the variant that `std::visit` works on. Visiting needs one return type for
  // all alternatives, which is why even arms that never suspend return an awaitable. Nothing of
  // the operation has run yet at this point.
  auto pending = std::visit(run, static_cast<CoreRequestVariant&>(request));
  // An awaitable is move-only and can be awaited once, hence the move. The arm's body runs here,
  // and an exception from it passes through to the caller of `dispatch`.
  co_return co_await std::move(pending);
}

}  // namespace core::api
