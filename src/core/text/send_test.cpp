// Sending through the core's dispatcher against the test instance's guild
// hosts over pinned TLS: the checks before anything is sent, the post's body,
// the files as the host receives them (names, types, bytes), progress as a
// subscriber sees it, the host's refusals, the media cache, cancellation at
// every stage, and the typing throttle.
#include "core/text/send.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "core/api/dispatch.hpp"
#include "core/guild/instance_rig.hpp"
#include "core/media/image.hpp"
#include "core/media/rules.hpp"
#include "core/media/testing/photo.hpp"
#include "core/text/state.hpp"

namespace brindle_case_core_text_send_test {
namespace {

using namespace core;
using namespace core::guild;
using namespace std::chrono_literals;
namespace rig = core::guild::testing;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kJoined = rig::kHostA;
constexpr std::string_view kSlow = rig::kHostB;  // in the host table, its gateway never ready
const std::string kUploads = "/guild/v1/attachments";

// A file that cannot be opened gives an empty vector, not an error, so a test that depends on the
// content has to check for that itself.
Bytes fixture(std::string_view name) {
  std::ifstream in(std::filesystem::path(BRINDLE_SOURCE_DIR) / "tests/fixtures/images" / std::string(name),
                   std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A photograph-like picture as PNG.
Bytes photo_png(std::uint32_t w, std::uint32_t h, bool alpha) {
  auto im = media::testing::photo(w, h, 7);
  // The conversion adds an alpha channel to the picture, which lets a test send an RGBA image
  // whose pixels are all still opaque.
  if (alpha) im = media::to_rgba8(im);
  auto png = media::encode_image(im, media::ImageFormat::Png, media::kPng);
  EXPECT_TRUE(png.has_value());
  // A failed encoding is recorded by the expectation above; the empty vector only keeps the
  // missing result from being dereferenced.
  return png ? *png->bytes : Bytes{};
}

// The JSON writer does the escaping, so names with quotes, control characters or non-ASCII text
// still make a valid request.
std::string quoted(std::string_view s) { return json::to_json(json::Value(std::string(s))); }

// The name goes through quoted, while the bytes are put between plain quotes: the base64url
// alphabet holds nothing that JSON would need escaped.
std::string file_json(std::string_view name, const Bytes& bytes) {
  return R"({"name":)" + quoted(name) + R"(,"bytes_b64":")" + base::b64url_encode(bytes) + "\"}";
}

std::string files_json(const std::vector<std::pair<std::string, Bytes>>& files) {
  std::string out = "[";
  for (const auto& [name, bytes] : files) {
    // A length above 1 means that an entry already follows the opening bracket, so no comma comes
    // first and an empty list gives "[]".
    if (out.size() > 1) out += ",";
    out += file_json(name, bytes);
  }
  return out + "]";
}

// One REST request as the host saw it.
struct Seen {
  std::string method, path, query, body, content_type;
};

// Sets up a guild with its first channel on kJoined, whose gateway is up before a test body
// starts. Requests are written as JSON text and go through the parser and api::dispatch, so a test
// sees what a caller of the core would see; the readers below then show what arrived at the host
// and what was published.
class Send : public rig::GuildRig {
 protected:
  void SetUp() override {
    GuildRig::SetUp();
    // A fatal assertion in the base set-up only leaves that function, so it has to be looked for
    // here before the rig is used.
    if (HasFatalFailure()) return;
    hold_session();
    alice_ = host().user_id(kJoined, "alice");
    guild_ = host().create_guild(kJoined, "text");
    channel_ = host().guild(kJoined, guild_)->channels.at(0).id;
    ASSERT_TRUE(ready(started(kJoined)));
    joined_ = origin_of(kJoined);
  }

  // A message.send to the joined host's channel with these members after the channel.
  std::string send_req(std::string_view members, std::string_view channel = {}) const {
    // The comma after the channel is already written, so members must hold at least one member and
    // must not begin with a comma. An empty channel argument means the fixture's own.
    return R"({"op":"message.send","guild":{"host":")" + joined_ + R"(","guild_id":")" + guild_ +
           R"("},"channel_id":")" + std::string(channel.empty() ? std::string_view(channel_) : channel) + "\"," +
           std::string(members) + "}";
  }
  // The guild and channel ids stay those made on kJoined. That is enough for sends to the slow
  // host, which are cancelled before the ids are used in any request.
  std::string send_to(std::string_view origin, std::string_view members) const {
    return R"({"op":"message.send","guild":{"host":")" + std::string(origin) + R"(","guild_id":")" + guild_ +
           R"("},"channel_id":")" + channel_ + "\"," + std::string(members) + "}";
  }
  static std::string cancel_req(std::string_view nonce) {
    return R"({"op":"message.cancel_send","nonce":)" + quoted(nonce) + "}";
  }

  // Returns while the request may still be running; get() on the result waits for the answer. This
  // is what lets a test cancel a send that is under way.
  Later<api::Answer> start(const std::string& text) {
    auto request = view::CoreRequest::from_text(text);
    EXPECT_TRUE(request.has_value()) << text.substr(0, 300);
    // A text that does not parse is a mistake in the test and has failed it just above. The status
    // request stands in so that there is something to dispatch.
    if (!request) request = view::CoreRequest::from_text(R"({"op":"app.status"})");
    return spawn(api::dispatch(core_, std::move(*request)));
  }
  api::Answer call(const std::string& text) { return start(text).get(); }

  // The REST requests to the guild hosts so far (the gateway aside).
  std::vector<Seen> rest() {
    std::vector<Seen> out;
    for (const auto& s : instance().traffic().log()) {
      // The gateway connection lives under the same path prefix, so it is left out by name;
      // otherwise a connection attempt could be counted as part of a send.
      if (!s.path.starts_with("/guild/v1/") || s.path == "/guild/v1/gateway") continue;
      std::string type;
      for (const auto& h : s.headers) {
        // The name is compared with its exact case, the last match wins, and a request without the
        // header leaves the type empty.
        if (h.name == "Content-Type") type = h.value;
      }
      out.push_back({s.method, s.path, s.query, s.body, type});
    }
    return out;
  }
  std::vector<Seen> uploads() {
    auto all = rest();
    std::erase_if(all, [](const Seen& s) { return s.path != kUploads; });
    return all;
  }
  // Counts the messages the host holds for the channel, not the requests it got, so a refused post
  // leaves the number as it was.
  std::size_t posts() { return host().messages(kJoined, channel_).size(); }

  static std::string text(const api::Answer& a) { return a ? json::to_json(*a) : "error " + to_string(a.error()); }
  // Expects a message answer: the attachments member and each sha256 are read without a check, so
  // callers first assert that the send succeeded. The order is the one in the message.
  static std::vector<std::string> attachment_shas(const json::Value& message) {
    std::vector<std::string> out;
    for (const auto& a : message.find("attachments")->as_array()) out.push_back(a.find("sha256")->as_string());
    return out;
  }

  // The progress events published since the last look.
  std::vector<events::UploadProgress> progress() {
    auto all = seen<events::UploadProgress>();
    std::vector<events::UploadProgress> fresh(all.begin() + static_cast<std::ptrdiff_t>(progress_seen_), all.end());
    // Because the mark moves on with every call, calling this and dropping the result skips
    // whatever earlier sends published.
    progress_seen_ = all.size();
    return fresh;
  }
  std::size_t progress_seen_ = 0;

  std::string guild_, channel_, alice_, joined_;
};

