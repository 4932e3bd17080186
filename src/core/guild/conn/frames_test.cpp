// The gateway reader's view of websocket input, and the back-off.
#include "core/guild/conn/frames.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <string>

#include "base/log.hpp"

namespace brindle_case_core_guild_conn_frames_test {
namespace {

using namespace core::guild;
using namespace core::guild::conn;
using core::CoreError;
using core::CoreErrorCode;
using net::client::WsCloseReason;
using net::client::WsMessage;
using Input = std::expected<WsMessage, net::NetError>;

// Wraps a string as a text message, the kind that interpret() tries to decode.
Input text(std::string s) { return WsMessage{true, std::move(s)}; }

// Runs interpret() over one table and sorts the outcome three ways: an operation, a failure, or
// nothing for a skipped input.
TEST(GatewayReader, FailuresAndSkipsOfEachKindOfInput) {
  // With neither `failure` nor `op` set, the case expects a skip. A `failure` without detail means
  // that only the start of the message is checked.
  struct Case {
    std::string name;
    Input input;
    std::optional<WsCloseReason> close;
    std::optional<CoreError> failure;  // none: a ServerOp (when `op` is set) or a skip
    std::string op;
  };
  // Built from the error codes the reader compares against, so the two end-of-stream cases hold
  // whatever wording the platform's library gives them.
  const std::string eof = boost::system::error_code(boost::asio::error::eof).message();
  const std::string truncated = boost::system::error_code(boost::asio::ssl::error::stream_truncated).message();
  const std::vector<Case> cases = {
      {"a hello", text(R"({"op":"hello","d":{"nonce":"n","ttl_s":60,"heartbeat_s":20,"proto":1,"min_client_proto":1}})"),
       {}, {}, "hello"},
      {"an unknown op is skipped", text(R"({"op":"thread.sync","d":{}})"), {}, {}, ""},
      {"an unknown event is skipped", text(R"({"op":"dispatch","d":{"s":1,"t":"guild.delete","d":{}}})"), {}, {}, ""},
      {"an unreadable event is skipped", text(R"({"op":"dispatch","d":{"s":1,"t":"channel.create","d":{"name":"x"}}})"),
       {}, {}, ""},
      {"a binary message is dropped", WsMessage{false, "\x01\x02"}, {}, {}, ""},
      {"text that is not JSON", text("hello?"), {}, CoreError::internal("bad frame: expected value at line 1 column 1"), ""},
      {"a JSON array of no frame", text("[1]"), {}, CoreError{CoreErrorCode::Internal, {}, {}}, ""},
      {"a close with a code", std::unexpected(net::NetError::websocket("closed: 4001 bye")), WsCloseReason{4001, "bye"},
       CoreError::make(CoreErrorCode::Network, "closed by host (4001)"), ""},
      {"a close without a code", std::unexpected(net::NetError::websocket("closed: 0 ")), WsCloseReason{0, ""},
       CoreError::make(CoreErrorCode::Network, "closed by host (1005)"), ""},
      {"the end of the stream", std::unexpected(net::NetError::websocket(eof)), {},
       CoreError::make(CoreErrorCode::Network, "closed"), ""},
      {"a TLS stream cut short", std::unexpected(net::NetError::websocket(truncated)), {},
       CoreError::make(CoreErrorCode::Network, "closed"), ""},
      {"a transport error", std::unexpected(net::NetError::websocket("connection reset")), {},
       CoreError::make(CoreErrorCode::Network, net::to_string(net::NetError::websocket("connection reset"))), ""},
  };
  for (const auto& c : cases) {
    // Names the case in the output when an expectation in the loop fails.
    SCOPED_TRACE(c.name);
    const auto got = interpret(c.input, c.close);
    if (c.failure) {
      // Two layers are opened in turn: the optional must hold a result, and that result must be an
      // error. Asserting both first keeps the reads below from touching an empty value.
      ASSERT_TRUE(got.has_value());
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error().code, c.failure->code);
      // These failures arise on this side of the connection, so no server code may be attached.
      EXPECT_FALSE(got->error().server.has_value());
      if (c.failure->detail) {
        EXPECT_EQ(got->error().detail, c.failure->detail);
      } else {
        // Taken for the JSON array, which parses but is no frame; the decoder's exact words are
        // left open and only the prefix is fixed.
        ASSERT_TRUE(got->error().detail.has_value());
        EXPECT_TRUE(got->error().detail->starts_with("bad frame: ")) << *got->error().detail;
      }
    } else if (!c.op.empty()) {
      ASSERT_TRUE(got.has_value());
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->name(), c.op);
    } else {
      // Nothing came back, so a session would neither see this input nor end because of it.
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(GatewayReader, SkippedFramesLogNamesCutTo64AndNeverThePayload) {
  auto logs = base::log::Capture::install();
  // Longer than the 64 characters a logged name may have, so the cut shows in the first record.
  const std::string long_op(100, 'o');
  EXPECT_FALSE(interpret(text(R"({"op":")" + long_op + R"(","d":{"secret":"s3cr3t"}})"), {}).has_value());
  // An event name the decoder does not know, unlike the next line, where channel.create is known
  // but its body lacks what a channel needs. The two give different records.
  EXPECT_FALSE(interpret(text(R"({"op":"dispatch","d":{"s":1,"t":"thread.create","d":{"secret":"s3cr3t"}}})"), {}));
  EXPECT_FALSE(interpret(text(R"({"op":"dispatch","d":{"s":1,"t":"channel.create","d":{"secret":"s3cr3t"}}})"), {}));
  const auto records = logs->records();
  // One record for each skipped input, in the order they were given; the checks below rely on that
  // order.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "gateway op skipped (unknown to this build)");
  EXPECT_EQ(records[0].field("op"), std::string(64, 'o'));
  EXPECT_EQ(records[1].message, "gateway event skipped (unknown to this build)");
  EXPECT_EQ(records[1].field("event"), "thread.create");
  EXPECT_EQ(records[2].message, "gateway event skipped (body unreadable by this build)");
  EXPECT_EQ(records[2].field("event"), "channel.create");
  // The decoder's error is logged with a position in the text, which helps find the fault without
  // quoting the payload.
  EXPECT_TRUE(records[2].field("error").find(" at column ") != std::string::npos) << records[2].field("error");
  for (const auto& r : records) {
    EXPECT_EQ(r.level, base::log::Level::debug);
    EXPECT_EQ(r.target, kConnTarget);
    // Looks through every field of every record, the error text included, since a decoder message
    // could also carry payload text.
    for (const auto& f : r.fields) EXPECT_EQ(base::log::value_text(f.value).find("s3cr3t"), std::string::npos);
  }
}

// Draws many delays per attempt count and checks the lowest and highest against a window of 10 %
// either side of the base.
TEST(Backoff, DelaysStayInTheirWindowAndTheCounterGrows) {
  struct Window {
    std::uint32_t n;
    std::int64_t lo, hi;
  };
  // The base for n = 5 is 32000 ms, giving 28800 to 35200. From n = 6 on it stays at 60000, so the
  // windows are equal; the last two rows show that large counts do not break the shift.
  const Window windows[] = {{0, 900, 1100},     {1, 1800, 2200},   {2, 3600, 4400},      {3, 7200, 8800},
                            {4, 14400, 17600},  {5, 28800, 35200}, {6, 54000, 66000},    {7, 54000, 66000},
                            {40, 54000, 66000}, {UINT32_MAX - 1, 54000, 66000}};
  for (const auto& w : windows) {
    SCOPED_TRACE(w.n);
    std::int64_t lo = INT64_MAX, hi = 0;
    for (int i = 0; i < 2000; ++i) {
      // A fresh copy for each draw, because the call raises the counter it is given.
      std::uint32_t n = w.n;
      const auto d = backoff_delay(n).count();
      // Holds for the last row too, where the counter just reaches UINT32_MAX.
      EXPECT_EQ(n, w.n + 1);
      lo = std::min<std::int64_t>(lo, d);
      hi = std::max<std::int64_t>(hi, d);
    }
    EXPECT_GE(lo, w.lo);
    EXPECT_LE(hi, w.hi);
    // The jitter spreads: 2000 draws do not all land on one value.
    EXPECT_LT(lo, hi);
  }
  // At the top the counter must stay put; wrapping to 0 would bring back the shortest delay.
  std::uint32_t top = UINT32_MAX;
  backoff_delay(top);
  EXPECT_EQ(top, UINT32_MAX);
}

}  // namespace
}  // namespace brindle_case_core_guild_conn_frames_test
