/*
 * Brings one image from its host into the media cache and announces it, or only announces it when
 * the cache already holds it. `media_fetch` checks the name, looks in the cache, picks the route
 * by kind, and stores a blob only after `check_media` has accepted its bytes. Attachments take a
 * single request through the guild host, while avatars go through `fetch_avatar`, which may try
 * two routes and several passes. Cache access runs through `base::run_blocking`, so the coroutine
 * does not do file work on its own executor.
 */
#include "core/text/fetch.hpp"

#include <utility>

#include "base/runtime.hpp"
#include "core/events/events.hpp"
#include "core/guild/access.hpp"
#include "core/media/image.hpp"
#include "core/media/rules.hpp"
#include "core/text/own_origin.hpp"

namespace core::text {

namespace {

std::unexpected<CoreError> media_refusal(std::string_view detail) {
  return std::unexpected(CoreError::internal(std::string(detail)));
}

bool is_not_found(const CoreError& e) { return e.server == net::ApiErrorCode::NotFound; }

std::string under(std::string_view prefix, std::string_view sha256) {
  std::string path;
  path.reserve(prefix.size() + sha256.size());
  path.append(prefix).append(sha256);
  return path;
}

// The cache's file work, on the blocking pool.
asio::awaitable<bool> in_cache(const CorePtr& core, media::MediaKind kind, const std::string& sha256) {
  // The lambda borrows this coroutine's arguments by reference, which holds because the blocking
  // call is awaited right here and they outlive it.
  auto look = [&core, kind, &sha256] { return core->media->get(kind, sha256).has_value(); };
  co_return co_await base::run_blocking(look);
}

asio::awaitable<std::expected<void, CoreError>> store(const CorePtr& core, media::MediaKind kind,
                                                      const std::string& sha256, media::MediaBlob& blob) {
  // The blob is moved into the cache, so the caller must not read it afterwards; `media_fetch`
  // uses just the kind and the hash from then on.
  auto put = [&core, kind, &sha256, &blob] { return core->media->put(kind, sha256, std::move(blob)); };
  co_return co_await base::run_blocking(put);
}

// The passes of an avatar: the guild host's route when the host is joined,
// then the account route when it is the own instance; a `not_found` on
// either is asked again after the next wait, while there is another route
// or another pass to try.
Op<media::MediaBlob> fetch_avatar(CorePtr core, const std::string& host, const std::string& sha256) {
  const auto own = co_await own_origin(core);
  const bool is_own = own && *own == host;
  std::optional<host::HostTarget> guild_target;
  if (auto t = co_await guild::host_request(core, host)) {
    guild_target = std::move(*t);
  } else if (!is_own) {
    // With neither a joined host nor the own instance there is no route left, so the refusal of
    // `host_request` is the answer.
    co_return std::unexpected(std::move(t.error()));
  }
  // The account route takes no credential: avatars there are public.
  const host::HostTarget account_target{host, std::nullopt, core->client};
  const std::string guild_path = under("/guild/v1/avatars/", sha256);
  const std::string account_path = under("/acct/v1/avatars/", sha256);
  std::optional<CoreError> missing;
  // The three waits give passes 0 to 3. Not counting the time of the requests themselves, they
  // start at 0, 500, 1500 and 3500 ms.
  for (std::size_t pass = 0;; ++pass) {
    if (guild_target) {
      auto got = co_await rest::fetch_media(*guild_target, guild_path, sha256, kAvatarLimit);
      if (got) co_return std::move(*got);
      if (!is_not_found(got.error())) co_return std::unexpected(std::move(got.error()));
      missing = std::move(got.error());
    }
    if (is_own) {
      auto got = co_await rest::fetch_media(account_target, account_path, sha256, kAvatarLimit);
      if (got) co_return std::move(*got);
      // Without a guild target the account route is the sole one and its first error is final,
      // `not_found` included. Getting past this line therefore means that a guild target exists
      // and both routes lacked the avatar.
      if (!guild_target || !is_not_found(got.error())) co_return std::unexpected(std::move(got.error()));
      missing = std::move(got.error());
    }
    // `missing` is set whenever this is reached, since each way here passes a `not_found`. The
    // test also keeps the index of the next line in range: at pass 3 the waits are used up.
    if (pass == std::size(kAvatarRetryWaits)) co_return std::unexpected(std::move(*missing));
    co_await guild::guild_clock(*core).sleep_for(kAvatarRetryWaits[pass]);
  }
}

}  // namespace

CoreError bad_sha256() { return CoreError::bad_request("sha256: 64 lowercase hex"); }

namespace rest {

std::expected<media::MediaBlob, CoreError> check_media(host::Bytes bytes, std::string_view sha256) {
  // The hash first: nothing of unnamed content is looked at.
  if (media::sha256_hex(bytes) != sha256) return media_refusal("media: SHA-256 mismatch");
  const auto mime = media::sniff_image_mime(bytes);
  if (!mime) return media_refusal("media: not a PNG/JPEG/GIF/WebP");
  const auto size = media::read_image_size(bytes, *mime);
  if (!size) return media_refusal("media: the image header does not parse");
  // Both limits are needed: 12,000 by 12,000 passes the side limit but makes 144,000,000 pixels,
  // over the total. The 64-bit values keep the product from wrapping.
  const std::uint64_t w = size->width, h = size->height;
  if (w > kMaxFetchedSide || h > kMaxFetchedSide || w * h > kMaxFetchedPixels) {
    return media_refusal("media: image too large (pixels)");
  }
  return media::MediaBlob::of(std::string(*mime), std::move(bytes));
}

Op<media::MediaBlob> fetch_media(const host::HostTarget& target, std::string_view path, std::string_view sha256,
                                 std::uint64_t limit) {
  // Checked before the request, so a malformed name costs no traffic.
  if (!media::is_sha256_hex(sha256)) co_return std::unexpected(CoreError::bad_request("not a sha256"));
  auto bytes = co_await host::call(target, host::Verb::get, path, "media fetch", host::NoBody{}, limit);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return check_media(std::move(*bytes), sha256);
}

}  // namespace rest

Op<void> media_fetch(CorePtr core, view::MediaSource source) {
  // The name goes into the cache lookup and the request path below, so its form is settled before
  // either.
  if (!media::is_sha256_hex(source.sha256)) co_return std::unexpected(bad_sha256());
  if (co_await in_cache(core, source.kind, source.sha256)) {
    // A hit is announced like a fresh fetch, so a caller waiting for the event need not know which
    // of the two happened.
    events::emit(core->bus, events::MediaReady{source.kind, source.sha256});
    co_return std::expected<void, CoreError>{};
  }
  std::expected<media::MediaBlob, CoreError> blob = std::unexpected(CoreError{});
  switch (source.kind) {
    case media::MediaKind::Attachment: {
      auto target = co_await guild::host_request(core, source.host);
      if (!target) co_return std::unexpected(std::move(target.error()));
      blob = co_await rest::fetch_media(*target, under("/guild/v1/attachments/", source.sha256), source.sha256,
                                        kAttachmentLimit);
      break;
    }
    case media::MediaKind::Avatar:
      blob = co_await fetch_avatar(core, source.host, source.sha256);
      break;
  }
  if (!blob) co_return std::unexpected(std::move(blob.error()));
  // The event follows a successful store; announcing earlier would send the pages to a cache that
  // does not hold the image yet.
  if (auto stored = co_await store(core, source.kind, source.sha256, *blob); !stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  events::emit(core->bus, events::MediaReady{source.kind, source.sha256});
  co_return std::expected<void, CoreError>{};
}

}  // namespace core::text