// ---------------------------------------------------------------------------
// The checks, in their order; nothing reaches a host on a refusal.

TEST_F(Send, ChecksComeBeforeAnythingIsSent) {
  // Requests with two faults at once pin the order of the checks: eleven files with a bad channel
  // answer "not an id", while eleven files with an empty nonce answer "too many attachments".
  const Bytes small = {'x'};
  std::vector<std::pair<std::string, Bytes>> ten, eleven;
  for (int i = 0; i < 10; ++i) ten.emplace_back("f" + std::to_string(i), Bytes{static_cast<std::uint8_t>('a' + i)});
  eleven = ten;
  eleven.emplace_back("f10", small);
  // The wide strings tell characters from bytes: 64 times "é" is 128 bytes and has to pass, one
  // more makes 65 characters and has to be refused, just like 65 plain letters.
  std::string wide64, wide65, ascii65(65, 'n');
  for (int i = 0; i < 64; ++i) wide64 += "é";
  wide65 = wide64 + "é";
  const std::string bad = "01hzx3k4m5n6p7q8r9s0t1v2w3";  // lower case: no id
  const std::string one = R"("attachments":)" + files_json({{"a.bin", small}});
  const std::string none = R"("attachments":[])";

  struct Case {
    std::string name, request;
    std::optional<std::string> refused;  // the detail, else the send posts
    std::size_t files = 0;
    std::string content{};
  };
  const std::vector<Case> cases = {
      {"bad channel", send_req(R"("content":"hi",)" + none, bad), "not an id"},
      {"bad channel before too many files",
       send_req(R"("content":"hi","attachments":)" + files_json(eleven), bad), "not an id"},
      {"bad reply", send_req(R"("content":"hi",)" + none + R"(,"reply_to":")" + bad + "\""), "not an id"},
      {"eleven files", send_req(R"("content":"hi","attachments":)" + files_json(eleven)), "too many attachments"},
      {"eleven files before an empty nonce",
       send_req(R"("content":"hi","attachments":)" + files_json(eleven) + R"(,"nonce":"")"),
       "too many attachments"},
      {"empty nonce", send_req(R"("content":"hi",)" + none + R"(,"nonce":"")"), "nonce: 1-64 characters"},
      {"65 characters", send_req(R"("content":"hi",)" + none + R"(,"nonce":")" + ascii65 + "\""),
       "nonce: 1-64 characters"},
      {"65 wide characters", send_req(R"("content":"hi",)" + none + R"(,"nonce":")" + wide65 + "\""),
       "nonce: 1-64 characters"},
      {"three spaces alone", send_req(R"("content":"   ",)" + none), "empty message"},
      {"blanks of every kind alone", send_req(R"("content":" \t\n\u3000",)" + none), "empty message"},
      {"ten files", send_req(R"("content":"hi","attachments":)" + files_json(ten)), std::nullopt, 10, "hi"},
      {"64 wide characters", send_req(R"("content":"hi",)" + none + R"(,"nonce":")" + wide64 + "\""),
       std::nullopt, 0, "hi"},
      {"three spaces and a file", send_req(R"("content":"   ",)" + one), std::nullopt, 1, "   "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log makes rest() speak of this case alone. The messages on the host are not
    // cleared, so posts are compared with the count taken next.
    instance().traffic().reset();
    const auto before = posts();
    const auto got = call(c.request);
    if (c.refused) {
      ASSERT_FALSE(got.has_value()) << text(got);
      EXPECT_EQ(got.error(), CoreError::bad_request(*c.refused));
      EXPECT_TRUE(rest().empty());
      EXPECT_EQ(posts(), before);
      // Zero shows that the refusal came before the registration, or at least left no entry behind
      // that a later cancel could find.
      EXPECT_EQ(core_->text_state->pending_count(), 0u);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << text(got);
    EXPECT_EQ(uploads().size(), c.files);
    EXPECT_EQ(attachment_shas(*got).size(), c.files);
    // The content comes back untrimmed: the case with three spaces and one file expects all three
    // spaces.
    EXPECT_EQ(got->find("content")->as_string(), c.content);
    EXPECT_EQ(posts(), before + 1);
  }
  // The cases with files that were posted carry no nonce, and the one posted with a nonce has no
  // files, so no case had progress to report.
  EXPECT_TRUE(progress().empty()) << "no nonce with files: no progress";
}

