#include "core/text/export.hpp"

#include <openssl/evp.h>

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/guild/access.hpp"
#include "core/host/host.hpp"
#include "core/media/rules.hpp"
#include "core/text/fetch.hpp"
#include "core/text/names.hpp"
#include "platform/atomic_file.hpp"
#include "platform/download_mark.hpp"

namespace core::text {

namespace {

constexpr std::string_view kTarget = "vellum_core::text";

// An exported file gets the permissions any new file of the user gets.
constexpr unsigned kExportMode = 0666;

// Runs fn on the blocking pool; a job that throws is the operation's
// `internal` failure with the exception's text.
template <class F>
Op<std::invoke_result_t<F&>> on_pool(F& fn) {
  try {
    co_return co_await base::run_blocking(fn);
  } catch (const std::exception& e) {
    co_return std::unexpected(CoreError::internal(e.what()));
  } catch (...) {
    co_return std::unexpected(CoreError::internal("the blocking task failed"));
  }
}

// SHA-256 over the pieces of a body.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
  }
  void update(std::span<const std::uint8_t> bytes) {
    if (ctx_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) ctx_.reset();
  }
  // Lowercase hex; none when the library failed.
  std::optional<std::string> hex() {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest;
    unsigned int n = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), digest.data(), &n) != 1 || n != 32) return std::nullopt;
    return base::hex_lower(std::span(digest.data(), n));
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The body is written out a room at a time.
constexpr std::size_t kExportRoom = 1024 * 1024;

// What the blocking pool's jobs work on: the hash of all the pieces, and the
// temporary file they go to, made with the first. A failed write is kept
// for the end and the rest is only hashed: other bytes than named are still
// reported first.
struct ExportFile {
  explicit ExportFile(std::filesystem::path p) : path(std::move(p)) {}

  void take(std::span<const std::uint8_t> piece) {
    hash.update(piece);
    if (!failed && !file) open();
    if (failed) return;
    if (auto w = file->write(piece); !w) {
      failed = w.error();
      file.reset();
    }
  }

  std::expected<void, std::error_code> commit() {
    if (!failed && !file) open();
    if (failed) return std::unexpected(*failed);
    return file->commit();
  }

  void open() {
    auto made = platform::AtomicFile::create(path, {.mode = kExportMode});
    if (made) {
      file.emplace(std::move(*made));
    } else {
      failed = made.error();
    }
  }

  std::filesystem::path path;
  Sha256 hash;
  std::optional<platform::AtomicFile> file;
  std::optional<std::error_code> failed;
};

// The export's body as it comes, into two rooms: while the blocking pool
// hashes and writes out a full one, the download goes on into the other.
// No second copy of the body is held. One job at a time keeps the pieces
// in order; what a job touches is shared with it, so it may outlive the sink.
class ExportSink final : public net::client::BodySink {
 public:
  ExportSink(const std::filesystem::path& path, const asio::any_io_executor& ex)
      : file_(std::make_shared<ExportFile>(path)), job_(std::make_shared<Job>(ex)) {}

  std::span<std::uint8_t> room() override {
    auto& r = *rooms_[current_];
    if (r.empty()) r.resize(kExportRoom);
    return std::span(r).subspan(used_);
  }

  asio::awaitable<void> filled(std::size_t n) override {
    used_ += n;
    size_ += n;
    if (used_ == rooms_[current_]->size()) co_await hand_over();
  }

  // Every piece hashed and written out; the hash of all.
  Op<std::string> finish() {
    co_await hand_over();
    co_await settled();
    auto hash = file_->hash.hex();
    if (!hash) co_return std::unexpected(CoreError::internal("attachment export: SHA-256 failed"));
    co_return std::move(*hash);
  }

