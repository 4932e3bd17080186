/*
 * Turns the files of a message into sendable content and uploads them to the guild's host.
 * Preparation is CPU work and runs as one job on the blocking pool; a oneshot channel carries its
 * result back to the waiting coroutine. The prepared files then go out strictly one after the
 * other, sharing one progress record, so the pages see a single count running over all of them. A
 * failure in either stage ends that stage at once with the failing file's error.
 */
#include "core/text/upload.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <utility>

#include "base/runtime.hpp"
#include "core/events/events.hpp"
#include "core/guild/access.hpp"
#include "core/media/image.hpp"
#include "core/media/rules.hpp"
#include "core/sync/oneshot.hpp"
#include "core/text/text.hpp"
#include "core/wire/message.hpp"
#include "net/http1.hpp"

namespace core::text {

// Images are read in place and rebuilt, so the caller's buffer is still full afterwards; for other
// files it is moved into the blob. The MIME text is sniffed before that move, while the bytes are
// still there.
std::expected<media::MediaBlob, CoreError> decode_bytes(view::UploadBytes&& bytes) {
  if (!bytes.valid) return std::unexpected(CoreError::bad_request("bytes_b64: base64url"));
  if (media::detect_image_mime(bytes.bytes)) return media::accept_attachment_image(bytes.bytes);
  const auto mime = media::sniff_attachment_mime(bytes.bytes);
  return media::MediaBlob::of(std::string(mime), std::move(bytes.bytes));
}

std::expected<std::vector<PreparedUpload>, CoreError> prepare_uploads(std::vector<view::UploadFile>&& files) {
  std::vector<PreparedUpload> out;
  out.reserve(files.size());
  for (auto& f : files) {
    auto blob = decode_bytes(std::move(f.bytes));
    // What was re-encoded needs its original no more.
    std::vector<std::uint8_t>().swap(f.bytes.bytes);
    if (!blob) return std::unexpected(std::move(blob.error()));
    std::string name = media::image_extension(f.name, blob->mime);
    // Hashed here because this already runs on the pool; upload_attachments later only compares
    // texts.
    std::string sha = media::is_image_mime(blob->mime) ? media::sha256_hex(blob->view()) : std::string();
    out.push_back(PreparedUpload{std::move(name), std::move(*blob), std::move(sha)});
  }
  return out;
}

asio::awaitable<std::expected<std::vector<PreparedUpload>, CoreError>> prepare_on_pool(
    std::vector<view::UploadFile> files) {
  using Result = std::expected<std::vector<PreparedUpload>, CoreError>;
  auto [tx, rx] = sync::make_oneshot<Result>();
  // The job keeps the caller's context alive until it has answered, also
  // when nobody waits for the answer any more.
  auto work = asio::make_work_guard(co_await asio::this_coro::executor);
  auto job = [files = std::move(files), tx = std::move(tx), work = std::move(work)]() mutable {
    Result r;
    // An exception becomes an ordinary error result, so the waiting coroutine still gets an answer
    // through tx.
    try {
      r = prepare_uploads(std::move(files));
    } catch (const std::exception& e) {
      r = std::unexpected(CoreError::internal(e.what()));
    }
    tx.send(std::move(r));
  };
  asio::post(base::blocking_pool(), std::move(job));
  auto got = co_await rx.recv();
  // Two layers of failure: this one means the channel closed without a value, while a file that
  // was refused arrives as the error inside *got.
  if (!got) co_return std::unexpected(CoreError::internal("the preparation of the files ended without an answer"));
  co_return std::move(*got);
}

// With events wanted at 0, 100 and 250 ms below the total, the first and third pass and the second
// is dropped without moving `last`. Reaching the total skips the time check and sets `done`, which
// silences later calls. A total of 0 counts as reached on the first call.
bool upload_progress_due(UploadThrottle& throttle, std::uint64_t sent, std::uint64_t total,
                         sync::Clock::time_point now) {
  if (throttle.done) return false;
  if (sent < total) {
    if (throttle.last && now - *throttle.last < kProgressEvery) return false;
  } else {
    throttle.done = true;
  }
  throttle.last = now;
  return true;
}

void report_upload_progress(const UploadProgress& progress, std::uint64_t n) {
  if (!*progress.nonce) return;
  // Clamped to the total: with 300 bytes before, 250 reported and a total of 500, the pages get
  // 500.
  const std::uint64_t sent = std::min(progress.before + n, progress.total);
  if (!upload_progress_due(*progress.throttle, sent, progress.total, guild::guild_clock(*progress.core).now())) return;
  events::emit(progress.core->bus, events::upload_progress(**progress.nonce, sent, progress.total));
}

std::string upload_url(std::string_view origin, std::string_view guild_id, std::string_view name) {
  std::string url;
  // Room for the worst case, where each byte of the name becomes three characters; the fixed text
  // takes 37 of the 48.
  url.reserve(origin.size() + guild_id.size() + name.size() * 3 + 48);
  url.append(origin).append("/guild/v1/attachments?guild_id=").append(guild_id).append("&name=");
  append_percent_encoded(url, name);
  return url;
}

namespace {

// One file's exchange and the host's SHA-256 for it.
asio::awaitable<std::expected<std::string, CoreError>> upload_one(const host::HostTarget& target,
                                                                  std::string_view guild_id,
                                                                  const PreparedUpload& file,
                                                                  const UploadProgress& progress) {
  // The id enters the URL unescaped, so it has to pass this check before upload_url runs.
  if (auto ok = require_id(guild_id); !ok) co_return std::unexpected(std::move(ok.error()));
  const auto mime = media::canonical_mime(file.blob.mime);
  if (!mime) co_return std::unexpected(CoreError::bad_request("unknown attachment type"));
  net::client::StreamingRequest req;
  req.url = upload_url(target.origin, guild_id, file.name);
  req.content_type = std::string(*mime);
  // Only a view: the blob must stay untouched until the exchange is over, which is why the caller
  // clears it afterwards.
  req.body = file.blob.view();
  req.purpose = "attachment upload";
  if (target.token) req.bearer = target.token->clone();
  req.limit = kUploadAnswerLimit;
  // The second argument is ignored because the pages are shown the total of all files, not that of
  // this one.
  net::client::Progress report = [&progress](std::uint64_t n, std::uint64_t) { report_upload_progress(progress, n); };
  auto answer = co_await net::client::send_streaming(target.client, req, std::move(report));
  if (!answer) co_return std::unexpected(CoreError::from_net(answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(CoreError::from_api_response(answer->status, answer->body));
  }
  auto attachment = host::decode_answer<wire::Attachment>(answer->body);
  if (!attachment) co_return std::unexpected(std::move(attachment.error()));
  co_return std::move(attachment->sha256);
}

}  // namespace

asio::awaitable<std::expected<std::vector<std::string>, CoreError>> upload_attachments(
    CorePtr core, const host::HostTarget& target, std::string_view guild_id, std::vector<PreparedUpload> files,
    const std::optional<std::string>& nonce) {
  std::vector<std::string> out;
  out.reserve(files.size());
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.blob.size();
  UploadThrottle throttle;
  // Holds pointers to this coroutine's locals and to the caller's nonce, so it must not outlive
  // this call.
  UploadProgress progress{&nonce, &throttle, core.get(), 0, total};
  for (auto& f : files) {
    auto sha = co_await upload_one(target, guild_id, f, progress);
    if (!sha) co_return std::unexpected(std::move(sha.error()));
    // Advanced only once the file is accepted. With files of 100 and 300 bytes, the second one
    // starts reporting at 100 of 400.
    progress.before += f.blob.size();
    // Without equal hashes the host's text would name different bytes than the blob, and the cache
    // would hold the wrong content under that key.
    if (core->media && !f.image_sha256.empty() && *sha == f.image_sha256) {
      // A failed store costs only a later download.
      auto store = [&] { (void)core->media->put(media::MediaKind::Attachment, *sha, f.blob); };
      // Awaited before the next lines, since the lambda refers to `sha` and `f.blob`, which are
      // about to be moved from and cleared.
      co_await base::run_blocking(store);
    }
    f.blob = {};  // sent: its memory is not needed until the post
    out.push_back(std::move(*sha));
  }
  co_return out;
}

}  // namespace core::text
