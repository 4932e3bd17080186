// profile.set_avatar and profile.remove_avatar through the dispatcher
// against the test instance: what is uploaded (the rebuilt image, its type),
// what reaches the cache and the pages and in which order, the guards and
// the session's end, and the guild hosts asked to identify again.
#include "core/account/avatar.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/base64.hpp"
#include "core/account/session.hpp"
#include "core/api/dispatch.hpp"
#include "core/guild/instance_rig.hpp"
#include "core/media/image.hpp"
#include "core/media/rules.hpp"
#include "core/profile/store.hpp"

namespace brindle_case_core_account_avatar_test {
namespace {

using namespace core;
using account::current_session;
using namespace std::chrono_literals;
namespace rig = core::guild::testing;
namespace fs = std::filesystem;

// Upload and removal share this path and differ only in method, PUT or DELETE. The counters below
// and the faults the tests plant tell the two apart by that.
constexpr std::string_view kAvatarPath = "/acct/v1/profile/avatar";

// Opened in binary mode so that no byte is translated on the way in. A missing fixture marks the
// test failed but does not stop it: the function then returns an empty string.
std::string fixture(const std::string& name) {
  std::ifstream f(fs::path(BRINDLE_SOURCE_DIR) / "tests/fixtures/images" / name, std::ios::binary);
  EXPECT_TRUE(f) << name;
  return {std::istreambuf_iterator<char>(f), {}};
}

media::Bytes bytes_of(std::string_view s) { return media::as_bytes(s); }

// A picture of the size in the format, its pixels a gradient.
std::string picture(std::uint32_t w, std::uint32_t h, media::ImageFormat format, std::string_view mime) {
  media::DecodedImage im;
  im.width = w;
  im.height = h;
  im.layout = media::PixelLayout::Rgb8;
  // Three bytes a pixel. The width is widened to size_t first so that the whole product is
  // computed in that type; 2000 x 1000 gives 6,000,000 bytes.
  im.pixels.resize(std::size_t{w} * h * 3);
  // Each value is cut to its low eight bits, so the bytes run 0, 2, 4, 7 and so on: byte 109 is
  // 254, byte 110 reaches 256 and starts again at 0.
  for (std::size_t i = 0; i < im.pixels.size(); ++i) im.pixels[i] = static_cast<std::uint8_t>(i * 7 / 3);
  auto blob = media::encode_image(im, format, mime);
  EXPECT_TRUE(blob.has_value());
  return blob ? std::string(reinterpret_cast<const char*>(blob->bytes->data()), blob->size()) : "";
}

std::string b64url(std::string_view bytes) { return base::b64url_encode(bytes_of(bytes)); }
// The standard alphabet, padded: what the pages must not send.
std::string b64_standard(std::string_view bytes) {
  std::string s = b64url(bytes);
  // Two characters differ between the alphabets. After the swap the text is filled up to a
  // multiple of four, so one of 6 characters gets two '=' and one of 8 gets none.
  for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  return s;
}

// Both texts are pasted into the JSON unescaped, so a caller must not pass a quote or a backslash
// in either.
std::string set_request(std::string_view name, std::string_view b64) {
  return R"({"op":"profile.set_avatar","file":{"name":")" + std::string(name) + R"(","bytes_b64":")" +
         std::string(b64) + "\"}}";
}
constexpr std::string_view kRemove = R"({"op":"profile.remove_avatar"})";

CoreError bad(std::string detail) { return CoreError::bad_request(std::move(detail)); }

// Tests start with a session held and send their requests as JSON text through the dispatcher, the
// way a page's request is parsed and routed. The helpers then read what the instance received and
// what was published since the last call().
class Avatar : public rig::GuildRig {
 protected:
  void SetUp() override {
    GuildRig::SetUp();
    // A fatal failure inside the base SetUp returns from that function alone. Without this check
    // hold_session() would still run on a rig that was not fully built.
    if (HasFatalFailure()) return;
    hold_session();
  }

