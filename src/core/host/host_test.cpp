/*
 * Runs the request helpers against an nginx whose locations give canned answers, and against a
 * scripted peer that never answers. The fixture fills in the location text, builds a client pinned
 * to the suite's certificate and drives each coroutine to its result. The tests then compare the
 * decoded records, the error values and the captured log records. The size rule is checked apart,
 * without any server.
 */
#include "core/host/host.hpp"

#include "base/log.hpp"
#include "net/test_nginx_suite.hpp"
#include "net/test_peers.hpp"
#include "core/testing/print.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace core::host::brindle_case_core_host_host_test {

// Readable failures in test output.
namespace {

using namespace net::testing;
using namespace std::chrono_literals;

// What the server saw of a request, sent back by /echo. The length is a string too, because nginx
// puts its variables between quotes; a header that was not sent shows as an empty string.
struct Echo {
  std::string auth;
  std::string method;
  std::string type;
  std::string length;
  // Found through the json::tag<Echo> argument, so it can stay a friend inside the struct. The
  // field names must match the keys in the /echo answer.
  friend constexpr auto json_record(json::tag<Echo>) {
    return json::record("Echo", json::field("auth", &Echo::auth), json::field("method", &Echo::method),
                        json::field("type", &Echo::type), json::field("length", &Echo::length));
  }
};

// Serves as the request body and as the decoded answer, so one record tests both directions.
struct Note {
  std::string text;
  friend constexpr auto json_record(json::tag<Note>) { return json::record("Note", json::field("text", &Note::text)); }
};

// Distinctive enough that finding it in a log record can only mean the token got there.
constexpr const char* kSecret = "tok-3f9a1c77e2d04b5b";

// nginx fills in the $ variables for each request. A `return` with no text, as at /s/404, makes it
// send its own HTML page, and BIG_FILE is a mark that `locations` replaces with a real path.
const char* kLocations = R"(
    default_type application/json;
    location = /echo {
      return 200 '{"auth":"$http_authorization","method":"$request_method","type":"$content_type","length":"$content_length"}';
    }
    location = /s/200 { return 200 '{"text":"two hundred"}'; }
    location = /s/299 { return 299 '{"text":"two ninety-nine"}'; }
    location = /s/300 { return 300 '{"text":"three hundred"}'; }
    location = /s/204 { return 204; }
    location = /s/404 { return 404; }
    location = /s/409 { return 409 '{"error":"device_exists","detail":"a device of that name exists","device_name":"laptop"}'; }
    location = /s/409u { return 409 '{"error":"brand_new_code","detail":"newer host"}'; }
    location = /s/trailing { return 200 '{"text":"x"} tail'; }
    location = /big { alias BIG_FILE; }
)";

