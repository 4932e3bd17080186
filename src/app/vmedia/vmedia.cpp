/*
 * Answers one image request from a look-up the caller passes in, keeping no state between calls.
 * respond checks the method, the path's shape and the hash before it asks the look-up, then checks
 * the stored type. Refusals go through static_response, so they carry the fixed headers and no
 * body. path_of cuts a full URL down to a path in the form respond takes.
 */
#include "app/vmedia/vmedia.hpp"

#include <array>

#include "base/log.hpp"

namespace app::vmedia {

namespace {

constexpr std::string_view kTarget = "Brindle::vmedia";
constexpr std::size_t kShaLength = 64;
// What the scheme serves: images, and only these four kinds of them.
constexpr std::array<std::string_view, 4> kImageTypes = {"image/png", "image/jpeg", "image/gif", "image/webp"};

void add_static_headers(Response& r) {
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Content-Security-Policy", "default-src 'none'; sandbox");
}

bool lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<core::media::MediaKind> kind_of(std::string_view word) {
  if (word == "attachment") return core::media::MediaKind::Attachment;
  if (word == "avatar") return core::media::MediaKind::Avatar;
  return std::nullopt;
}

}  // namespace

Response static_response(int status) {
  Response r;
  r.status = status;
  add_static_headers(r);
  return r;
}

Response respond(std::string_view method, std::string_view path, const Lookup& lookup) {
  // The method is judged first, so a DELETE of an unknown path is 405, not 404.
  if (method != "GET" && method != "HEAD") return static_response(405);
  if (!path.starts_with('/')) return static_response(404);
  path.remove_prefix(1);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return static_response(404);
  const auto kind = kind_of(path.substr(0, slash));
  // Everything after the second slash, so a trailing slash makes 65 characters and fails the
  // length check.
  const std::string_view sha = path.substr(slash + 1);
  if (!kind || sha.size() != kShaLength || !lower_hex(sha)) return static_response(404);
  // An empty Lookup counts as a miss; calling it would throw.
  auto blob = lookup ? lookup(*kind, sha) : std::nullopt;
  if (!blob) return static_response(404);
  bool image = false;
  for (auto t : kImageTypes) image = image || blob->mime == t;
  if (!image) {
    // A blob still in memory carries the type it was stored with.
    base::log::warn(kTarget, "vmedia: refused a cached blob of a non-image type", {{"mime", blob->mime}});
    return static_response(404);
  }
  // The type is right but the bytes are absent: an error here, not a miss.
  if (!blob->bytes) return static_response(500);
  Response r;
  r.status = 200;
  add_static_headers(r);
  r.headers.emplace_back("Content-Type", std::move(blob->mime));
  // Its own origin: the pages' cross-origin image may be drawn and copied.
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  r.body = std::move(blob->bytes);
  return r;
}

std::optional<std::string> path_of(std::string_view url) {
  if (!url.starts_with(kOrigin)) return std::nullopt;
  url.remove_prefix(kOrigin.size());
  // Only a path, a query, a fragment or the end may follow the origin; otherwise a longer host,
  // such as the origin plus .example, would pass.
  if (!url.empty() && url.front() != '/' && url.front() != '?' && url.front() != '#') return std::nullopt;
  url = url.substr(0, url.find_first_of("?#"));
  return std::string(url.empty() ? "/" : url);
}

}  // namespace app::vmedia