  // Runs one request to its answer. Traffic and events are emptied just before the dispatch, so
  // the helpers describe this request alone. Tests plant their faults before coming here and rely
  // on the traffic reset leaving those in place. A text that does not parse fails the test and
  // comes back as an internal error instead of being dispatched.
  api::Answer call(std::string_view text) {
    auto request = view::CoreRequest::from_text(text);
    EXPECT_TRUE(request.has_value()) << text;
    if (!request) return std::unexpected(CoreError::internal("bad test request"));
    instance().traffic().reset();
    drain();
    log_.clear();
    return spawn(api::dispatch(core_, std::move(*request))).get();
  }
  std::size_t puts() { return instance().traffic().count("PUT", kAvatarPath); }
  std::size_t deletes() { return instance().traffic().count("DELETE", kAvatarPath); }
  std::optional<instance::Traffic::Seen> last_put() {
    const auto seen = instance().traffic().log();
    // Searched from the newest entry back, so with several uploads in the log the latest one is
    // returned; with none the result is empty.
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (it->method == "PUT" && it->path == kAvatarPath) return *it;
    return std::nullopt;
  }
  static std::string header(const instance::Traffic::Seen& s, std::string_view name) {
    // A header that was not sent gives an empty string, the same as one sent with an empty value.
    for (const auto& h : s.headers)
      if (h.name == name) return h.value;
    return "";
  }
  // The kinds of the events so far, in order: "media.ready", "profile.updated".
  std::vector<std::string> event_kinds() {
    // Draining takes the events off the subscription, so they are gathered in log_ and a second
    // look in the same test still sees the earlier ones. call() empties log_ again.
    for (auto& e : drain()) log_.push_back(std::move(e));
    std::vector<std::string> out;
    for (const auto& e : log_) {
      const auto name = events::type_name(e);
      // Other event types are left out, which lets the tests compare the whole list exactly even
      // when something unrelated is published meanwhile.
      if (name == "media.ready" || name == "profile.updated") out.emplace_back(name);
    }
    return out;
  }
  static std::string text(const api::Answer& a) { return a ? json::to_json(*a) : "error " + to_string(a.error()); }
  static std::optional<std::string> avatar_of(const json::Value& profile) {
    // A missing member and an explicit null both count as no avatar, so callers need not care
    // which of the two the profile uses.
    const auto* v = profile.find("avatar_sha256");
    if (!v || v->is_null()) return std::nullopt;
    return v->as_string();
  }
};

// One table over the images a page may hand over: what is refused before
// anything is sent, and what is uploaded in its place.
TEST_F(Avatar, TheImageIsRebuiltAndItsTypeComesFromItsBytes) {
  const std::string png = fixture("orient_6.png");
  // The wider side decides the scale: 512 / 2000 is 0.256, and 1000 x 0.256 gives the height of
  // 256 expected below.
  const std::string wide = picture(2000, 1000, media::ImageFormat::Png, media::kPng);
  const std::string small = picture(300, 200, media::ImageFormat::Jpeg, media::kJpeg);
  // A case takes one of two forms. With refused set, the loop stops after checking the error and
  // the silence, and the last three fields are not read; otherwise those fields describe the
  // upload.
  struct Case {
    std::string what, name, b64;
    std::optional<CoreError> refused;
    std::string type;  // the upload's content type
    media::ImageSize size{};  // of what was uploaded
    std::string original;  // the bytes the page gave
  };
  // The first two cases belong together: padding is accepted, so what the first is refused for is
  // its alphabet. The next two swap names and contents to show that the file name has no say: PNG
  // bytes called .gif pass, GIF bytes called .png do not. Empty input and a PDF share one refusal,
  // since neither is recognized as an accepted image.
  const std::vector<Case> cases = {
      {"the standard alphabet", "a.png", b64_standard(png), bad("bytes_b64"), {}, {}, {}},
      {"padded base64url", "a.png", b64url(png) + "==", std::nullopt, "image/png", {48, 64}, png},
      {"PNG bytes under a .gif name", "a.gif", b64url(png), std::nullopt, "image/png", {48, 64}, png},
      {"GIF bytes under a .png name", "a.png", b64url(fixture("still.gif")),
       bad("avatars are still images (PNG, JPEG or WebP)"), {}, {}, {}},
      {"no bytes at all", "a.png", "", bad("only PNG, JPEG and WebP images are accepted as avatars"), {}, {}, {}},
      {"a PDF", "a.png", b64url(fixture("doc.pdf")), bad("only PNG, JPEG and WebP images are accepted as avatars"),
       {}, {}, {}},
      {"an animated WebP", "a.webp", b64url(fixture("anim.webp")), bad("animated WebP is not accepted (use a GIF)"),
       {}, {}, {}},
      {"2000 x 1000 fits into 512 x 256", "w.png", b64url(wide), std::nullopt, "image/png", {512, 256}, wide},
      {"300 x 200 keeps its size, re-encoded", "s.jpg", b64url(small), std::nullopt, "image/jpeg", {300, 200}, small},
      {"a WebP stays one, its metadata gone", "s.webp", b64url(fixture("meta.webp")), std::nullopt, "image/webp",
       {64, 48}, fixture("meta.webp")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Several cases upload the same picture. Without an empty cache a later one could find the
    // entry an earlier one left and pass without having stored anything.
    core_->media->clear();
    const auto got = call(set_request(c.name, c.b64));
    if (c.refused) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.refused);
      EXPECT_EQ(puts(), 0u) << "nothing is sent";
      // A refusal must be silent towards the pages too: neither the cache nor the profile has
      // changed.
      EXPECT_TRUE(event_kinds().empty());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << text(got);
    const auto put = last_put();
    ASSERT_TRUE(put.has_value());
    EXPECT_EQ(header(*put, "Content-Type"), c.type);
    // This holds for the 300 x 200 picture as well: fitting the limits does not excuse an image
    // from being rebuilt, because its original bytes could still carry metadata.
    EXPECT_NE(put->body, c.original) << "never the page's bytes as they came";
    const auto sent = bytes_of(put->body);
    EXPECT_EQ(media::sniff_image_mime(sent), std::optional<std::string_view>(c.type));
    EXPECT_EQ(media::read_image_size(sent, c.type), c.size);
    // The digest is taken over what was uploaded, not over what the page gave. The answered
    // profile, the cache entry and the held session must all name this one value.
    const std::string sha = media::sha256_hex(sent);
    EXPECT_EQ(avatar_of(*got), sha) << "the profile read back";
    // The order matters to a page: by the time it hears of a profile naming the new digest, the
    // image under that digest is already in the cache.
    EXPECT_EQ(event_kinds(), (std::vector<std::string>{"media.ready", "profile.updated"}));
    const auto cached = core_->media->get(media::MediaKind::Avatar, sha);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->mime, c.type);
    EXPECT_EQ(current_session(*core_)->profile.avatar_sha256, sha);
  }
}

