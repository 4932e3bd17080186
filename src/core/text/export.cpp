#include "core/text/export.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <deque>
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

// The body is written out a room at a time. Several rooms let the download
// go on while the blocking pool is late (a busy disk, a busy machine): it
// waits only once every room is full.
constexpr std::size_t kExportRoom = 1024 * 1024;
constexpr std::size_t kExportRooms = 8;

// What the blocking pool's jobs work on: the hash of all the pieces (the
// hashing lane's), and the temporary file they go to, made with the first
// (the writing lane's). A failed write is kept for the end and the rest is
// only hashed: other bytes than named are still reported first.
struct ExportFile {
  explicit ExportFile(std::filesystem::path p) : path(std::move(p)) {}

  void write(std::span<const std::uint8_t> piece) {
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

// The export's body as it comes, into rooms: the full ones queue for two
// lanes on the blocking pool, one hashing and one writing out, each in body
// order, while the download goes on into the others. A room is filled again
// once both lanes are through it; no second copy of the body is held. Each
// lane runs one job at a time, which takes every room queued for it when it
// starts. What the jobs touch is shared with them, so they may outlive the
// sink. All but the jobs runs on the sink's executor.
class ExportSink final : public net::client::BodySink {
 public:
  ExportSink(const std::filesystem::path& path, const asio::any_io_executor& ex)
      : shared_(std::make_shared<Shared>(path, ex)) {}

  std::span<std::uint8_t> room() override {
    if (!current_) current_ = next_room();
    return std::span(*current_).subspan(used_);
  }

  asio::awaitable<void> filled(std::size_t n) override {
    used_ += n;
    size_ += n;
    if (used_ == current_->size()) co_await hand_over();
  }

  // Every piece hashed and written out; the hash of all.
  Op<std::string> finish() {
    co_await hand_over();
    co_await settled();
    auto hash = shared_->file.hash.hex();
    if (!hash) co_return std::unexpected(CoreError::internal("attachment export: SHA-256 failed"));
    co_return std::move(*hash);
  }

  // No job left running or queued.
  asio::awaitable<void> settled() {
    while (shared_->busy()) co_await shared_->wait();
  }

  // Blocking, once settled: the temporary file renamed over the path.
  std::expected<void, std::error_code> commit() { return shared_->file.commit(); }

  std::uint64_t size() const { return size_; }

 private:
  using Room = std::shared_ptr<std::vector<std::uint8_t>>;
  struct Piece {
    Room room;
    std::size_t n = 0;
  };
  enum Lane : std::size_t { hashing, writing };
  struct Shared {
    Shared(const std::filesystem::path& path, const asio::any_io_executor& ex) : file(path), done(ex) {}

    // Until a job ends.
    asio::awaitable<void> wait() {
      boost::system::error_code ignored;
      done.expires_at(std::chrono::steady_clock::time_point::max());
      co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    bool busy() const {
      return std::any_of(lanes.begin(), lanes.end(), [](const auto& l) { return l.running || !l.queue.empty(); });
    }
    // The rooms both lanes are through are free again.
    void release() {
      const auto through = std::min(lanes[hashing].passed, lanes[writing].passed);
      for (; out_first < through; ++out_first) {
        free.push_back(std::move(out.front()));
        out.pop_front();
      }
    }

    struct LaneState {
      bool running = false;
      std::vector<Piece> queue;  // full rooms, in body order
      std::uint64_t passed = 0;  // pieces done
    };
    ExportFile file;
    asio::steady_timer done;  // cancelled when a job ends
    std::array<LaneState, 2> lanes;
    std::deque<Room> out;  // handed over, not through both lanes yet, in body order
    std::uint64_t out_first = 0;  // the piece number of out's first
    std::vector<Room> free;  // through both lanes, to be filled again
  };

  // A free room, else a new one while fewer than the most are made.
  Room next_room() {
    if (!shared_->free.empty()) {
      Room r = std::move(shared_->free.back());
      shared_->free.pop_back();
      return r;
    }
    ++made_;
    return std::make_shared<std::vector<std::uint8_t>>(kExportRoom);
  }

  // The filled room joins both queues; the next one is ready before the
  // download goes on, waiting for the lanes to free one when all are out.
  asio::awaitable<void> hand_over() {
    if (used_ == 0) co_return;
    const Piece p{std::move(current_), std::exchange(used_, 0)};
    shared_->out.push_back(p.room);
    for (const Lane lane : {hashing, writing}) {
      shared_->lanes[lane].queue.push_back(p);
      start(shared_, lane);
    }
    while (shared_->free.empty() && made_ >= kExportRooms) co_await shared_->wait();
  }

  // Runs the lane's queued rooms on the pool unless its job is running; the
  // job's end frees the rooms both lanes are through and starts the next.
  static void start(const std::shared_ptr<Shared>& sh, Lane lane) {
    auto& l = sh->lanes[lane];
    if (l.running || l.queue.empty()) return;
    auto batch = std::exchange(l.queue, {});
    const std::size_t n = batch.size();
    auto work = [sh, lane, batch = std::move(batch)] {
      for (const auto& p : batch) {
        const auto piece = std::span<const std::uint8_t>(*p.room).first(p.n);
        if (lane == hashing) sh->file.hash.update(piece);
        else sh->file.write(piece);
      }
    };
    auto run = [](decltype(work) w) -> asio::awaitable<void> { co_await base::run_blocking(w); };
    l.running = true;
    asio::co_spawn(sh->done.get_executor(), run(std::move(work)), [sh, lane, n](std::exception_ptr) {
      auto& l = sh->lanes[lane];
      l.running = false;
      l.passed += n;
      sh->release();
      start(sh, lane);
      sh->done.cancel();
    });
  }

  std::shared_ptr<Shared> shared_;
  Room current_;
  std::size_t used_ = 0;
  std::size_t made_ = 0;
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
