// Media fetch and attachment export through the core's dispatcher against
// the test instance: what reaches the cache and the pages, which routes are
// asked (and with which credential), the avatar's passes on the manual
// clock, the Save-As dialog, the checks of the downloaded bytes and the file
// written in the end.
#include "core/text/export.hpp"
#include "core/text/fetch.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fstream>
#include <mutex>

#include "base/log.hpp"
#include "core/api/dispatch.hpp"
#include "core/guild/instance_rig.hpp"
#include "core/media/rules.hpp"
#include "platform/atomic_file.hpp"
#include "platform/download_mark.hpp"
#include "platform/testing/file_size_limit.hpp"

namespace brindle_case_core_text_media_test {
namespace {

// This program runs in a mount namespace of its own, so that a test can
// mount a file system without user attributes and nothing outside sees it.
// Made before main, while the process has one thread, so that every thread
// made later shares it; 0, or why it could not be made.
const int kPrivateMounts = [] {
  // Needs the privilege to make mount namespaces (CAP_SYS_ADMIN). An unprivileged run fails here
  // with an errno such as EPERM, which is kept so that the one test that mounts can report it; the
  // other tests do not look at it.
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  // A new namespace copies the propagation settings of its parent, so where "/" is shared a later
  // mount would still spread outside. MS_REC carries the private setting to the mounts below "/"
  // as well.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  return 0;
}();

using namespace core;
using namespace std::chrono_literals;
namespace rig = core::guild::testing;
namespace fs = std::filesystem;

// SetUp joins this host for each test of the fixture, so requests to it find a guild session.
constexpr std::string_view kJoined = rig::kHostA;
constexpr std::string_view kOwnName = "localhost";  // the account instance's own name, a guild host too

// EXPECT_TRUE is not fatal: a fixture that cannot be opened is reported by name, and the caller
// goes on with an empty string.
std::string fixture(const std::string& name) {
  // BRINDLE_SOURCE_DIR has to come from the build, so the tests find the images whatever the
  // working directory is.
  std::ifstream f(fs::path(BRINDLE_SOURCE_DIR) / "tests/fixtures/images" / name, std::ios::binary);
  EXPECT_TRUE(f) << name;
  return {std::istreambuf_iterator<char>(f), {}};
}

std::string sha_of(std::string_view bytes) { return media::sha256_hex(media::as_bytes(bytes)); }

// A missing file reads as an empty string, like an empty one. Callers that must tell them apart
// also ask for existence, with fs::exists or stat.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, before the
// next request can touch the path.
void write_file(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// The Save-As dialog as a test drives it: every suggestion it was given, and
// the answer it is told to give.
struct FakeSaveDialog {
  // Guards the members while the dialog runs, since the core may call it from another thread.
  // Tests set `answer` and `fail` and read `asked` without it, which holds only while no export is
  // in flight.
  std::mutex mu;
  std::vector<std::string> asked;
  // Empty means the user cancelled; a path is where the export is to be written.
  std::optional<fs::path> answer;
  bool fail = false;

  // The name is noted before the throw, so a dialog that fails still counts as asked.
  std::optional<fs::path> operator()(const std::string& name) {
    std::lock_guard lock(mu);
    asked.push_back(name);
    if (fail) throw std::runtime_error("the dialog broke");
    return answer;
  }
  std::size_t calls() {
    std::lock_guard lock(mu);
    return asked.size();
  }
};

// The error's middle field, the server's own code, stays empty: these are errors the core raises
// itself.
CoreError code(CoreErrorCode c, std::optional<std::string> detail = std::nullopt) {
  return CoreError{c, std::nullopt, std::move(detail)};
}
CoreError internal(std::string detail) { return code(CoreErrorCode::Internal, std::move(detail)); }
// How a 404 "not_found" from the instance reaches the caller: the code says Server, the server
// field says which answer it was, and there is no detail.
CoreError not_found() { return CoreError{CoreErrorCode::Server, net::ApiErrorCode::NotFound, std::nullopt}; }

// The fixture of the tests that go through the dispatcher. SetUp joins kJoined, call() sends one
// request and waits for its answer, and collect() then leaves the media requests of that call in
// seen_, while MediaReady events are read through ready_events().
class Media : public rig::GuildRig {
 protected:
  void adjust(CoreConfig& c) override {
    // The lambda holds its own shared_ptr, so the dialog lives as long as the core may call it.
    // Tests must change the object behind dialog_ and not put another one in its place, which the
    // core would not see.
    if (with_dialog_) c.save_dialog = [d = dialog_](std::string_view name) { return (*d)(std::string(name)); };
  }

  void SetUp() override {
    GuildRig::SetUp();
    // A failed ASSERT in the base only returns from the base's SetUp, so it has to be looked for
    // here before the rig is used.
    if (HasFatalFailure()) return;
    hold_session();
    auto h = started(kJoined);
    ASSERT_TRUE(ready(h));
    joined_ = origin_of(kJoined);
  }

  // One request as the pages send it; the traffic it made is in seen_.
  api::Answer call(const std::string& text) {
    // Parsing from text takes the same way in as a page's request. Text that does not parse is a
    // mistake of the test: it is reported, and an error is returned instead of reading an empty
    // optional.
    auto request = view::CoreRequest::from_text(text);
    EXPECT_TRUE(request.has_value()) << text;
    if (!request) return std::unexpected(CoreError::internal("bad test request"));
    // Clears the log of requests but must leave added faults in place: tests add a fault first and
    // then use call().
    instance().traffic().reset();
    drain();
    // Blocks until the answer is there and never moves the clock. A request that waits between
    // passes would hang here, which is why AvatarPasses spawns its request itself.
    auto answer = spawn(api::dispatch(core_, std::move(*request))).get();
    collect();
    return answer;
  }
  // The media requests the instance saw since the last reset.
  void collect() {
    // The list is rebuilt from the whole log each time, so repeated calls without a reset give
    // running totals, not just the news.
    seen_.clear();
    for (const auto& s : instance().traffic().log()) {
      // Other traffic of the rig lands in the same log and would upset the exact counts. Searching
      // for "/avatars/" anywhere takes in both the guild route and the account route.
      if (s.path.starts_with("/guild/v1/attachments/") || s.path.find("/avatars/") != std::string::npos) {
        seen_.push_back(s);
      }
    }
  }
  // The JSON is pasted together without escaping, so a malformed hash reaches the core just as the
  // test wrote it.
  static std::string fetch(std::string_view kind, const std::string& host, const std::string& sha) {
    return R"({"op":"media.fetch","source":{"kind":")" + std::string(kind) + R"(","host":")" + host +
           R"(","sha256":")" + sha + "\"}}";
  }
  // `name` is pasted in as JSON source: a backslash meant for the name must be written as a JSON
  // escape, that is, as two backslashes in the string.
  static std::string export_of(const std::string& host, const std::string& sha, const std::string& name) {
    return R"({"op":"attachment.export","host":")" + host + R"(","sha256":")" + sha + R"(","name":")" + name +
           "\"}";
  }
  // Gives each event as "kind/sha256", so one comparison checks the number, the kind and the name.
  // Tests that run several cases clear log_ between them, or the events of an earlier case would
  // be counted again.
  std::vector<std::string> ready_events() {
    std::vector<std::string> out;
    for (const auto& e : seen<events::MediaReady>()) {
      out.push_back(std::string(media::kind_folder(e.kind)) + "/" + e.sha256);
    }
    return out;
  }
  // A wait on the core's clock of at most 2 s (the gateways' heartbeats are
  // further away): how long it is.
  bool short_wait(std::chrono::milliseconds& wait) {
    const auto now = clock_->now();
    for (const auto at : clock_->deadlines()) {
      // The limit includes 2 s because the longest wait between avatar passes is exactly 2000 ms.
      // A deadline equal to now is left out, so after advance(wait) the wait that just ended is
      // not reported a second time.
      if (at > now && at - now <= 2s) {
        wait = std::chrono::duration_cast<std::chrono::milliseconds>(at - now);
        return true;
      }
    }
    return false;
  }
  static bool has_auth(const instance::Traffic::Seen& s) {
    for (const auto& h : s.headers) {
      if (h.name == "Authorization") return true;
    }
    return false;
  }
  // Only for failure messages: the answer as JSON, or the error after the word "error".
  static std::string text(const api::Answer& a) { return a ? json::to_json(*a) : "error " + to_string(a.error()); }