// The cancel applies the same limits as the send. No send is running here, so each accepted nonce
// is unknown to the core, and the answer must still be a plain null.
TEST_F(Send, TheCancelTakesANonceOfOneTo64Characters) {
  std::string wide64;
  for (int i = 0; i < 64; ++i) wide64 += "ß";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false}, {std::string(65, 'n'), false}, {wide64 + "ß", false},
      {"n", true}, {std::string(64, 'n'), true},  {wide64, true}};
  for (const auto& [nonce, accepted] : cases) {
    SCOPED_TRACE(nonce);
    base::log::ScopedCapture cap;
    const auto got = call(cancel_req(nonce));
    if (!accepted) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), CoreError::bad_request("nonce: 1-64 characters"));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << text(got);
    EXPECT_TRUE(got->is_null());
    // The answer does not tell a hit from a miss; the missing log record is the only trace that
    // nothing was found.
    EXPECT_TRUE(cap->with_message("send cancelled").empty()) << "nobody registered it";
  }
}

// ---------------------------------------------------------------------------
// The post.

TEST_F(Send, ThePostCarriesExactlyWhatWasGiven) {
  // Placed on the host directly, so the reply cases have a real message to point at and the core
  // has sent nothing yet.
  const std::string earlier = host().post_message(kJoined, guild_, channel_, alice_, "earlier");
  struct Case {
    std::string name, members, body;
  };
  // Bodies are compared as text, so member order counts. A nonce that was not given is written as
  // null, while reply_to and reply_mention are left out when unset; an explicit false for the
  // mention must therefore still appear. The blanks around " hi " must survive.
  const std::vector<Case> cases = {
      {"no nonce, no reply", R"("content":" hi ","attachments":[])",
       R"({"content":" hi ","attachments":[],"nonce":null})"},
      {"a nonce", R"("content":"hi","attachments":[],"nonce":"n-1")",
       R"({"content":"hi","attachments":[],"nonce":"n-1"})"},
      {"a reply without mention",
       R"("content":"re","attachments":[],"nonce":null,"reply_to":")" + earlier + R"(","reply_mention":false)",
       R"({"content":"re","attachments":[],"nonce":null,"reply_to":")" + earlier + R"(","reply_mention":false})"},
      {"a reply, mention unsaid", R"("content":"re","attachments":[],"reply_to":")" + earlier + "\"",
       R"({"content":"re","attachments":[],"nonce":null,"reply_to":")" + earlier + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    instance().traffic().reset();
    base::log::ScopedCapture cap;
    const auto got = call(send_req(c.members));
    ASSERT_TRUE(got.has_value()) << text(got);
    const auto sent = rest();
    // Without files there is no upload, so the post is the only REST request.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/guild/v1/channels/" + channel_ + "/messages");
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(got->find("author_id")->as_string(), alice_);
    const auto posted = host().messages(kJoined, channel_).back();
    EXPECT_EQ(got->find("id")->as_string(), posted.id);
    const auto records = cap->with_message("message sent");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].field("message_id"), posted.id);
    EXPECT_EQ(records[0].field("op"), "message.send");
    const auto labels = cap->with_message("outbound https");
    ASSERT_FALSE(labels.empty());
    // Other outbound requests may have been logged during the capture; the post is the last one,
    // so its record is the one at the back.
    EXPECT_EQ(labels.back().field("purpose"), "message send");
  }
}

// ---------------------------------------------------------------------------
// The files as the host receives them.

