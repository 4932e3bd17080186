#pragma once
// The attachments of a message: each file the pages hand over is turned into
// content with a canonical type and a proper name (images re-encoded from
// their pixels, off the runtime's threads), then sent to the guild's host one
// after the other over a streaming POST of its own, with progress published
// to the pages; the host's SHA-256 texts come back in the files' order.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.hpp"
#include "core/error.hpp"
#include "core/host/host.hpp"
#include "core/media/cache.hpp"
#include "core/sync/clock.hpp"
#include "core/view/request.hpp"

namespace core::text {

namespace asio = boost::asio;

// The least time between two progress events: the pages redraw no faster.
inline constexpr std::chrono::milliseconds kProgressEvery{250};
// The host's answer to one upload is a small record.
inline constexpr std::uint64_t kUploadAnswerLimit = 65'536;

// One file ready to send: its name with its image extension, its canonical
// MIME text and bytes.
struct PreparedUpload {
  std::string name;
  media::MediaBlob blob;
  std::string image_sha256;  // our own hash of an image, computed with the rest; empty for other files
};

// The MIME text and bytes to send of one file: an image as image acceptance
// rebuilds it, anything else as it came with its sniffed type. A text that
// was not base64url is `bad_request` "bytes_b64: base64url". CPU-bound.
std::expected<media::MediaBlob, CoreError> decode_bytes(view::UploadBytes&& bytes);

// Every file in order, the bytes moved out of the request; the first failing
// file ends it. CPU-bound: the blocking pool's work.
std::expected<std::vector<PreparedUpload>, CoreError> prepare_uploads(std::vector<view::UploadFile>&& files);

// prepare_uploads on the blocking pool. Cancelling the wait leaves the job
// to finish there; its result is dropped.
asio::awaitable<std::expected<std::vector<PreparedUpload>, CoreError>> prepare_on_pool(
    std::vector<view::UploadFile> files);

// The progress throttle of one send, shared by its files: the first event,
// then at most one per 250 ms below the total, then exactly one at the total.
struct UploadThrottle {
  std::optional<sync::Clock::time_point> last;
  bool done = false;
};
bool upload_progress_due(UploadThrottle& throttle, std::uint64_t sent, std::uint64_t total,
                         sync::Clock::time_point now);

// The reporter of one file of a send.
struct UploadProgress {
  const std::optional<std::string>* nonce;  // none: the send reports nothing
  UploadThrottle* throttle;
  Core* core;
  std::uint64_t before = 0;  // bytes of the earlier files
  std::uint64_t total = 0;   // bytes of all files
};
// Called by the exchange with the bytes of the current file written so far.
void report_upload_progress(const UploadProgress& progress, std::uint64_t n);

// The URL of one upload: the name percent-encoded, the guild id as it is.
std::string upload_url(std::string_view origin, std::string_view guild_id, std::string_view name);

// Sends the files to the ready host, in order, and gives the host's SHA-256
// texts. An image the host names by our own hash is kept in the media cache.
// The first failing file ends it; earlier files stay on the host.
asio::awaitable<std::expected<std::vector<std::string>, CoreError>> upload_attachments(
    CorePtr core, const host::HostTarget& target, std::string_view guild_id, std::vector<PreparedUpload> files,
    const std::optional<std::string>& nonce);

}  // namespace core::text