  std::shared_ptr<FakeSaveDialog> dialog_ = std::make_shared<FakeSaveDialog>();
  // Read once, in adjust(), while the core is being configured; changing it in a test body has no
  // effect.
  bool with_dialog_ = true;
  std::string joined_;
  // Replaced by each collect(), so it holds the requests since the last reset of the traffic log.
  std::vector<instance::Traffic::Seen> seen_;
};

// ---------------------------------------------------------------------------
// The checks of downloaded bytes.

TEST(MediaChecks, HashThenStrictTypeThenHeaderThenSize) {
  const std::string png = fixture("orient_6.png");
  // A whole eight-byte PNG signature, so these bytes get past the type check and can only fail at
  // the header.
  std::string garbage("\x89PNG\r\n\x1a\n", 8);
  garbage += "this is no chunk at all, only words";
  struct Case {
    std::string what;
    std::string bytes;
    std::string sha;  // empty: the bytes' own
    // The detail of the expected Internal error; nullopt means the bytes are accepted and `mime`
    // is compared.
    std::optional<std::string> refused;
    std::string mime = "";
  };
  // The rows go through the checks in their order, each with bytes that pass the earlier ones. The
  // pixel limit lies between 99,996,000 (accepted) and 100,008,000 (refused). The 12001 x 1 image
  // has only 12,001 pixels, so its refusal must come from the limit on a side, though the message
  // is the same.
  const std::vector<Case> cases = {
      {"a PNG under another name", png, sha_of("other"), "media: SHA-256 mismatch"},
      {"a PDF under its own name", fixture("doc.pdf"), "", "media: not a PNG/JPEG/GIF/WebP"},
      {"a GIF88a header (the strict sniff)", fixture("gif88a.gif"), "", "media: not a PNG/JPEG/GIF/WebP"},
      {"a WebP without its RIFF", fixture("no_riff.webp"), "", "media: not a PNG/JPEG/GIF/WebP"},
      {"a PNG signature and garbage", garbage, "", "media: the image header does not parse"},
      {"a JPEG cut inside its header", fixture("head.jpg"), "", "media: the image header does not parse"},
      {"12000 x 8333: 99,996,000 pixels", fixture("mono_12000x8333.png"), "", std::nullopt, "image/png"},
      {"12000 x 8334: 100,008,000 pixels", fixture("mono_12000x8334.png"), "", "media: image too large (pixels)"},
      {"12001 x 1: past the side", fixture("mono_12001x1.png"), "", "media: image too large (pixels)"},
      {"a GIF screen 12001 wide", fixture("wide_screen.gif"), "", "media: image too large (pixels)"},
      {"a PNG whose pixels are cut short: only the header is read", fixture("truncated.png"), "", std::nullopt,
       "image/png"},
      {"a JPEG", fixture("orient_6.jpg"), "", std::nullopt, "image/jpeg"},
      {"an animated GIF", fixture("anim.gif"), "", std::nullopt, "image/gif"},
      {"an animated WebP", fixture("anim.webp"), "", std::nullopt, "image/webp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the first row names a foreign hash; the others pass the hash check with their own, so
    // that a later check decides.
    const std::string sha = c.sha.empty() ? sha_of(c.bytes) : c.sha;
    auto got = text::rest::check_media(host::Bytes(c.bytes.begin(), c.bytes.end()), sha);
    if (c.refused) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), internal(*c.refused));
    } else {
      ASSERT_TRUE(got.has_value()) << to_string(got.error());
      EXPECT_EQ(got->mime, c.mime);
      EXPECT_EQ(got->size(), c.bytes.size());
    }
  }
}