TEST_F(Send, FilesAreNamedByTheirTypeAndArriveInOrder) {
  const Bytes small_png = fixture("meta.png");  // its metadata does not leave
  const Bytes scan = photo_png(1600, 1200, true);  // opaque, large: smaller as JPEG
  // The scan has to be above this size for a second encoding to be tried. A smaller picture would
  // stay PNG and the JPEG case below would show nothing.
  ASSERT_GT(scan.size(), media::kPngSecondEncodingAbove);
  const Bytes pdf = fixture("doc.pdf");
  const Bytes gif = fixture("anim.gif");
  ASSERT_FALSE(pdf.empty());
  ASSERT_FALSE(gif.empty());

  struct Case {
    std::string given;
    const Bytes* bytes;
    std::string name, type;
    bool bytes_kept;  // sent as they came
  };
  // The name follows the type that is sent. "photo" has no extension and gets ".png"; "scan.png"
  // goes out as JPEG and gets ".jpg" added behind its old ending; "anim.GIF" already fits,
  // whatever its case. The PDF keeps its name but is sent as application/octet-stream.
  const std::vector<Case> cases = {
      {"photo", &small_png, "photo.png", "image/png", false},
      {"scan.png", &scan, "scan.png.jpg", "image/jpeg", false},
      {"doc.pdf", &pdf, "doc.pdf", "application/octet-stream", true},
      {"anim.GIF", &gif, "anim.GIF", "image/gif", true},
  };
  std::vector<std::pair<std::string, Bytes>> files;
  for (const auto& c : cases) files.emplace_back(c.given, *c.bytes);
  instance().traffic().reset();
  const auto got = call(send_req(R"("content":"look","attachments":)" + files_json(files)));
  ASSERT_TRUE(got.has_value()) << text(got);

  const auto sent = uploads();
  ASSERT_EQ(sent.size(), cases.size());
  const auto shas = attachment_shas(*got);
  ASSERT_EQ(shas.size(), cases.size());
  // One index runs over the cases, the uploads and the hashes in the message, so a changed order
  // at any of the three fails here.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].given);
    const auto q = instance::query_params(sent[i].query);
    EXPECT_EQ(q.at("guild_id"), guild_);
    EXPECT_EQ(q.at("name"), cases[i].name);
    EXPECT_EQ(sent[i].content_type, cases[i].type);
    const auto stored = host().attachment(kJoined, shas[i]);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->mime, cases[i].type);
    EXPECT_EQ(stored->name, cases[i].name);
    const Bytes arrived(stored->bytes.begin(), stored->bytes.end());
    // Works in both directions: the GIF and PDF must arrive byte for byte, and the two PNG inputs
    // must arrive changed.
    EXPECT_EQ(arrived == *cases[i].bytes, cases[i].bytes_kept);
    // The host names it by what it received.
    EXPECT_EQ(shas[i], media::sha256_hex(arrived));
  }
  // The post comes last and names the files in their order.
  const auto all = rest();
  EXPECT_EQ(all.back().path, "/guild/v1/channels/" + channel_ + "/messages");
  std::string listed = "[";
  // The separator is chosen by length: the first hash follows "[" directly, each later one gets a
  // comma before its opening quote.
  for (const auto& s : shas) listed += (listed.size() > 1 ? ",\"" : "\"") + s + "\"";
  listed += "]";
  EXPECT_EQ(all.back().body, R"({"content":"look","attachments":)" + listed + R"(,"nonce":null})");
}

TEST_F(Send, NamesReachTheHostAsTheyWereGiven) {
  // The names hold what could break a query string: separators, blanks, a plus sign and multi-byte
  // text. "x%41" already looks escaped; its percent sign must go out as %25, or the host would
  // read "xA".
  const std::vector<std::string> names = {"a b.txt", "été à l'ombre.txt", "& # ? / % + =.txt", "日本語", "x%41"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    instance().traffic().reset();
    const auto got = call(send_req(R"("content":"","attachments":)" + files_json({{name, Bytes{'d'}}})));
    ASSERT_TRUE(got.has_value()) << text(got);
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    // Every byte but ASCII letters and digits is escaped.
    std::string want = "guild_id=" + guild_ + "&name=";
    // Walks the UTF-8 bytes as unsigned, because std::isalnum is undefined for negative values.
    // "日本語" has nine bytes and becomes nine escapes, and a space becomes %20, not a plus.
    for (const unsigned char c : name) {
      if (std::isalnum(c)) {
        want.push_back(static_cast<char>(c));
      } else {
        // Room for the percent sign, two hex digits and the terminating null.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        want += buf;
      }
    }
    EXPECT_EQ(sent[0].query, want);
    EXPECT_EQ(instance::query_params(sent[0].query).at("name"), name);
  }
}

// ---------------------------------------------------------------------------
// The host's answers.

TEST_F(Send, ARefusedFileEndsTheSendAndTheEarlierStays) {
  instance::CommunityLimits limits;
  limits.max_upload_mb = 1;
  host().set_limits(kJoined, limits);
  // The sizes lie clear of the limit however a megabyte is counted: 600,000 is below both
  // 1,000,000 and 1,048,576, and 1,100,000 is above both.
  const Bytes fits(600'000, 'a'), too_big(1'100'000, 'b');
  instance().traffic().reset();
  const auto got = call(send_req(R"("content":"two","attachments":)" +
                                 files_json({{"fits.bin", fits}, {"big.bin", too_big}, {"never.bin", fits}})));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, CoreErrorCode::Server);
  EXPECT_EQ(got.error().server, net::ApiErrorCode::PayloadTooLarge);
  // The files go up one after another and the first refusal ends the row, so "never.bin" causes no
  // request.
  EXPECT_EQ(uploads().size(), 2u);
  EXPECT_EQ(posts(), 0u);
  // The first file was accepted before the refusal, and the failed send does not take it back,
  // although no message names it.
  EXPECT_TRUE(host().attachment(kJoined, media::sha256_hex(fits)).has_value());
  EXPECT_EQ(host().attachment_count(kJoined), 1u);
}

