/*
 * Runs respond, static_response and path_of against a small fake cache that counts how often it is
 * asked. Its one hash gives a PNG as an avatar and a video as an attachment, which is enough to
 * reach the image answer, the miss and the refused type. Log capture shows which requests leave a
 * warning, and the counter shows which are turned away before the look-up.
 */
#include "app/vmedia/vmedia.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace app::vmedia::brindle_case_app_vmedia_vmedia_test {
namespace {

using core::media::MediaBlob;
using core::media::MediaKind;

// 64 lower-case hex digits, the one form of hash respond accepts.
const std::string kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// respond goes by the stored type and does not look at the bytes, so these need not be a whole
// image.
const std::vector<std::uint8_t> kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 1, 2};

// A cache with one avatar PNG and one attachment held in memory as video.
struct Cache {
  int lookups = 0;
  Lookup lookup() {
    // Captures this, so the Cache must outlive the Lookup it gave out.
    return [this](MediaKind kind, std::string_view sha) -> std::optional<MediaBlob> {
      ++lookups;
      if (sha != kSha) return std::nullopt;
      if (kind == MediaKind::Avatar) return MediaBlob::of("image/png", kPng);
      return MediaBlob::of("video/mp4", {1, 2, 3});
    };
  }
};

// Names only, in the order they were added, so comparing with kStatic also catches an extra or a
// moved header.
std::vector<std::string> names(const Response& r) {
  std::vector<std::string> out;
  for (const auto& [n, v] : r.headers) out.emplace_back(n);
  return out;
}

const std::vector<std::string> kStatic = {"Cache-Control", "X-Content-Type-Options", "Content-Security-Policy"};

TEST(Vmedia, ACachedImageWithItsFiveHeaders) {
  for (std::string_view method : {"GET", "HEAD"}) {
    Cache cache;
    const Response r = respond(method, "/avatar/" + kSha, cache.lookup());
    EXPECT_EQ(r.status, 200) << method;
    // Compared as a list, so the order counts: the three fixed headers first, then the two for an
    // image.
    const std::vector<Header> headers = {{"Cache-Control", "no-store"},
                                         {"X-Content-Type-Options", "nosniff"},
                                         {"Content-Security-Policy", "default-src 'none'; sandbox"},
                                         {"Content-Type", "image/png"},
                                         {"Access-Control-Allow-Origin", "*"}};
    EXPECT_EQ(r.headers, headers) << method;
    ASSERT_TRUE(r.body);
    EXPECT_EQ(*r.body, kPng) << method;  // HEAD too: the browser drops the body itself
  }
}

TEST(Vmedia, EveryOtherRequestGetsABareAnswer) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    bool asks_cache;
  };
  const std::string upper = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  // Only the hash of 64 a's is well formed and reaches the cache. Other GETs fail on the length
  // (63 or 65 characters), an upper-case digit, the kind or a missing slash. A wrong method gives
  // 405 even where the path is bad too.
  const Case cases[] = {
      {"GET", "/avatar/" + upper, 404, false},
      {"GET", "/avatar/" + kSha.substr(1), 404, false},
      {"GET", "/avatar/" + kSha + "0", 404, false},
      {"GET", "/avatar/" + kSha + "/", 404, false},
      {"GET", "/Avatar/" + kSha, 404, false},
      {"GET", "/attachments/" + kSha, 404, false},
      {"GET", "//" + kSha, 404, false},
      {"GET", "/avatar", 404, false},
      {"GET", "/", 404, false},
      {"GET", "", 404, false},
      {"GET", "avatar/" + kSha, 404, false},
      {"GET", "/avatar/" + std::string(64, 'a'), 404, true},  // a miss
      {"POST", "/avatar/" + kSha, 405, false},
      {"PUT", "/avatar/" + kSha, 405, false},
      {"OPTIONS", "/avatar/" + kSha, 405, false},
      {"DELETE", "/avatar/" + kSha, 405, false},
      {"get", "/avatar/" + kSha, 405, false},
      {"DELETE", "/nothing", 405, false},
  };
  for (const auto& c : cases) {
    Cache cache;
    auto capture = base::log::Capture::install();
    const Response r = respond(c.method, c.path, cache.lookup());
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(names(r), kStatic) << c.method << " " << c.path;
    // Null and empty both pass here; StaticAnswers asks for null.
    EXPECT_FALSE(r.body && !r.body->empty()) << c.method << " " << c.path;
    EXPECT_EQ(cache.lookups, c.asks_cache ? 1 : 0) << c.method << " " << c.path;
    EXPECT_TRUE(capture->records().empty()) << c.method << " " << c.path;  // a miss says nothing
  }
}

TEST(Vmedia, ANonImageBlobIsRefusedWithOneWarning) {
  Cache cache;
  auto capture = base::log::Capture::install();
  const Response r = respond("GET", "/attachment/" + kSha, cache.lookup());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(names(r), kStatic);
  auto warns = capture->with_message("vmedia: refused a cached blob of a non-image type");
  // Stops the test when the warning is absent, as warns[0] would not exist.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("mime"), "video/mp4");
}

TEST(Vmedia, StaticAnswers) {
  for (int status : {404, 405, 500}) {
    const Response r = static_response(status);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(names(r), kStatic);
    EXPECT_FALSE(r.body);
  }
}

TEST(Vmedia, PathOfItsOwnOriginOnly) {
  struct Case {
    std::string_view url;
    std::optional<std::string> path;
  };
  // The origin followed by .example starts with the right text but is another host. A bare origin
  // gives the root path.
  const Case cases[] = {
      {"https://vmedia.brindle.invalid/avatar/x?v=1", "/avatar/x"},
      {"https://vmedia.brindle.invalid/avatar/x#f", "/avatar/x"},
      {"https://vmedia.brindle.invalid", "/"},
      {"https://vmedia.brindle.invalid.example/avatar/x", std::nullopt},
      {"https://app.brindle.invalid/avatar/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(path_of(c.url), c.path) << c.url;
}

}  // namespace
}  // namespace app::vmedia
