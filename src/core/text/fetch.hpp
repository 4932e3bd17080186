#pragma once
// Media fetch: an avatar or an attachment image brought from the host that
// stores it into the media cache, then announced with `media.ready`, after
// which the pages show it from the cache. Only bytes that hash to their name
// and are a bounded, well-formed image are ever stored.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "core/error.hpp"
#include "core/host/host.hpp"
#include "core/media/cache.hpp"
#include "core/text/text.hpp"
#include "core/view/request.hpp"

namespace core::text {

// Answer limits of the media routes: an attachment as large as a host takes
// one; an avatar of any host's avatar limit.
inline constexpr std::uint64_t kAttachmentLimit = 200ull * 1024 * 1024;
inline constexpr std::uint64_t kAvatarLimit = 8ull * 1024 * 1024;
// Pixels a fetched image may have in all, and on a side.
inline constexpr std::uint64_t kMaxFetchedPixels = 100'000'000;
inline constexpr std::uint32_t kMaxFetchedSide = 12'000;
// An avatar a host has not yet received (an upload on its way from another
// host) is asked for again after these waits, four passes in all.
inline constexpr std::chrono::milliseconds kAvatarRetryWaits[] = {std::chrono::milliseconds(500),
                                                                  std::chrono::milliseconds(1000),
                                                                  std::chrono::milliseconds(2000)};

// "sha256: 64 lowercase hex", the refusal of a bad name by both media operations.
CoreError bad_sha256();

namespace rest {

// The bytes as the content `sha256` names: that hash, then (strictly
// sniffed) a PNG, JPEG, GIF or WebP whose header parses, at most 12,000
// pixels a side and 100,000,000 in all. Every failure is `internal`.
std::expected<media::MediaBlob, CoreError> check_media(host::Bytes bytes, std::string_view sha256);

// GET `path` ("media fetch") under `limit`, the answer through check_media.
Op<media::MediaBlob> fetch_media(const host::HostTarget& target, std::string_view path, std::string_view sha256,
                                 std::uint64_t limit);

}  // namespace rest

// media.fetch: null once the content is in the cache.
Op<void> media_fetch(CorePtr core, view::MediaSource source);

}  // namespace core::text