TEST_F(Send, HostFailuresOfAnUpload) {
  const std::string body = R"("content":"x","attachments":)" + files_json({{"a.bin", Bytes{'a'}}});
  struct Case {
    std::string name;
    instance::Fault fault;
    CoreErrorCode code;
    std::optional<net::ApiErrorCode> server;
    std::string detail_starts;
  };
  // Makes the host answer an upload with a given status and body, which allows answers that claim
  // success but cannot be decoded.
  auto raw = [](unsigned status, std::string body) {
    instance::Fault f;
    f.path = kUploads;
    f.status = status;
    f.body = std::move(body);
    return f;
  };
  auto dropped = [] {
    instance::Fault f;
    f.path = kUploads;
    f.drop_after_body = 0;
    return f;
  };
  // A refusal by the host keeps its own code in the server field. A 200 whose body is incomplete,
  // or complete but followed by more text, is a decoding failure and comes back as Internal. A
  // lost connection has no answer to read and comes back as Network.
  const std::vector<Case> cases = {
      {"unsupported", instance::Fault::error(kUploads, 415, "unsupported_media"), CoreErrorCode::Server,
       net::ApiErrorCode::UnsupportedMedia, ""},
      {"not an attachment", raw(200, R"({"sha256":"x"})"), CoreErrorCode::Internal, std::nullopt, "decode: "},
      {"trailing text", raw(200, R"({"sha256":"a","mime":"m","size":1,"w":null,"h":null,"name":"n"} x)"),
       CoreErrorCode::Internal, std::nullopt, "decode: "},
      {"dropped mid-body", dropped(), CoreErrorCode::Network, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults stay until they are cleared, so the one from the previous case has to go first or it
    // could answer in place of this one.
    instance().traffic().clear_faults();
    instance().traffic().add_fault(c.fault);
    const auto got = call(send_req(body));
    ASSERT_FALSE(got.has_value()) << text(got);
    EXPECT_EQ(got.error().code, c.code) << to_string(got.error());
    EXPECT_EQ(got.error().server, c.server);
    // An empty prefix fits any detail, and value_or lets it fit a missing one too, so only the
    // decode cases check the wording.
    EXPECT_TRUE(got.error().detail.value_or("").starts_with(c.detail_starts)) << to_string(got.error());
    EXPECT_EQ(posts(), 0u);
  }
  instance().traffic().clear_faults();
}

// Images the host names by our own hash are kept in the cache as sent;
// other files, and a host that names them otherwise, are not.
TEST_F(Send, WhatTheMediaCacheKeeps) {
  const Bytes gif = fixture("anim.gif"), mp4 = fixture("isom.mp4"), png = photo_png(40, 30, false);
  // Looks for the file itself under the cache root, in the attachment folder, where the hash is
  // the file name. This way a miss is seen without asking the cache to load anything.
  auto on_disk = [&](const std::string& sha) {
    return std::filesystem::exists(core_->media->root() / media::kind_folder(media::MediaKind::Attachment) / sha);
  };
  {
    const auto got = call(send_req(R"("content":"","attachments":)" + files_json({{"a.gif", gif}, {"v.mp4", mp4}})));
    ASSERT_TRUE(got.has_value()) << text(got);
    const auto shas = attachment_shas(*got);
    ASSERT_EQ(shas.size(), 2u);
    EXPECT_EQ(shas[0], media::sha256_hex(gif));
    const auto cached = core_->media->get(media::MediaKind::Attachment, shas[0]);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(Bytes(cached->view().begin(), cached->view().end()), gif);
    // The host names the video by its true hash too, just as it does the GIF, so its absence from
    // the disk comes from its type and not from a mismatch.
    EXPECT_EQ(shas[1], media::sha256_hex(mp4));
    EXPECT_FALSE(on_disk(shas[1]));
  }
  {
    // Has the length of a SHA-256 text but is not the hash of the picture, so the host's name and
    // the core's own hash disagree.
    const std::string other(64, 'e');
    host().answer_upload_sha256(kJoined, other);
    const auto got = call(send_req(R"("content":"","attachments":)" + files_json({{"p.png", png}})));
    // Taken back before the assertions, since a failed one would leave the test at once.
    host().answer_upload_sha256(kJoined, std::nullopt);
    ASSERT_TRUE(got.has_value()) << text(got);
    EXPECT_EQ(attachment_shas(*got), std::vector<std::string>{other});
    EXPECT_FALSE(on_disk(other));
    const auto sent = host().attachment(kJoined, other);
    ASSERT_TRUE(sent.has_value());
    // The picture must not be kept under its real hash either. That hash is taken from what the
    // host received, because preparing a PNG can change its bytes.
    EXPECT_FALSE(on_disk(media::sha256_hex(media::as_bytes(sent->bytes))));
  }
}

// ---------------------------------------------------------------------------
// Progress, as a subscriber sees it.

// Each reading moves time on by a tenth of a second, so that progress can
// only be let through every third reading.
class SteppingClock final : public sync::Clock {
 public:
  explicit SteppingClock(std::shared_ptr<sync::ManualClock> inner) : inner_(std::move(inner)) {}
  // fetch_add gives the count before this reading, so the first reading is 100 ms past the inner
  // clock and the second 200 ms, even though the inner clock stands still.
  time_point now() const override { return inner_->now() + kStep * (reads_.fetch_add(1) + 1); }
  // Sleeping follows the inner clock without the steps, so reading the time often does not bring a
  // timer closer to its end.
  asio::awaitable<bool> sleep_until(time_point at) override { return inner_->sleep_until(at); }
  std::uint64_t reads() const { return reads_.load(); }
  static constexpr auto kStep = 100ms;

 private:
  std::shared_ptr<sync::ManualClock> inner_;
  // Mutable because now() is const and still has to count; atomic so that readings from different
  // threads each get a step of their own.
  mutable std::atomic<std::uint64_t> reads_{0};
};

class SendProgress : public Send {
 protected:
  std::shared_ptr<sync::Clock> core_clock() override {
    // Wraps the rig's manual clock and keeps a handle, because the test needs the number of
    // readings to work out how many events are allowed.
    stepping_ = std::make_shared<SteppingClock>(clock_);
    return stepping_;
  }
  std::shared_ptr<SteppingClock> stepping_;
};

TEST_F(SendProgress, FirstAtZeroThenAtMostFourASecondThenOneAtTheTotal) {
  const Bytes mb(1'000'000, 'z');
  const std::string three = files_json({{"1.bin", mb}, {"2.bin", mb}, {"3.bin", mb}});
  // Moves the mark past anything published during the set-up.
  progress();
  // The core may have read the clock before this send, so only the difference counts as the send's
  // own readings.
  const auto reads_before = stepping_->reads();
  ASSERT_TRUE(call(send_req(R"("content":"","attachments":)" + three + R"(,"nonce":"p1")")).has_value());
  const auto reads = stepping_->reads() - reads_before;
  const auto events = progress();
  // One event at zero, one at the total and at least one between them; with fewer, the checks on
  // growth would say little.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().sent, 0u);
  EXPECT_EQ(events.back().sent, 3'000'000u);
  std::size_t at_total = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].nonce, "p1");
    EXPECT_EQ(events[i].total, 3'000'000u);
    if (i > 0) {
      // Strictly greater, so an event that repeats the same amount is an error as well.
      EXPECT_GT(events[i].sent, events[i - 1].sent);
    }
    at_total += events[i].sent == events[i].total ? 1 : 0;
  }
  // The last bytes could be reported both as ordinary progress and as the final event; exactly one
  // event may stand at the total.
  EXPECT_EQ(at_total, 1u);
  // On the clock the send read, events stand at least 250 ms apart: one
  // per 2.5 readings at most, plus the final one.
  const auto span = SteppingClock::kStep * reads;
  // With 20 readings the span is 2,000 ms, which holds eight steps of 250 ms, so at most 2 + 8 =
  // 10 events are allowed; the 2 covers the first and the final one.
  EXPECT_LE(events.size(), 2 + static_cast<std::size_t>(span / 250ms)) << reads << " readings";

  // The same send without a nonce publishes nothing; a lone empty file one event.
  ASSERT_TRUE(call(send_req(R"("content":"","attachments":)" + three)).has_value());
  EXPECT_TRUE(progress().empty());
  ASSERT_TRUE(call(send_req(R"("content":"","attachments":)" + files_json({{"e", {}}}) + R"(,"nonce":"p2")"))
                  .has_value());
  const auto empty = progress();
  // With nothing to send, zero is already the total, so the opening event is also the closing one
  // and must not be published twice.
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].nonce, "p2");
  EXPECT_EQ(empty[0].sent, 0u);
  EXPECT_EQ(empty[0].total, 0u);
}