// The instance is made to name the image by something other than the digest of the uploaded bytes.
// The set still succeeds, since the upload was accepted, but the image must not enter the cache
// under a name that does not match its content.
TEST_F(Avatar, AnotherDigestFromTheInstanceIsNotCached) {
  const std::string png = fixture("orient_6.png");
  for (const bool upper : {true, false}) {
    SCOPED_TRACE(upper ? "upper case" : "another digest");
    core_->media->clear();
    const std::string real = media::sha256_hex(bytes_of(png));  // any name will do for the answer
    // The first answer has the right length of 64 but upper-case digits; the second is a
    // well-formed digest of other bytes. They cover a wrong spelling and a wrong value.
    std::string answer = upper ? std::string(64, 'A') : media::sha256_hex(bytes_of("other"));
    instance().accounts().answer_avatar_sha256(answer);
    const auto got = call(set_request("a.png", b64url(png)));
    ASSERT_TRUE(got.has_value()) << text(got);
    EXPECT_EQ(event_kinds(), std::vector<std::string>{"profile.updated"}) << "no media.ready";
    const std::string sent = media::sha256_hex(bytes_of(last_put()->body));
    EXPECT_FALSE(core_->media->get(media::MediaKind::Avatar, sent).has_value());
    // Checked under both digests the client could have computed by itself, the uploaded image's
    // above and the page's original here.
    EXPECT_FALSE(core_->media->get(media::MediaKind::Avatar, real).has_value());
  }
  instance().accounts().answer_avatar_sha256(std::nullopt);
}