// ---------------------------------------------------------------------------
// media.fetch

TEST_F(Media, BadNamesAreRefusedByBothOperationsBeforeAnything) {
  const std::string png = fixture("orient_1.jpg");
  const std::string sha = sha_of(png);
  // The image is really there under its right name, so a refusal below is due to the spelling and
  // not to a missing file.
  host().put_attachment(kJoined, sha, png);
  std::string upper = sha;
  // The cast to unsigned char is needed because toupper is undefined for negative values of a
  // plain char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // One fault each: upper case, 63 digits, 65 digits, and 64 characters with a "g" that is no hex
  // digit.
  for (const std::string& bad : {upper, sha.substr(1), sha + "0", std::string("g") + sha.substr(1)}) {
    for (const std::string& request : {fetch("attachment", joined_, bad), fetch("avatar", joined_, bad),
                                       export_of(joined_, bad, "a.jpg")}) {
      SCOPED_TRACE(request);
      const auto got = call(request);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), CoreError::bad_request("sha256: 64 lowercase hex"));
      EXPECT_TRUE(seen_.empty());
    }
  }
  // The export requests were refused as well, so the name is checked before the user is asked for
  // a path.
  EXPECT_EQ(dialog_->calls(), 0u);
  EXPECT_TRUE(ready_events().empty());
}

