/*
 * Serves three requests against a text channel, refusing a malformed one before it touches the
 * shared text state. A send passes check_send, takes an entry in core->text_state and gives its
 * files and host to prepare_send, which runs beside the entry's cancel signal; the host and hashes
 * that come back feed a single REST post. message_cancel_send reaches a running send only through
 * that state, by nonce. typing_start asks the same state whether a frame is due and then uses the
 * gateway instead of REST.
 */
#include "core/text/send.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <utility>

#include "base/log.hpp"
#include "core/guild/access.hpp"
#include "core/text/rest.hpp"
#include "core/text/state.hpp"
#include "core/text/text.hpp"
#include "core/text/upload.hpp"
#include "core/wire/gateway.hpp"
#include "core/wire/requests.hpp"
#include "proto/text.hpp"

namespace core::text {

namespace {

constexpr std::string_view kSendLogTarget = "vellum_core::text";

std::expected<void, CoreError> check_nonce(std::string_view nonce) {
  // Scalar values are counted, not bytes: 64 times "é" is 128 bytes of UTF-8 and still passes.
  const auto n = proto::text::scalar_count(nonce);
  if (n < 1 || n > kNonceMaxChars) return std::unexpected(CoreError::bad_request("nonce: 1-64 characters"));
  return {};
}

// Everything the send refuses before it registers.
std::expected<void, CoreError> check_send(const view::request::MessageSend& r) {
  // The order decides which error a request with several faults gets: ids, file count, nonce, then
  // content.
  if (auto ok = require_id(r.channel_id); !ok) return ok;
  if (r.reply_to) {
    if (auto ok = require_id(*r.reply_to); !ok) return ok;
  }
  if (r.attachments.size() > kMaxAttachments) return std::unexpected(CoreError::bad_request("too many attachments"));
  if (r.nonce) {
    if (auto ok = check_nonce(*r.nonce); !ok) return ok;
  }
  // Trimming serves this check only; with a file attached, three spaces are posted as three
  // spaces.
  if (r.attachments.empty() && proto::text::trim(r.content).empty()) {
    return std::unexpected(CoreError::bad_request("empty message"));
  }
  return {};
}

}  // namespace

asio::awaitable<std::expected<PreparedSend, CoreError>> prepare_send(CorePtr core, view::GuildRef guild,
                                                                     std::vector<view::UploadFile> files,
                                                                     std::optional<std::string> nonce) {
  std::vector<PreparedUpload> ready;
  if (!files.empty()) {
    auto prepared = co_await prepare_on_pool(std::move(files));
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    ready = std::move(*prepared);
  }
  // Only the host member is moved out, so guild_id is still good for the upload below.
  auto target = co_await guild::host_request(core, std::move(guild.host));
  if (!target) co_return std::unexpected(std::move(target.error()));
  std::vector<std::string> hashes;
  if (!ready.empty()) {
    auto sent = co_await upload_attachments(core, *target, guild.guild_id, std::move(ready), nonce);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    hashes = std::move(*sent);
  }
  co_return PreparedSend{std::move(*target), std::move(hashes)};
}

asio::awaitable<std::expected<wire::Message, CoreError>> message_send(CorePtr core, view::request::MessageSend r) {
  using namespace asio::experimental::awaitable_operators;
  if (auto ok = check_send(r); !ok) co_return std::unexpected(std::move(ok.error()));

  PendingSendGuard guard = core->text_state->register_pending_send(r.nonce);
  auto cancel = guard.cancelled();
  // Asio awaitables start lazily, so this line uploads nothing yet. The nonce is copied because
  // the body needs it again.
  auto prepare = prepare_send(core, std::move(r.guild), std::move(r.attachments), r.nonce);
  // The first side to finish cancels the other. A preparation that returns an error has finished
  // too, so it arrives as index 1 and is unpacked below.
  auto raced = co_await (std::move(cancel) || std::move(prepare));
  if (raced.index() == 0) {
    base::log::info(kSendLogTarget, "send cancelled before the message was posted", {{"op", "message.send"}});
    co_return std::unexpected(CoreError::make(CoreErrorCode::Cancelled));
  }
  // From here on a cancel finds nothing: the message goes out.
  guard.release();
  auto& prepared = std::get<1>(raced);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  const wire::SendMessageReq body{std::move(r.content), std::move(prepared->attachments), std::move(r.nonce),
                                  std::move(r.reply_to), r.reply_mention};
  auto posted = co_await rest::message_send(prepared->target, r.channel_id, body);
  if (!posted) co_return std::unexpected(std::move(posted.error()));
  base::log::info(kSendLogTarget, "message sent", {{"op", "message.send"}, {"message_id", posted->id}});
  co_return std::move(*posted);
}

asio::awaitable<std::expected<void, CoreError>> message_cancel_send(CorePtr core, view::request::MessageCancelSend r) {
  if (auto ok = check_nonce(r.nonce); !ok) co_return std::unexpected(std::move(ok.error()));
  // An unknown nonce is no error: the answer is the same, only the log record is missing.
  if (core->text_state->cancel_pending_send(r.nonce)) {
    base::log::info(kSendLogTarget, "send cancelled", {{"op", "message.cancel_send"}});
  }
  co_return std::expected<void, CoreError>{};
}

asio::awaitable<std::expected<void, CoreError>> typing_start(CorePtr core, view::request::TypingStart r) {
  if (auto ok = require_id(r.channel_id); !ok) co_return std::unexpected(std::move(ok.error()));
  const auto now = guild::guild_clock(*core).now();
  // Asking already counts as the attempt, so a failed gateway send is throttled as well. A
  // throttled call answers success.
  if (!core->text_state->typing_due(r.guild.host, r.channel_id, now)) co_return std::expected<void, CoreError>{};
  auto frame = wire::gateway::ClientOp::typing(std::move(r.channel_id));
  co_return co_await guild::gateway_send(std::move(core), std::move(r.guild.host), std::move(frame));
}

}  // namespace core::text