TEST_F(Avatar, TheReadAfterTheUploadFailingIsAnsweredAfterMediaReady) {
  auto f = instance::Fault::error("/acct/v1/profile", 503, "unavailable");
  // The method confines the fault to reading the profile back; the upload before it is a PUT and
  // succeeds. So the image is already cached and announced when the error is answered, and no
  // profile.updated follows.
  f.method = "GET";
  f.times = 1;
  instance().traffic().add_fault(f);
  const auto got = call(set_request("a.png", b64url(fixture("orient_6.png"))));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().server, net::ApiErrorCode::Unavailable);
  EXPECT_EQ(event_kinds(), std::vector<std::string>{"media.ready"});
  EXPECT_TRUE(core_->media->get(media::MediaKind::Avatar, media::sha256_hex(bytes_of(last_put()->body))));
}

TEST_F(Avatar, AFailedCacheWriteSucceedsWithoutMediaReady) {
  core_->media->clear();
  // The root has to exist before the file can be put in it, and clear() may have taken it away. A
  // plain file named like the folder then keeps the cache from creating that folder, which makes
  // the write fail on any platform.
  fs::create_directories(core_->media->root());
  std::ofstream(core_->media->root() / "avatar") << "a file where the folder goes";
  const auto got = call(set_request("a.png", b64url(fixture("orient_6.png"))));
  ASSERT_TRUE(got.has_value()) << text(got);
  // The avatar is set on the instance by then, so a cache that cannot be written costs the page
  // the media.ready event and nothing else.
  EXPECT_EQ(event_kinds(), std::vector<std::string>{"profile.updated"});
}

TEST_F(Avatar, TheGuardsComeBeforeAnythingIsSent) {
  const std::string set = set_request("a.png", b64url(fixture("orient_6.png")));
  // Logged out.
  auto session = std::exchange(core_->session, std::nullopt);
  for (const auto request : {std::string_view(set), kRemove}) {
    const auto got = call(request);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, CoreErrorCode::NotLoggedIn);
  }
  // A replaced profile, with or without a session.
  core_->profile_store()->set_replaced_flag(true);
  // The round without a session comes first because the saved one is moved back in the second and
  // stays there. That round also shows the order of the guards: with no session and a replaced
  // profile the answer is ProfileReplaced, not NotLoggedIn.
  for (const bool with_session : {false, true}) {
    if (with_session) core_->session = std::move(session);
    for (const auto request : {std::string_view(set), kRemove}) {
      const auto got = call(request);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), CoreError::make(CoreErrorCode::ProfileReplaced,
                                             "this profile's device was replaced: read-only"));
    }
  }
  EXPECT_EQ(puts() + deletes(), 0u);
}

TEST_F(Avatar, TheInstanceEndingTheSession) {
  struct Case {
    std::string code;
    CoreError want;
  };
  // The two codes are answered differently: device_replaced becomes an error of the client's own
  // with its own text, while session_invalid keeps the instance's code and its message "gone".
  const std::vector<Case> cases = {
      {"device_replaced", CoreError::make(CoreErrorCode::ProfileReplaced, "device replaced")},
      {"session_invalid", CoreError{CoreErrorCode::Server, net::ApiErrorCode::SessionInvalid, "gone"}},
  };
  for (const auto& c : cases) {
    for (const bool remove : {false, true}) {
      SCOPED_TRACE(c.code + (remove ? " on removal" : " on upload"));
      // The round before may have marked the profile replaced and has ended its session. Both are
      // put right here, or the guards would answer before the request reached the planted fault.
      core_->profile_store()->set_replaced_flag(false);
      hold_session();
      auto f = instance::Fault::error(std::string(kAvatarPath), 401, c.code, "gone");
      f.method = remove ? "DELETE" : "PUT";
      f.times = 1;
      instance().traffic().add_fault(f);
      const auto got = call(remove ? std::string(kRemove) : set_request("a.png", b64url(fixture("orient_6.png"))));
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.want);
      EXPECT_FALSE(current_session(*core_).has_value()) << "the session ended";
    }
  }
}