TEST_F(Media, ACacheHitSendsNothingEvenForAnUnknownHost) {
  const std::string png = fixture("still.webp");
  const std::string sha = sha_of(png);
  // Put straight into the cache, with no host holding it, so a success below can only come from
  // the cache.
  ASSERT_TRUE(core_->media->put(media::MediaKind::Avatar, sha, media::MediaBlob::of("image/webp", {png.begin(), png.end()})));
  const std::string nowhere = "https://nowhere.localhost";
  // The unknown host succeeds too, which shows that the cache is looked at before the host is
  // resolved.
  for (const auto& request : {fetch("avatar", nowhere, sha), fetch("avatar", joined_, sha)}) {
    const auto got = call(request);
    ASSERT_TRUE(got.has_value()) << text(got);
    // The answer itself carries nothing; the page learns of the image through the MediaReady
    // event.
    EXPECT_TRUE(got->is_null());
    EXPECT_TRUE(seen_.empty());
    EXPECT_EQ(ready_events(), std::vector<std::string>{"avatar/" + sha});
    log_.clear();
  }
  // The kinds are apart: the same name as an attachment is not in the cache.
  const auto other = call(fetch("attachment", nowhere, sha));
  // With no cache entry of this kind the host does matter, and the same unknown host is now
  // refused.
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().code, CoreErrorCode::HostUnknown);
}

TEST_F(Media, AttachmentsComeFromTheGuildHostWithItsSessionAndOnlyImagesAreKept) {
  const std::string jpeg = fixture("orient_1.jpg"), pdf = fixture("doc.pdf");
  const std::string jpeg_sha = sha_of(jpeg), pdf_sha = sha_of(pdf);
  const std::string lying_sha = sha_of("what the name says");
  host().put_attachment(kJoined, jpeg_sha, jpeg);
  host().put_attachment(kJoined, pdf_sha, pdf);
  // A valid JPEG under a foreign name: the hash alone can refuse it.
  host().put_attachment(kJoined, lying_sha, jpeg);
  struct Case {
    std::string what, sha;
    std::optional<CoreError> refused;
  };
  const std::vector<Case> cases = {
      {"a JPEG", jpeg_sha, std::nullopt},
      {"a PDF", pdf_sha, internal("media: not a PNG/JPEG/GIF/WebP")},
      {"other bytes than named", lying_sha, internal("media: SHA-256 mismatch")},
      {"nothing under the name", sha_of("missing"), not_found()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    const auto got = call(fetch("attachment", joined_, c.sha));
    // One request in each case, the missing one included: a not_found for an attachment is final,
    // unlike for an avatar on a guild host.
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].method, "GET");
    EXPECT_EQ(seen_[0].path, "/guild/v1/attachments/" + c.sha);
    EXPECT_TRUE(has_auth(seen_[0])) << "the guild session goes with it";
    // Read from the cache itself and not through a second fetch, which would send a request on a
    // miss.
    const auto cached = core_->media->get(media::MediaKind::Attachment, c.sha);
    if (c.refused) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.refused);
      EXPECT_FALSE(cached.has_value()) << "the cache is unchanged";
      EXPECT_TRUE(ready_events().empty());
    } else {
      ASSERT_TRUE(got.has_value()) << text(got);
      ASSERT_TRUE(cached.has_value());
      EXPECT_EQ(cached->mime, "image/jpeg");
      EXPECT_EQ(ready_events(), std::vector<std::string>{"attachment/" + c.sha});
      EXPECT_FALSE(core_->media->get(media::MediaKind::Avatar, c.sha).has_value());
    }
  }
  // Stored once, the next fetch sends nothing.
  ASSERT_TRUE(call(fetch("attachment", joined_, jpeg_sha)).has_value());
  EXPECT_TRUE(seen_.empty());
}