// ---------------------------------------------------------------------------
// Cancellation.

class SendCancel : public Send {
 protected:
  void SetUp() override {
    Send::SetUp();
    if (HasFatalFailure()) return;
    instance::GatewayFaults never;
    // The gateway of the slow host gets no answer, so a send to it stays in the host step of its
    // preparation for as long as the test needs. SetUp starts that connection but does not wait
    // for it to be ready.
    never.stall_answer = true;
    host().set_faults(kSlow, never);
    started(kSlow);
    slow_ = origin_of(kSlow);
  }
  bool registered(std::string_view nonce) {
    // start() can return before the send has registered. A cancel sent at that moment would find
    // nothing and the send would go on, so the tests wait for the entry first.
    return rig::eventually([&] { return core_->text_state->pending_number(nonce).has_value(); });
  }
  std::string slow_;
};

TEST_F(SendCancel, BeforeTheHostIsReadyNothingIsSent) {
  struct Case {
    std::string name, attachments;
  };
  // With a file, the cancel may fall while the picture is still being prepared or while the host
  // is awaited; without one only the host step is there to interrupt. The outcome must be the
  // same.
  const std::vector<Case> cases = {
      {"no files", "[]"},
      {"a file", files_json({{"a.png", photo_png(32, 32, false)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    instance().traffic().reset();
    base::log::ScopedCapture cap;
    auto sending = start(send_to(slow_, R"("content":"c","attachments":)" + c.attachments + R"(,"nonce":"c1")"));
    ASSERT_TRUE(registered("c1"));
    const auto cancelled = call(cancel_req("c1"));
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_TRUE(cancelled->is_null());
    const auto got = sending.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), CoreError::make(CoreErrorCode::Cancelled));
    EXPECT_TRUE(rest().empty());
    // The cancelled send must leave no entry, which also lets the next case use the nonce "c1"
    // again.
    EXPECT_EQ(core_->text_state->pending_count(), 0u);
    // One record comes from the cancel request and one from the send itself. The second message
    // begins with the words of the first, so a count of one relies on whole messages being
    // matched.
    EXPECT_EQ(cap->with_message("send cancelled").size(), 1u);
    EXPECT_EQ(cap->with_message("send cancelled before the message was posted").size(), 1u);
  }
}

// An upload under way is dropped where it stands: had it gone on, it would
// have ended with the final event (the slow host reads everything in 20 s).
TEST_F(SendCancel, MidUploadTheUploadIsDroppedAndNothingPosted) {
  // Two ways to keep an upload open: one host stops after 300,000 bytes of the body, the other
  // goes on at 100,000 bytes a second. The second matters because such an upload would finish if
  // the cancel did not drop it.
  instance::Fault stalled, slow;
  stalled.path = slow.path = kUploads;
  stalled.stall_after_body = 300'000;
  slow.body_rate = 100'000;
  const std::vector<std::pair<std::string, instance::Fault>> cases = {{"stalled", stalled}, {"read slowly", slow}};
  const Bytes mb(1'000'000, 'm');
  for (const auto& [name, fault] : cases) {
    SCOPED_TRACE(name);
    instance().traffic().clear_faults();
    instance().traffic().add_fault(fault);
    progress();
    auto sending = start(send_req(R"("content":"m","attachments":)" + files_json({{"1", mb}, {"2", mb}}) +
                                  R"(,"nonce":"c2")"));
    std::vector<events::UploadProgress> seen_events;
    // The first event shows that the uploading has begun, so the cancel does not land in an
    // earlier step. Events are collected while polling because progress() hands each one out only
    // once.
    ASSERT_TRUE(rig::eventually([&] {
      for (auto& e : progress()) seen_events.push_back(e);
      return !seen_events.empty();
    }));
    ASSERT_TRUE(call(cancel_req("c2")).has_value());
    const auto got = sending.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), CoreError::make(CoreErrorCode::Cancelled));
    instance().traffic().clear_faults();
    // Nothing after the cancel: the next send's answer comes after anything the first could publish.
    ASSERT_TRUE(call(send_req(R"("content":"after","attachments":[],"nonce":"c3")")).has_value());
    for (auto& e : progress()) seen_events.push_back(e);
    for (const auto& e : seen_events) {
      EXPECT_EQ(e.nonce, "c2");
      // An event at the total would mean that the upload ran to its end despite the cancel.
      EXPECT_LT(e.sent, e.total);
    }
    // Neither file arrived whole, so the host has stored nothing.
    EXPECT_EQ(host().attachment_count(kJoined), 0u);
    const auto messages = host().messages(kJoined, channel_);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().content, "after");
    // Messages stay on the host between the two cases. The stalled case runs first and leaves one
    // "after"; the slow case adds another, and a cancelled "m" would make the count too high.
    EXPECT_EQ(messages.size(), name == "stalled" ? 1u : 2u);
  }
}