  // No job left running.
  asio::awaitable<void> settled() {
    while (job_->running) {
      boost::system::error_code ignored;
      job_->done.expires_at(std::chrono::steady_clock::time_point::max());
      co_await job_->done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  // Blocking, once settled: the temporary file renamed over the path.
  std::expected<void, std::error_code> commit() { return file_->commit(); }

  std::uint64_t size() const { return size_; }

 private:
  struct Job {
    explicit Job(const asio::any_io_executor& ex) : done(ex) {}
    asio::steady_timer done;  // cancelled when the job ends
    bool running = false;
  };

  // The filled room goes to the pool once the job before is done.
  asio::awaitable<void> hand_over() {
    if (used_ == 0) co_return;
    co_await settled();
    auto room = rooms_[current_];
    const std::size_t n = std::exchange(used_, 0);
    current_ ^= 1;
    auto work = [file = file_, room, n] { file->take(std::span<const std::uint8_t>(*room).first(n)); };
    auto run = [](decltype(work) w) -> asio::awaitable<void> { co_await base::run_blocking(w); };
    job_->running = true;
    asio::co_spawn(job_->done.get_executor(), run(std::move(work)), [job = job_](std::exception_ptr) {
      job->running = false;
      job->done.cancel();
    });
  }

  std::shared_ptr<ExportFile> file_;
  std::shared_ptr<Job> job_;
  std::array<std::shared_ptr<std::vector<std::uint8_t>>, 2> rooms_{std::make_shared<std::vector<std::uint8_t>>(),
                                                                  std::make_shared<std::vector<std::uint8_t>>()};
  int current_ = 0;
  std::size_t used_ = 0;
  std::uint64_t size_ = 0;
};

// Sets the mark on a saved file; one that cannot be set is logged only.
void mark_file(const std::filesystem::path& path, std::string_view source_url) {
  if (auto marked = platform::mark_downloaded(path, source_url); !marked) {
    base::log::info(kTarget, "saved attachment not marked as downloaded", {{"error", marked.error().message()}});
  }
}

}  // namespace

std::expected<void, std::error_code> mark_downloaded(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> bytes,
                                                     std::string_view source_url) {
  if (auto written = platform::write_file_atomic(path, bytes, {.mode = kExportMode}); !written) return written;
  mark_file(path, source_url);
  return {};
}

Op<view::ExportResult> attachment_export(CorePtr core, view::request::AttachmentExport r) {
  if (!media::is_sha256_hex(r.sha256)) co_return std::unexpected(bad_sha256());
  if (!core->config.save_dialog) {
    co_return std::unexpected(CoreError::not_implemented("attachment.export without a save dialog"));
  }
  // The host first: an unusable one shows no dialog.
  auto target = co_await guild::host_request(core, r.host);
  if (!target) co_return std::unexpected(std::move(target.error()));

  const std::string suggested = sanitize_attachment_name(r.name);
  auto ask = [&core, &suggested] { return core->config.save_dialog(suggested); };
  auto path = co_await on_pool(ask);
  if (!path) co_return std::unexpected(std::move(path.error()));
  if (!*path) co_return view::ExportResult{false, 0};

  // The body goes to a temporary file as it comes; only bytes proven to be
  // the named content take the chosen path.
  const std::string route = "/guild/v1/attachments/" + r.sha256;
  const std::filesystem::path& chosen = **path;
  const auto ex = co_await asio::this_coro::executor;
  ExportSink sink(chosen, ex);
  auto got = co_await host::download(*target, route, "attachment export", kAttachmentLimit, sink);
  if (!got) {
    co_await sink.settled();
    co_return std::unexpected(std::move(got.error()));
  }
  auto hash = co_await sink.finish();
  if (!hash) co_return std::unexpected(std::move(hash.error()));
  if (*hash != r.sha256) co_return std::unexpected(CoreError::internal("attachment export: SHA-256 mismatch"));

  // The mark names where the file came from: the host's route, no credential.
  const std::string source_url = target->origin + route;
  auto save = [&sink, &chosen, &source_url]() -> std::expected<void, std::error_code> {
    if (auto done = sink.commit(); !done) return done;
    mark_file(chosen, source_url);
    return {};
  };
  auto saved = co_await on_pool(save);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  if (!*saved) co_return std::unexpected(CoreError::internal("write: " + saved->error().message()));
  co_return view::ExportResult{true, sink.size()};
}

}  // namespace core::text