// The avatar's passes: which routes each pass asks, how long it waits
// between passes on the core's clock, and what ends it.
TEST_F(Media, AvatarPasses) {
  const std::string png = fixture("orient_6.png");
  const std::string sha = sha_of(png);
  const std::string guild_path = "/guild/v1/avatars/" + sha, account_path = "/acct/v1/avatars/" + sha;
  const std::string own = origin();
  // The cases below use `own` as a host and kOwnName to join it; they only make sense if both mean
  // the same instance.
  ASSERT_EQ(own, origin_of(kOwnName));

  struct Case {
    std::string what;
    std::string host;
    bool join_own = false;              // the own instance is a joined guild host
    std::string guild_has, account_has;  // what the routes hold ("" nothing)
    // With 2, the first and second pass get not_found and the third gets the image, so two waits
    // are expected.
    int guild_misses = 0;               // not_found answers before the guild route answers
    std::vector<std::string> want_paths;
    // The waits between passes, not before the first: four passes have three waits, 500 + 1000 +
    // 2000 ms, which the manual clock covers without sleeping.
    std::vector<std::chrono::milliseconds> want_waits;
    std::optional<CoreError> refused;
  };
  // The order matters: the core is kept from case to case and a joined host stays joined, so the
  // cases where the own instance is not joined must come before those where it is.
  const std::vector<Case> cases = {
      {"a guild host that never has it: four passes",
       joined_, false, "", "", 0,
       {guild_path, guild_path, guild_path, guild_path},
       {500ms, 1000ms, 2000ms},
       not_found()},
      {"a guild host that has it at the third pass",
       joined_, false, png, "", 2,
       {guild_path, guild_path, guild_path},
       {500ms, 1000ms},
       std::nullopt},
      {"the own instance, not joined: the account route once, its not_found final",
       own, false, "", "", 0,
       {account_path},
       {},
       not_found()},
      {"the own instance, not joined, with the avatar",
       own, false, "", png, 0,
       {account_path},
       {},
       std::nullopt},
      {"the own instance, joined: the guild route then the account route each pass",
       own, true, "", "", 0,
       {guild_path, account_path, guild_path, account_path, guild_path, account_path, guild_path, account_path},
       {500ms, 1000ms, 2000ms},
       not_found()},
      {"the own instance, joined: the account route has it",
       own, true, "", png, 0,
       {guild_path, account_path},
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases use the same hash, so an image stored by an earlier case would be a cache hit and
    // no route would be asked.
    core_->media->clear();
    host().put_avatar(kJoined, sha, c.guild_has);
    host().put_avatar(kOwnName, sha, "");
    instance().accounts().put_avatar(sha, c.account_has);
    // Faults outlast a case and even a traffic reset, so those of the previous case are removed
    // before new ones are added.
    instance().traffic().clear_faults();
    if (c.guild_misses > 0) {
      instance::Fault miss = instance::Fault::error(guild_path, 404, "not_found");
      // Limited by `times`, the fault covers the first requests only; after them the route answers
      // with the avatar stored above.
      miss.times = c.guild_misses;
      instance().traffic().add_fault(miss);
    }
    // Empty bytes stand for nothing: the instance answers not_found for them.
    if (c.guild_has.empty()) instance().traffic().add_fault(instance::Fault::error(guild_path, 404, "not_found"));
    // Unlike the counted miss above, this one sets no `times`: the joined case that finds nothing
    // needs it on each of its four passes. The fault goes by path.
    if (c.account_has.empty()) instance().traffic().add_fault(instance::Fault::error(account_path, 404, "not_found"));
    // The second joined case finds the host already there and must not start it again.
    if (c.join_own && !core_->hosts->find(own)) {
      ASSERT_TRUE(ready(started(kOwnName)));
    }

    // The same preparation as in call(), done by hand because the request has to stay pending
    // while this thread moves the clock.
    instance().traffic().reset();
    drain();
    log_.clear();
    auto request = view::CoreRequest::from_text(fetch("avatar", c.host, sha));
    ASSERT_TRUE(request.has_value());
    auto pending = spawn(api::dispatch(core_, std::move(*request)));
    std::vector<std::chrono::milliseconds> waits;
    for (std::size_t i = 0; i < c.want_waits.size(); ++i) {
      std::chrono::milliseconds wait{};
      // The core sets its timer on its own time, so the test polls until the deadline shows.
      // Advancing earlier would start the wait from the later time and leave it unfinished.
      ASSERT_TRUE(rig::eventually([&] { return short_wait(wait); })) << "wait " << i;
      waits.push_back(wait);
      collect();
      // A running total: with the own instance joined each pass asks two routes, so 2, 4 and 6
      // requests stand before the three waits.
      EXPECT_EQ(seen_.size(), (i + 1) * (c.join_own ? 2 : 1)) << "the requests before wait " << i;
      // Moves exactly to the deadline found, so one wait ends and the next pass begins.
      clock_->advance(wait);
    }
    // Once the expected waits are over the answer must come without more time; a further wait
    // would block here, as nothing else moves the clock.
    const auto got = pending.get();
    collect();
    EXPECT_EQ(waits, c.want_waits);
    std::vector<std::string> paths;
    for (const auto& s : seen_) {
      paths.push_back(s.path);
      // Checked both ways: the guild route must carry the session, and the account route must not.
      EXPECT_EQ(has_auth(s), s.path.starts_with("/guild/")) << s.path << ": only the guild route carries a session";
    }
    EXPECT_EQ(paths, c.want_paths);
    if (c.refused) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, c.refused->code);
      EXPECT_EQ(got.error().server, c.refused->server);
      EXPECT_TRUE(ready_events().empty());
    } else {
      ASSERT_TRUE(got.has_value()) << text(got);
      EXPECT_EQ(ready_events(), std::vector<std::string>{"avatar/" + sha});
      EXPECT_TRUE(core_->media->get(media::MediaKind::Avatar, sha).has_value());
    }
  }
}