TEST_F(SendCancel, AfterTheUploadsTheMessageIsPosted) {
  instance::Fault hold;
  hold.path = "/guild/v1/channels/" + channel_ + "/messages";
  // The host keeps the post unanswered until release_held, which leaves the send waiting for its
  // answer while the cancel is made.
  hold.hold = true;
  instance().traffic().add_fault(hold);
  base::log::ScopedCapture cap;
  auto sending = start(send_req(R"("content":"kept","attachments":)" + files_json({{"a", Bytes{'a'}}}) +
                                R"(,"nonce":"c4")"));
  // Once the host has seen the post, the send has given up its registration, so the cancel below
  // has nothing left to find.
  ASSERT_TRUE(rig::eventually([&] { return instance().traffic().count(hold.path) == 1; }));
  const auto cancelled = call(cancel_req("c4"));
  // Released before the assertions, so that a failing one does not leave the send waiting on a
  // held answer.
  instance().traffic().release_held();
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->is_null());
  const auto got = sending.get();
  ASSERT_TRUE(got.has_value()) << text(got);
  EXPECT_EQ(got->find("content")->as_string(), "kept");
  // The null answer alone would also fit a cancel that worked; the missing record shows that it
  // found no entry.
  EXPECT_TRUE(cap->with_message("send cancelled").empty());
  instance().traffic().clear_faults();
}

