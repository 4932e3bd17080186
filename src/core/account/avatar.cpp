#include "core/account/avatar.hpp"

#include <exception>
#include <utility>

#include "base/runtime.hpp"
#include "core/account/end.hpp"
#include "core/account/profile.hpp"
#include "core/account/restore.hpp"
#include "core/account/session.hpp"
#include "core/core.hpp"
#include "core/events/events.hpp"
#include "core/host/host.hpp"
#include "core/media/image.hpp"
#include "core/media/rules.hpp"

namespace core::account {

namespace {

constexpr std::string_view kAvatarPath = "/acct/v1/profile/avatar";
constexpr std::string_view kAvatarPurpose = "account avatar";
constexpr std::string_view kProfilePath = "/acct/v1/profile";
constexpr std::string_view kProfilePurpose = "account profile";

// The guards every account write passes, in their order; gives the
// session's target.
asio::awaitable<std::expected<host::HostTarget, CoreError>> writable_session(const std::shared_ptr<Core>& core) {
  auto store = co_await profile::check_generation(core);
  if (!store) co_return std::unexpected(std::move(store.error()));
  if (auto writable = ensure_not_replaced(**store); !writable) co_return std::unexpected(std::move(writable.error()));
  auto session = require_session(*core);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return std::move(session->target);
}

// The image rebuilt on the blocking pool; a job that throws is `internal`.
asio::awaitable<std::expected<media::MediaBlob, CoreError>> prepare(const std::vector<std::uint8_t>& bytes) {
  auto job = [&bytes] { return media::accept_avatar_image(bytes); };
  try {
    co_return co_await base::run_blocking(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(CoreError::internal(std::string("avatar preparation: ") + e.what()));
  }
}

// Into the cache under the instance's name, on the blocking pool; whether it is there now.
asio::awaitable<bool> cache(const std::shared_ptr<Core>& core, const std::string& sha256, media::MediaBlob& blob) {
  auto put = [&core, &sha256, &blob] { return core->media->put(media::MediaKind::Avatar, sha256, std::move(blob)).has_value(); };
  try {
    co_return co_await base::run_blocking(put);
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace

std::string_view avatar_content_type(std::string_view mime) noexcept {
  for (const auto known : {media::kPng, media::kJpeg, media::kWebp}) {
    if (mime == known) return known;
  }
  return media::kOctetStream;
}

asio::awaitable<std::expected<wire::Profile, CoreError>> set_avatar(std::shared_ptr<Core> core, view::UploadFile file) {
  auto held = co_await core->account_lock.lock();
  auto target = co_await writable_session(core);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (!file.bytes.valid) co_return std::unexpected(CoreError::bad_request("bytes_b64"));
  auto prepared = co_await prepare(file.bytes.bytes);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  host::RawBody body{host::Bytes(prepared->view().begin(), prepared->view().end()),
                     std::string(avatar_content_type(prepared->mime))};
  auto sent = co_await host::call(*target, host::Verb::put, kAvatarPath, kAvatarPurpose, std::move(body),
                                  host::kJsonLimit);
  sent = co_await session_gone_check(core, std::move(sent));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto stored = host::decode_answer<wire::AvatarResp>(*sent);
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  // Only an image the instance names by the digest of what was sent is
  // shown from the cache; and only once it is there, so that the pages
  // never load one that is missing (they fetch it after profile.updated).
  if (media::sha256_hex(prepared->view()) == stored->avatar_sha256) {
    const bool cached = co_await cache(core, stored->avatar_sha256, *prepared);
    if (cached) events::emit(core->bus, events::MediaReady{media::MediaKind::Avatar, stored->avatar_sha256});
  }

  auto profile = co_await host::get_json<wire::Profile>(*target, kProfilePath, kProfilePurpose);
  profile = co_await session_gone_check(core, std::move(profile));
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  co_return co_await publish_changed_profile(core, std::move(*profile));
}

asio::awaitable<std::expected<wire::Profile, CoreError>> remove_avatar(std::shared_ptr<Core> core) {
  auto held = co_await core->account_lock.lock();
  auto target = co_await writable_session(core);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto sent = co_await host::call(*target, host::Verb::delete_, kAvatarPath, kAvatarPurpose, host::NoBody{},
                                  host::kJsonLimit);
  sent = co_await session_gone_check(core, std::move(sent));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // The decoder's message alone, as this answer has always been reported.
  auto profile = json::from_json<wire::Profile>(
      std::string_view(reinterpret_cast<const char*>(sent->data()), sent->size()));
  if (!profile) co_return std::unexpected(CoreError::internal(profile.error().message()));
  co_return co_await publish_changed_profile(core, std::move(*profile));
}

}  // namespace core::account