TEST_F(Media, AnAvatarOfAnotherHostEndsOnItsFailure) {
  const std::string sha = sha_of("x");
  // A host that is neither joined nor the own instance.
  const auto unknown = call(fetch("avatar", origin_of(rig::kHostB), sha));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code, CoreErrorCode::HostUnknown);
  EXPECT_TRUE(seen_.empty());
  // Another failure than not_found is not asked again.
  instance().traffic().add_fault(instance::Fault::error("/guild/v1/avatars/" + sha, 503, "unavailable"));
  const auto down = call(fetch("avatar", joined_, sha));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().server, net::ApiErrorCode::Unavailable);
  // The answer came without the clock being moved, and after one request: only not_found leads to
  // another pass.
  EXPECT_EQ(seen_.size(), 1u);
}

// ---------------------------------------------------------------------------
// attachment.export

TEST_F(Media, ExportChecksTheHostBeforeTheDialogAndCancelDownloadsNothing) {
  const std::string pdf = fixture("doc.pdf");
  const std::string sha = sha_of(pdf);
  // The file is present, so "nothing is downloaded" below is down to the cancel and not to an
  // empty host.
  host().put_attachment(kJoined, sha, pdf);

  const auto unknown = call(export_of(origin_of(rig::kHostB), sha, "doc.pdf"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code, CoreErrorCode::HostUnknown);
  EXPECT_EQ(dialog_->calls(), 0u) << "no dialog for a host that cannot be reached";

  dialog_->answer.reset();  // the user cancels
  // The name has outer spaces, a zero-width space (E2 80 8B) inside "report", a slash, and a
  // backslash in its JSON escape. Cleaning trims the spaces, drops the invisible character and
  // turns each separator into "_".
  const auto cancelled = call(export_of(joined_, sha, "  re\xE2\x80\x8Bport/2024\\\\q1.pdf "));
  ASSERT_TRUE(cancelled.has_value()) << text(cancelled);
  // A cancel is a normal answer with saved false, not an error.
  EXPECT_EQ(json::to_json(*cancelled), R"({"saved":false,"size":0})");
  EXPECT_TRUE(seen_.empty()) << "nothing is downloaded";
  // The single entry also shows that the refused host above never reached the dialog.
  EXPECT_EQ(dialog_->asked, std::vector<std::string>{"report_2024_q1.pdf"}) << "the suggestion is the cleaned name";

  // An exception from the dialog must come back as an Internal error with its text as the detail,
  // and not escape the dispatcher.
  dialog_->fail = true;
  const auto broken = call(export_of(joined_, sha, "doc.pdf"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), internal("the dialog broke"));
  EXPECT_TRUE(seen_.empty());
}

TEST_F(Media, ExportWritesTheNamedBytesAndMarksTheFile) {
  const std::string pdf = fixture("doc.pdf");
  const std::string pdf_sha = sha_of(pdf), empty_sha = sha_of("");
  const std::string lying_sha = sha_of("not these bytes");
  host().put_attachment(kJoined, pdf_sha, pdf);
  host().put_attachment(kJoined, empty_sha, "");
  host().put_attachment(kJoined, lying_sha, pdf);
  // More than the rooms the body is read into hold, so that rooms are filled
  // again, and no multiple of one.
  std::string large(10 * 1024 * 1024 + 12345, '\0');
  // The bytes change with their position, so a piece lost, doubled or put in the wrong place would
  // show in the comparison of the file.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string large_sha = sha_of(large);
  host().put_attachment(kJoined, large_sha, large);
  const fs::path dir = tmp_ / "saved";
  fs::create_directories(dir);
  // umask() can only be read by setting it, so it is set to 0 and put back at once; it holds for
  // the whole process.
  const mode_t mask = ::umask(0);
  ::umask(mask);

  struct Case {
    std::string what, sha, file;
    std::optional<std::string> before;  // a file already at the path
    std::optional<CoreError> refused;
    std::string want;  // the file's bytes after a save
  };
  // The refused rows come in two forms, with and without a file at the path, because a failed
  // export must neither leave a new file nor touch an old one.
  const std::vector<Case> cases = {
      {"a PDF, which fetch refuses", pdf_sha, "doc.pdf", std::nullopt, std::nullopt, pdf},
      {"an existing file is replaced", pdf_sha, "old.pdf", "an older file", std::nullopt, pdf},
      {"a zero-byte attachment", empty_sha, "empty.bin", std::nullopt, std::nullopt, ""},
      {"a body of some megabytes", large_sha, "large.bin", std::nullopt, std::nullopt, large},
      {"other bytes than named: no file", lying_sha, "lie.pdf", std::nullopt,
       internal("attachment export: SHA-256 mismatch"), ""},
      {"other bytes than named: the old file stays", lying_sha, "kept.pdf", "keep me",
       internal("attachment export: SHA-256 mismatch"), ""},
      {"nothing under the name", sha_of("missing"), "missing.pdf", std::nullopt, not_found(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir / c.file;
    if (c.before) write_file(path, *c.before);
    // The dialog answers with this path whatever name was suggested to it.
    dialog_->answer = path;
    const auto got = call(export_of(joined_, c.sha, c.file));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].path, "/guild/v1/attachments/" + c.sha);
    EXPECT_TRUE(has_auth(seen_[0]));
    if (c.refused) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, c.refused->code);
      // The detail tells the export's mismatch from the one fetch reports, which begins with
      // "media:".
      EXPECT_EQ(got.error().detail, c.refused->detail);
      if (c.before) {
        EXPECT_EQ(read_file(path), *c.before);
      } else {
        EXPECT_FALSE(fs::exists(path));
      }
      continue;
    }
    ASSERT_TRUE(got.has_value()) << text(got);
    EXPECT_EQ(json::to_json(*got), R"({"saved":true,"size":)" + std::to_string(c.want.size()) + "}");
    // An empty result here would not prove that a file exists; for the zero-byte attachment the
    // stat below does.
    EXPECT_EQ(read_file(path), c.want);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // With a umask of 022, for example, this is 0644. A file left with owner-only permissions
    // would fail here.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "the permissions of any new file";
    char url[512] = {};
    // The value comes back without a closing NUL, so the string is built from the returned length.
    // A missing attribute, or one longer than the buffer, gives -1 and fails the next check.
    const ssize_t n = ::getxattr(path.c_str(), platform::kOriginUrlAttribute, url, sizeof url);
    ASSERT_GT(n, 0) << "the file is marked";
    EXPECT_EQ(std::string(url, static_cast<std::size_t>(n)), joined_ + "/guild/v1/attachments/" + c.sha);
  }
  // Nothing but the saved and the untouched files is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order. "lie.pdf" and "missing.pdf" must be absent, and so
  // must any temporary file.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"doc.pdf", "empty.bin", "kept.pdf", "large.bin", "old.pdf"}));
  EXPECT_FALSE(core_->media->get(media::MediaKind::Attachment, pdf_sha).has_value()) << "the export does not cache";
}

