#include "core/text/export.hpp"

#include <exception>
#include <type_traits>
#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/guild/access.hpp"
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

}  // namespace

std::expected<void, std::error_code> mark_downloaded(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> bytes,
                                                     std::string_view source_url) {
  if (auto written = platform::write_file_atomic(path, bytes, {.mode = kExportMode}); !written) return written;
  if (auto marked = platform::mark_downloaded(path, source_url); !marked) {
    base::log::info(kTarget, "saved attachment not marked as downloaded", {{"error", marked.error().message()}});
  }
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

  const std::string route = "/guild/v1/attachments/" + r.sha256;
  auto bytes = co_await host::call(*target, host::Verb::get, route, "attachment export", host::NoBody{},
                                   kAttachmentLimit);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  if (media::sha256_hex(*bytes) != r.sha256) {
    co_return std::unexpected(CoreError::internal("attachment export: SHA-256 mismatch"));
  }

  // The mark names where the file came from: the host's route, no credential.
  const std::string source_url = target->origin + route;
  const host::Bytes& body = *bytes;
  const std::filesystem::path& chosen = **path;
  auto write = [&chosen, &body, &source_url] { return mark_downloaded(chosen, body, source_url); };
  auto written = co_await on_pool(write);
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (!*written) co_return std::unexpected(CoreError::internal("write: " + written->error().message()));
  co_return view::ExportResult{true, body.size()};
}

}  // namespace core::text