TEST_F(SendCancel, TwoSendsUnderOneNonce) {
  instance::Fault hold;
  hold.path = kUploads;
  hold.hold = true;
  // Only the first upload is held.
  hold.times = 1;
  instance().traffic().add_fault(hold);
  auto earlier = start(send_req(R"("content":"earlier","attachments":)" + files_json({{"a", Bytes{'a'}}}) +
                                R"(,"nonce":"dup")"));
  ASSERT_TRUE(rig::eventually([&] { return instance().traffic().count(kUploads) == 1; }));
  // The number tells registrations under one nonce apart, which the nonce cannot do, and so shows
  // which send the entry belongs to.
  const auto first = core_->text_state->pending_number("dup");
  ASSERT_TRUE(first.has_value());
  // Sent to the slow host, so it is still pending when the earlier send has finished.
  auto later = start(send_to(slow_, R"("content":"later","attachments":[],"nonce":"dup")"));
  // A changed number means that the later send has taken over the entry. Releasing the earlier one
  // before that would not test the overlap.
  ASSERT_TRUE(rig::eventually([&] { return core_->text_state->pending_number("dup") != first; }));
  const auto second = core_->text_state->pending_number("dup");

  // The earlier one can no longer be cancelled: it posts, and its release
  // leaves the later one's entry.
  instance().traffic().release_held();
  const auto posted = earlier.get();
  ASSERT_TRUE(posted.has_value()) << text(posted);
  EXPECT_EQ(posted->find("content")->as_string(), "earlier");
  // Had the earlier send released by nonce alone, the entry would be gone here and the later send
  // could not be cancelled.
  EXPECT_EQ(core_->text_state->pending_number("dup"), second);

  base::log::ScopedCapture cap;
  ASSERT_TRUE(call(cancel_req("dup")).has_value());
  // The one remaining entry belongs to the later send, so this cancel counts as a hit and ends it.
  EXPECT_EQ(cap->with_message("send cancelled").size(), 1u);
  const auto got = later.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), CoreError::make(CoreErrorCode::Cancelled));
  EXPECT_EQ(core_->text_state->pending_count(), 0u);
  instance().traffic().clear_faults();
}

// ---------------------------------------------------------------------------
// Typing.

TEST_F(Send, TypingSendsOneFramePerChannelEveryThreeSeconds) {
  auto typing = [&](std::string_view host_text, std::string_view channel) {
    return call(R"({"op":"typing.start","guild":{"host":")" + std::string(host_text) + R"(","guild_id":")" + guild_ +
                R"("},"channel_id":")" + std::string(channel) + "\"}");
  };
  std::string upper = joined_;
  for (std::size_t i = 8; i < upper.size() && upper[i] != '.'; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  ASSERT_NE(upper, joined_);
  const auto pairs_before = core_->text_state->typing_count();

  struct Step {
    std::string name, host_text;
    std::chrono::milliseconds advance;
    std::size_t frames;  // sent so far
  };
  // The clock stands at 0, 1,000, 3,000 and 3,000 ms. The call at 1,000 is dropped and does not
  // restart the wait, so exactly 3,000 ms after the first frame another is due. The capitals reach
  // the same host but count as a different pair, so they get a frame at once.
  const std::vector<Step> steps = {
      {"first", joined_, 0ms, 1},
      {"a second later", joined_, 1000ms, 1},
      {"three seconds after the first", joined_, 2000ms, 2},
      {"the host in capitals", upper, 0ms, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    clock_->advance(s.advance);
    const auto got = typing(s.host_text, channel_);
    ASSERT_TRUE(got.has_value()) << text(got);
    EXPECT_TRUE(got->is_null());
    // Frames arrive some time after the answer, hence the polling. In a throttled step the
    // condition already holds, so a frame too many is not noticed here but by the exact count at
    // the end.
    EXPECT_TRUE(rig::eventually([&] { return host().received_count(kJoined, "typing") >= s.frames; }));
  }
  // A bad id is refused and leaves the throttle alone.
  const auto bad = typing(joined_, "not-an-id");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), CoreError::bad_request("not an id"));
  // The two spellings of the host add one pair each. The bad channel id adds none, because ids are
  // checked before the throttle is asked.
  EXPECT_EQ(core_->text_state->typing_count(), pairs_before + 2);
  // The frames, in order, all for the channel.
  std::size_t frames = 0;
  for (const auto& f : host().received(kJoined)) {
    // The host has received other gateway frames as well, so those without this op are passed
    // over.
    if (f.find(R"("op":"typing")") == std::string::npos) continue;
    ++frames;
    EXPECT_EQ(f, R"({"op":"typing","d":{"channel_id":")" + channel_ + "\"}}");
  }
  EXPECT_EQ(frames, 3u);
}

TEST_F(Send, TypingOnAHostThatIsNotThere) {
  const auto got = call(R"({"op":"typing.start","guild":{"host":"https://nowhere.localhost","guild_id":")" + guild_ +
                        R"("},"channel_id":")" + channel_ + "\"}");
  ASSERT_FALSE(got.has_value());
  // The id is well formed and the throttle lets the first call through, so the error comes from
  // looking up the host.
  EXPECT_EQ(got.error().code, CoreErrorCode::HostUnknown);
  // The throttle counted it: a second call within 3 s does not try again.
  const auto again = call(R"({"op":"typing.start","guild":{"host":"https://nowhere.localhost","guild_id":")" +
                          guild_ + R"("},"channel_id":")" + channel_ + "\"}");
  // Success here means only that the call was throttled: it returns before the host is looked up,
  // so the unknown host is not reported again.
  ASSERT_TRUE(again.has_value()) << text(again);
}

}  // namespace
}  // namespace brindle_case_core_text_send_test