TEST_F(Media, AWriteFailingPartWayLeavesTheOldFileWhole) {
  struct Case {
    std::size_t size, limit;  // the body, the file-size limit
  };
  // The first piece fails; a later one fails after some were written.
  for (const auto& c : {Case{64 * 1024, 1024}, Case{2 * 1024 * 1024 + 4321, 1536 * 1024}}) {
    SCOPED_TRACE(c.size);
    std::string bytes(c.size, 'x');
    const std::string sha = sha_of(bytes);
    host().put_attachment(kJoined, sha, bytes);
    const fs::path dir = tmp_ / ("full-" + std::to_string(c.size));
    fs::create_directories(dir);
    const fs::path path = dir / "big.bin";
    write_file(path, "the old file");
    dialog_->answer = path;
    api::Answer got;
    {
      // The limit is held only for the export: the block ends before the checks and before the
      // next round writes its old file.
      platform::testing::FileSizeLimit limit(c.limit);
      got = call(export_of(joined_, sha, "big.bin"));
    }
    ASSERT_FALSE(got.has_value());
    // The message is built from the error code, so the test does not depend on the wording of the
    // C library.
    EXPECT_EQ(got.error(), internal("write: " + std::make_error_code(std::errc::file_too_large).message()));
    // The old bytes can only survive if the new ones are written elsewhere and take the path once
    // they are complete.
    EXPECT_EQ(read_file(path), "the old file");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"big.bin"}) << "no temporary file is left";
  }
}

