#pragma once
// Writing into a text channel: a message with its attachments, the cancel of
// a send still uploading, and the typing notice. A send checks its request,
// registers under its nonce, then races its cancel against the preparation
// (the host reached, every file uploaded); only once that is over is the
// registration released and the message posted, so a cancel either stops
// the send before anything is posted or finds nothing.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "core/error.hpp"
#include "core/host/host.hpp"
#include "core/view/request.hpp"
#include "core/wire/message.hpp"

namespace core::text {

namespace asio = boost::asio;

// At most this many files per message.
inline constexpr std::size_t kMaxAttachments = 10;
// A nonce holds 1 to 64 Unicode scalar values.
inline constexpr std::size_t kNonceMaxChars = 64;

// What the preparation gives the post: the ready host and the uploaded
// files' SHA-256 texts in the request's order.
struct PreparedSend {
  host::HostTarget target;
  std::vector<std::string> attachments;
};

// The files made ready, the host reached (at most 15 s of waiting) and the
// files uploaded; without files only the host step runs.
asio::awaitable<std::expected<PreparedSend, CoreError>> prepare_send(CorePtr core, view::GuildRef guild,
                                                                     std::vector<view::UploadFile> files,
                                                                     std::optional<std::string> nonce);

asio::awaitable<std::expected<wire::Message, CoreError>> message_send(CorePtr core, view::request::MessageSend r);
asio::awaitable<std::expected<void, CoreError>> message_cancel_send(CorePtr core, view::request::MessageCancelSend r);
asio::awaitable<std::expected<void, CoreError>> typing_start(CorePtr core, view::request::TypingStart r);

}  // namespace core::text