class HostHelper : public NginxSuite<HostHelper> {
 public:
  static constexpr const char* kFolder = "host";
  static std::string locations(const fs::path& dir) {
    const auto big = dir / "big.json";
    // The file is 9 + 70,000 + 2 = 70,011 bytes: over the 65,536 limit and under the 80,000 that a
    // test passes. The temporary stream closes at the end of the statement, so the file is
    // complete before its path is handed on.
    std::ofstream(big) << "{\"text\":\"" << std::string(70'000, 'b') << "\"}";
    std::string text = kLocations;
    // 8 is the length of "BIG_FILE". The mark has to be in the text, since replace() throws when
    // find() gives npos.
    text.replace(text.find("BIG_FILE"), 8, big.string());
    return text;
  }

 protected:
  // The origin carries no port; the suite's port goes in through the client's configuration.
  HostTarget target(bool with_token = true) {
    auto client = net::client::build_client(config_for("peer.test", port(), cert().pin));
    EXPECT_TRUE(client.has_value());
    HostTarget t{"https://peer.test", std::nullopt, std::move(*client)};
    if (with_token) t.token = base::SecretString(kSecret);
    return t;
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    // Spelled out in full because this member hides the function of the same name.
    return net::testing::run(rt_, std::move(a));
  }

  base::Runtime rt_{2};
};

TEST(Allowance, FollowsTheSizeRule) {
  struct Case {
    std::uint64_t body, limit;
    std::optional<std::chrono::seconds> want;
  };
  // Both sides of the boundary come first: 65,536 gives nothing, 65,537 gives 30 s because it
  // holds no whole 128 KiB block. 200 MiB would be 30 + 1,600 s and is cut to 1,200. The last row
  // checks that a huge limit does not overflow; its cast is needed because an int cannot be
  // shifted by 40.
  const Case cases[] = {
      {100, 65'536, std::nullopt},
      {65'536, 65'536, std::nullopt},
      {65'537, 65'536, 30s},
      {0, 65'537, 30s},
      {1'048'576, 65'536, 38s},  // a 1 MiB avatar under the ordinary limit
      {0, 8 * 1'048'576, 94s},
      {0, 200 * 1'048'576, 1200s},
      {0, std::uint64_t{1} << 40, 1200s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.body) + " / " + std::to_string(c.limit));
    EXPECT_EQ(allowance_for(c.body, c.limit), c.want);
  }
}

TEST_F(HostHelper, SendsTheTokenBodyAndMethodAndReadsTheAnswer) {
  auto t = target();
  const Note body{"hello"};
  auto r = run(exchange_json<Echo>(t, Verb::post, "/echo", "test echo", body));
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  // The "Bearer " prefix comes from the client; the helpers hand over the bare token.
  EXPECT_EQ(r->auth, std::string("Bearer ") + kSecret);
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->type, "application/json");
  EXPECT_EQ(r->length, "16");  // {"text":"hello"}

  auto anon = target(false);
  auto g = run(get_json<Echo>(anon, "/echo", "test echo"));
  ASSERT_TRUE(g.has_value()) << to_string(g.error());
  EXPECT_EQ(g->auth, "") << "no Authorization header without a token";
  EXPECT_EQ(g->method, "GET");
  // Without a body no content type is sent either.
  EXPECT_EQ(g->type, "");
}

TEST_F(HostHelper, StatusesAndBodies) {
  struct Case {
    const char* path;
    bool ok;
    std::optional<net::ApiErrorCode> server;
    std::optional<std::string> detail;
  };
  using enum net::ApiErrorCode;
  // For /s/300 the body is JSON but not an error record, so the code is derived from the status
  // alone. /s/409u is an error record with a code that is not known: the code becomes Unknown and
  // the detail is kept.
  const Case cases[] = {
      {"/s/200", true, {}, {}},
      {"/s/299", true, {}, {}},
      {"/s/204", true, {}, {}},
      {"/s/300", false, Internal, {}},
      {"/s/404", false, NotFound, {}},  // nginx's HTML page: no error body
      {"/s/409", false, DeviceExists, "a device of that name exists"},
      {"/s/409u", false, Unknown, "newer host"},
  };
  auto t = target();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = run(call(t, Verb::get, c.path, "test status", NoBody{}, kJsonLimit));
    // The same locations answer a DELETE, because nginx's `return` does not look at the method.
    // Both helpers must agree on success and on the error.
    auto s = run(send_json(t, Verb::delete_, c.path, "test status"));
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(s.has_value(), c.ok);
    if (!c.ok) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), (CoreError{CoreErrorCode::Server, c.server, c.detail}));
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error(), r.error());
    }
  }
  // At this level an empty 204 is a success with no bytes; it becomes an error only where a JSON
  // value is expected.
  auto empty = run(call(t, Verb::get, "/s/204", "test status", NoBody{}, kJsonLimit));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(HostHelper, JsonAnswersThatDoNotDecode) {
  auto t = target();
  // Both pass the status check and fail in decode_answer: the first has no value to read, the
  // second has text after a complete value.
  const char* paths[] = {"/s/204", "/s/trailing"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    auto r = run(get_json<Note>(t, path, "test decode"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, CoreErrorCode::Internal);
    // No server code, since the host reported success and the failure arose on this side.
    EXPECT_EQ(r.error().server, std::nullopt);
    ASSERT_TRUE(r.error().detail);
    EXPECT_TRUE(r.error().detail->starts_with("decode: ")) << *r.error().detail;
    // "decode: " is 8 characters long, so anything above 8 means that the reader's own message
    // follows.
    EXPECT_GT(r.error().detail->size(), 8u);
  }
  auto ok = run(fetch_json<Note>(t, "/s/200", "test decode", kListLimit));
  ASSERT_TRUE(ok.has_value()) << to_string(ok.error());
  EXPECT_EQ(ok->text, "two hundred");
}

TEST_F(HostHelper, AnswersOverTheLimitFailBeforeDecoding) {
  auto t = target();
  // The code tells where it failed: Network comes from the client's size check, while a decoding
  // failure would be Internal.
  auto over = run(get_json<Note>(t, "/big", "test big"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, CoreErrorCode::Network);
  EXPECT_EQ(over.error().server, std::nullopt);

  // The same file passes with 80,000, so only the limit made the difference. The text counts
  // 70,000 without the 11 bytes of JSON around it.
  auto under = run(fetch_json<Note>(t, "/big", "test big", 80'000));
  ASSERT_TRUE(under.has_value()) << to_string(under.error());
  EXPECT_EQ(under->text.size(), 70'000u);
}

TEST_F(HostHelper, PostJsonHandsBackAKnownRefusal) {
  auto t = target();
  const Note body{"login"};
  auto conflict = run(post_json<Note>(t, Verb::post, "/s/409", "test post", body));
  ASSERT_FALSE(conflict.has_value());
  // Index 1 is ApiError and 0 is CoreError, by their order in PostError.
  ASSERT_EQ(conflict.error().index(), 1u) << "a known code comes back as the host's error";
  const auto& api = std::get<net::ApiError>(conflict.error());
  EXPECT_EQ(api.error, net::ApiErrorCode::DeviceExists);
  // This field is why the refusal is handed back whole: the CoreError for the same answer holds
  // only a code, a server code and a detail.
  EXPECT_EQ(api.device_name, "laptop");
  EXPECT_EQ(api.detail, "a device of that name exists");

  struct Case {
    const char* path;
    CoreError want;
  };
  // The two ways past the ApiError branch: a record whose code is not known, and a body that is no
  // record at all.
  const Case cases[] = {
      {"/s/409u", {CoreErrorCode::Server, net::ApiErrorCode::Unknown, "newer host"}},
      {"/s/404", {CoreErrorCode::Server, net::ApiErrorCode::NotFound, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = run(post_json<Note>(t, Verb::post, c.path, "test post", body));
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().index(), 0u);
    EXPECT_EQ(std::get<CoreError>(r.error()), c.want);
  }
  auto fine = run(post_json<Note>(t, Verb::post, "/s/200", "test post", body));
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->text, "two hundred");
}

TEST_F(HostHelper, APathThatDoesNotBeginWithASlashIsRefusedUnsent) {
  // Installed before the first request, so that a record of anything sent would be caught.
  auto log = base::log::Capture::install();
  auto t = target();
  t.origin = "https://peer.test";
  // Joined to the origin, the second makes peer.test the user part of a URL for elsewhere.test,
  // and the last gives the host peer.testecho.
  const char* paths[] = {"", "@elsewhere.test/echo", ".elsewhere.test/echo", "echo"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    auto r = run(call(t, Verb::get, path, "test path", NoBody{}, kJsonLimit));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, CoreErrorCode::BadRequest);
    const Note body{"x"};
    // Tested as well as `call` because post_bytes builds its request itself and does not pass
    // through `request`.
    auto p = run(post_json<Note>(t, Verb::post, path, "test path", body));
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(std::get<CoreError>(p.error()).code, CoreErrorCode::BadRequest);
  }
  // Tied to the wording of the client's log message for a request; the two must be kept in step.
  EXPECT_TRUE(log->with_message("outbound https").empty()) << "nothing was sent";
}

TEST_F(HostHelper, TheTokenNeverReachesALogRecord) {
  auto log = base::log::Capture::install();
  auto t = target();
  const Note body{"x"};
  (void)run(exchange_json<Echo>(t, Verb::post, "/echo", "test echo", body));
  (void)run(call(t, Verb::get, "/s/409", "test status", NoBody{}, kJsonLimit));
  (void)run(get_json<Note>(t, "/big", "test big"));
  const auto records = log->records();
  // Without any records the loop below would pass having checked nothing. The calls above cover a
  // success, a refusal and an answer over the limit.
  ASSERT_FALSE(records.empty());
  for (const auto& rec : records) {
    EXPECT_EQ(rec.message.find(kSecret), std::string::npos) << rec.message;
    // Structured fields are searched too, as a value there need not appear in the message.
    for (const auto& f : rec.fields)
      EXPECT_EQ(base::log::value_text(f.value).find(kSecret), std::string::npos) << f.name;
  }
}

TEST(HostHelperStall, ARequestWithoutAllowanceIsStillBounded) {
  auto dir = temp_dir("host-stall");
  auto cert = make_cert(dir, "stall.test");
  // Reads the request and never answers.
  ScriptedServer server(cert, [](PeerConn& c) {
    (void)c.read_head();
    // Holds the connection open well past the client's 200 ms, so the time limit ends the request
    // and not a closed connection.
    std::this_thread::sleep_for(1s);
  });
  net::client::ClientLimits limits;
  limits.total = 200ms;
  auto client = net::client::build_client(config_for("stall.test", server.port(), cert.pin), limits);
  ASSERT_TRUE(client.has_value());
  HostTarget t{"https://stall.test", base::SecretString(kSecret), std::move(*client)};
  base::Runtime rt(2);
  // No body and the ordinary limit give no allowance, which leaves the client's total as the only
  // bound.
  auto r = net::testing::run(rt, call(t, Verb::get, "/never", "test stall", NoBody{}, kJsonLimit));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, CoreErrorCode::Timeout);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace core::host