// A file system without user attributes: the file is saved, only the log tells.
TEST_F(Media, ExportToAFileSystemWithoutAttributesStillSaves) {
  if (kPrivateMounts != 0) {
    // On CI a missing namespace is a failure, so the test cannot drop out unnoticed; on a
    // developer's machine it is skipped.
    if (std::getenv("CI")) FAIL() << "no private mount namespace: " << std::strerror(kPrivateMounts);
    GTEST_SKIP() << "no private mount namespace: " << std::strerror(kPrivateMounts);
  }
  const fs::path mnt = tmp_ / "ramfs";
  fs::create_directories(mnt);
  ASSERT_EQ(::mount("none", mnt.c_str(), "ramfs", 0, nullptr), 0) << std::strerror(errno);
  // Unmounts on every way out, a failed ASSERT included, so the mount is gone before the temporary
  // directory is cleaned up. MNT_DETACH takes it off the tree even if something still has a file
  // open there.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};

  const std::string pdf = fixture("doc.pdf");
  const std::string sha = sha_of(pdf);
  host().put_attachment(kJoined, sha, pdf);
  dialog_->answer = mnt / "doc.pdf";
  // Must be in place before the export, or its log record would be missed.
  base::log::ScopedCapture cap;
  const auto got = call(export_of(joined_, sha, "doc.pdf"));
  ASSERT_TRUE(got.has_value()) << text(got);
  EXPECT_EQ(json::to_json(*got), R"({"saved":true,"size":)" + std::to_string(pdf.size()) + "}");
  EXPECT_EQ(read_file(mnt / "doc.pdf"), pdf);
  const auto records = cap->with_message("saved attachment not marked as downloaded");
  // One record at info level: a mark that cannot be set is told once and does not fail the export.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::log::Level::info);
  EXPECT_EQ(records[0].target, "vellum_core::text");
  EXPECT_EQ(records[0].field("error"), std::make_error_code(std::errc::operation_not_supported).message());
}

class MediaWithoutDialog : public Media {
 protected:
  void adjust(CoreConfig& c) override {
    // Cleared before the base's adjust() runs, since that reads the flag to decide whether to
    // install the dialog.
    with_dialog_ = false;
    Media::adjust(c);
  }
};

TEST_F(MediaWithoutDialog, ExportIsNotImplemented) {
  // The host is joined and the hash well formed, so the lack of a dialog is the only reason to
  // refuse.
  const auto got = call(export_of(joined_, sha_of("x"), "x"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), CoreError::not_implemented("attachment.export without a save dialog"));
  // to_string adds the closing "not implemented yet" itself; the error's detail, checked above,
  // does not contain it.
  EXPECT_EQ(to_string(got.error()), "NotImplemented: attachment.export without a save dialog: not implemented yet");
  EXPECT_TRUE(seen_.empty());
}

}  // namespace
}  // namespace brindle_case_core_text_media_test
