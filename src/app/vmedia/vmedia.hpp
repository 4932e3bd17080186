#pragma once
// Stored images for the pages, at their own origin: GET or HEAD of
// /<kind>/<sha256> answered from the media cache, never from the network,
// and never cached, sniffed or run by the web view.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/context/context.hpp"
#include "core/media/cache.hpp"

namespace app::vmedia {

// The origin the pages address images at; the shell intercepts every
// request to it, so `.invalid` never reaches a resolver.
inline constexpr std::string_view kOrigin = context::kVmediaOrigin;

using Header = std::pair<std::string_view, std::string>;

struct Response {
  int status = 404;
  std::vector<Header> headers;
  // The cached bytes, shared with the cache: nothing is copied for the answer.
  std::shared_ptr<const std::vector<std::uint8_t>> body;
};

// The cache's look-up by kind and SHA-256 (MediaCache::get).
using Lookup = std::function<std::optional<core::media::MediaBlob>(core::media::MediaKind, std::string_view sha256)>;

// An answer without a body: "no-store", "nosniff" and the empty policy.
Response static_response(int status);

// The answer to one request. `path` is the URL's path (no query); a method
// other than GET or HEAD is refused before the cache is asked.
Response respond(std::string_view method, std::string_view path, const Lookup& lookup);

// The path of a vmedia URL without its query and fragment, or none for
// a URL of another origin.
std::optional<std::string> path_of(std::string_view url);

}  // namespace app::vmedia