TEST_F(Avatar, UndecodableAnswersGiveTheirDetails) {
  for (const bool remove : {false, true}) {
    instance::Fault f;
    f.path = std::string(kAvatarPath);
    f.method = remove ? "DELETE" : "PUT";
    f.status = 200;
    // Well-formed JSON with a success status but of the wrong shape, so neither the status nor the
    // syntax is what fails.
    f.body = "[1]";
    f.times = 1;
    instance().traffic().add_fault(f);
    const auto got = call(remove ? std::string(kRemove) : set_request("a.png", b64url(fixture("orient_6.png"))));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, CoreErrorCode::Internal);
    ASSERT_TRUE(got.error().detail.has_value());
    // One comparison covers both directions: an upload's detail must begin with "decode: ", a
    // removal's must not.
    EXPECT_EQ(got.error().detail->starts_with("decode: "), !remove) << *got.error().detail;
    EXPECT_TRUE(event_kinds().empty()) << "nothing published";
  }
}

TEST_F(Avatar, RemovalPublishesTheProfileAndKeepsTheCache) {
  const auto set = call(set_request("a.png", b64url(fixture("orient_6.png"))));
  ASSERT_TRUE(set.has_value()) << text(set);
  const std::string sha = *avatar_of(*set);
  const auto removed = call(kRemove);
  ASSERT_TRUE(removed.has_value()) << text(removed);
  EXPECT_FALSE(avatar_of(*removed).has_value());
  EXPECT_EQ(deletes(), 1u);
  // The log was emptied when the removal was sent, so the set's own two events are not in it; a
  // removal has no image to announce.
  EXPECT_EQ(event_kinds(), std::vector<std::string>{"profile.updated"});
  EXPECT_FALSE(current_session(*core_)->profile.avatar_sha256.has_value());
  EXPECT_TRUE(core_->media->get(media::MediaKind::Avatar, sha)) << "the old image stays cached";
}

// After a set the avatar is shown from the cache; once the cache is gone it
// comes back from the account instance, without a token.
TEST_F(Avatar, TheNewAvatarIsFetchedFromTheCacheThenFromTheInstance) {
  const auto set = call(set_request("a.jpg", b64url(fixture("orient_6.jpg"))));
  ASSERT_TRUE(set.has_value()) << text(set);
  const std::string sha = *avatar_of(*set);
  const std::string fetch = R"({"op":"media.fetch","source":{"kind":"avatar","host":")" + origin() +
                            R"(","sha256":")" + sha + "\"}}";
  ASSERT_TRUE(call(fetch).has_value());
  EXPECT_EQ(instance().traffic().count("/acct/v1/avatars/" + sha), 0u) << "a cache hit";
  // With the cache emptied the same request has to go to the instance. The count is per call, so
  // the 1 below is this fetch alone, and the image must land in the cache again under the same
  // digest.
  core_->media->clear();
  const auto again = call(fetch);
  ASSERT_TRUE(again.has_value()) << text(again);
  EXPECT_EQ(instance().traffic().count("/acct/v1/avatars/" + sha), 1u);
  EXPECT_TRUE(core_->media->get(media::MediaKind::Avatar, sha));
}

TEST_F(Avatar, JoinedHostsIdentifyAgainOneAfterAnother) {
  std::vector<guild::HostPtr> hosts;
  for (auto name : {rig::kHostA, rig::kHostB, rig::kHostC}) hosts.push_back(started(name));
  for (auto& h : hosts) ASSERT_TRUE(ready(h));
  auto reidentified = [&] {
    std::vector<std::size_t> n;
    for (auto name : {rig::kHostA, rig::kHostB, rig::kHostC}) n.push_back(host().received_count(name, "reidentify"));
    return n;
  };
  // A failed set asks nobody.
  const auto refused = call(set_request("a.png", ""));
  ASSERT_FALSE(refused.has_value());
  // No sleeper means that the refused set did not even schedule a later request to a host.
  EXPECT_EQ(clock_->sleepers(), 0u);
  EXPECT_EQ(reidentified(), (std::vector<std::size_t>{0, 0, 0}));

  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "removal" : "set");
    // Counts are compared with this snapshot because they add up over the test: the removal round
    // starts from one request per host, not from zero.
    const auto before = reidentified();
    const auto got = call(remove ? std::string(kRemove) : set_request("a.png", b64url(fixture("orient_6.png"))));
    ASSERT_TRUE(got.has_value()) << text(got);
    ASSERT_TRUE(rig::eventually([&] { return reidentified()[0] == before[0] + 1; })) << "the first at once";
    // Both remaining hosts are waiting at the same time, each for its own moment counted from the
    // start: 0, 1500 and 3000 ms for the three. The clock is moved by hand, so the test does not
    // wait for real.
    ASSERT_TRUE(rig::eventually([&] { return clock_->sleepers() == 2; }));
    std::vector<std::chrono::milliseconds> waits;
    for (const auto at : clock_->deadlines()) {
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - clock_->now()));
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1500ms, 3000ms}));
    clock_->advance(1500ms);
    ASSERT_TRUE(rig::eventually([&] { return reidentified()[1] == before[1] + 1; }));
    // After 1500 ms the third host still has half its wait left; only the second advance brings it
    // to 3000 ms.
    EXPECT_EQ(reidentified()[2], before[2]);
    clock_->advance(1500ms);
    ASSERT_TRUE(rig::eventually([&] { return reidentified()[2] == before[2] + 1; }));
  }
}

// A second set waits for the first to answer: its upload comes after the
// first one's read of the profile.
TEST_F(Avatar, ASecondSetWaitsForTheFirst) {
  instance::Fault slow;
  slow.path = std::string(kAvatarPath);
  slow.method = "PUT";
  // The delay holds the first upload open long enough for the second request to be dispatched
  // while the first is still unanswered.
  slow.delay = 300ms;
  slow.times = 1;
  instance().traffic().add_fault(slow);
  instance().traffic().reset();
  // Dispatched directly, since call() waits for the answer and clears the traffic, which would
  // keep the two from overlapping.
  auto first = spawn(api::dispatch(core_, *view::CoreRequest::from_text(set_request("a.png", b64url(fixture("orient_6.png"))))));
  // The first upload must have reached the instance before the second request starts; otherwise
  // either of them could take the account lock first.
  ASSERT_TRUE(rig::eventually([&] { return puts() == 1; }));
  auto second = spawn(api::dispatch(core_, *view::CoreRequest::from_text(set_request("b.jpg", b64url(fixture("orient_1.jpg"))))));
  ASSERT_TRUE(first.get().has_value());
  ASSERT_TRUE(second.get().has_value());
  std::vector<std::string> order;
  for (const auto& s : instance().traffic().log()) {
    if (s.path == kAvatarPath || s.path == "/acct/v1/profile") order.push_back(s.method + " " + s.path);
  }
  // Without the lock the second upload could slip in before the first read, giving PUT, PUT, GET,
  // GET.
  EXPECT_EQ(order, (std::vector<std::string>{"PUT /acct/v1/profile/avatar", "GET /acct/v1/profile",
                                             "PUT /acct/v1/profile/avatar", "GET /acct/v1/profile"}));
}

}  // namespace
}  // namespace brindle_case_core_account_avatar_test
