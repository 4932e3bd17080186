// Received frames in each role, through the real connection over a socket
// pair: the messages read, the error, and the close frame that went back.
#include "net/ws_frame.hpp"
#include "net/ws_upgraded.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace net::ws::brindle_case_net_ws_frame_test {
namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol::socket;

// A frame as a peer would send it. The client's frames are masked with a
// fixed key, which is enough to test the decoder.
struct F {
  // Goes into the first byte as it stands, with no range check, so a case can also build a
  // reserved opcode such as 3 or 0xB.
  std::uint8_t op;
  std::string payload;
  bool fin = true;
  // Counts only for frames given straight to bytes(); stream_of() overwrites it for the frames it
  // joins.
  bool masked = true;
  // The three reserved bits as a number, shifted left by four in bytes(): 4 becomes 0x40, which is
  // RSV1, and 1 becomes 0x10, which is RSV3.
  std::uint8_t rsv = 0;
};

// Builds the header, then the key if masked, then the payload. {kText, "hi"} masked gives 0x81,
// 0x82, the four key bytes and two masked bytes; unmasked it gives 0x81, 0x02, 'h', 'i'.
std::string bytes(const F& f) {
  std::string out;
  out.push_back(static_cast<char>((f.fin ? 0x80 : 0) | (f.rsv << 4) | f.op));
  const std::uint8_t m = f.masked ? 0x80 : 0;
  const auto n = f.payload.size();
  // The shortest length form that fits is used. 125 goes into the second byte itself, 126 becomes
  // 126, 0x00, 0x7E, and 70,000 needs the marker 127 with eight length bytes. The mask bit shares
  // the byte with the length or marker.
  if (n < 126) {
    out.push_back(static_cast<char>(m | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(m | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(m | 127));
    // The most significant byte goes first. The widening to 64 bits comes before the shift because
    // the first shift is by 56, which a 32-bit size type could not take.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(std::uint64_t(n) >> (8 * i)));
  }
  std::string p = f.payload;
  if (f.masked) {
    const std::uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    out.append(reinterpret_cast<const char*>(key), 4);
    // Masks the copy in place, so the frame keeps its plain payload and can be built again.
    apply_mask(p.data(), p.size(), key);
  }
  return out + p;
}

// Each frame is copied in the loop because its `masked` is overwritten; the caller's list stays as
// it was and can be used for both roles.
std::string stream_of(const std::vector<F>& frames, bool masked) {
  std::string out;
  for (auto f : frames) {
    f.masked = masked;
    out += bytes(f);
  }
  return out;
}

// The code goes first, high byte before low: 1000 is 0x03E8 and becomes 0x03, 0xE8. Nothing is
// checked here, so codes that may not appear on the wire can be built as well.
std::string close_body(std::uint16_t code, std::string_view reason = {}) {
  std::string s{char(code >> 8), char(code & 0xFF)};
  return s + std::string(reason);
}

// The three control opcodes have bit 0x08 set and the three data opcodes do not; the pass test
// sorts frames by that bit.
constexpr std::uint8_t kCont = 0, kText = 1, kBin = 2, kClose = 8, kPing = 9, kPong = 0xA;

// A message copied out of the reader or decoder in a form that can be compared. `code` is set only
// for a close that carried one, so an empty close and a close with a code differ.
struct Seen {
  MessageKind kind;
  std::string data;
  std::optional<std::uint16_t> code;
  bool operator==(const Seen&) const = default;
};

// GoogleTest finds this by argument lookup and uses it when a comparison fails. A missing code
// prints as -1, which no 16-bit code can be.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << int(s.kind) << " '" << s.data << "' " << (s.code ? int(*s.code) : -1) << "}";
}

struct Outcome {
  std::vector<Seen> read;                  // messages the reader gave
  std::optional<ErrorKind> error;          // how reading ended
  std::vector<Seen> answered;              // frames that went back to the peer
};

// Writes `wire` to a websocket in `role` (part of it as the leftover of the
// handshake), reads until the first error and decodes what it sent back.
Outcome run(Role role, const std::string& wire, Limits limits = {}, std::size_t leftover = 0) {
  // Writing, reading and looking at the answer happen one after the other on this thread. That
  // order works only while both directions fit in the socket's buffers, since nobody drains them
  // meanwhile; the wires used with it are at most little more than a kilobyte.
  asio::io_context io;
  Local ours(io), peer(io);
  asio::local::connect_pair(ours, peer);
  asio::write(peer, asio::buffer(wire.substr(leftover)));
  // Ends the stream after the last byte of `wire`. Without it, a case with no error of its own
  // would leave the read waiting and io.run() would not return.
  peer.shutdown(Local::shutdown_send);
  // The first `leftover` bytes are given directly and the rest came through the socket, so
  // together they are `wire` once. With a leftover of the whole wire the socket carries nothing
  // but its end.
  auto ws = WebSocket<Local>::open(std::move(ours), role, std::string_view(wire).substr(0, leftover), limits);
  Outcome out;
  // The coroutine holds references to `ws` and `out`; both outlive it because io.run() below
  // returns only after it has finished.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // A close frame is first returned as a message, and only the read after it fails with
        // Closed, so both end up in the outcome.
        for (;;) {
          auto m = co_await ws.read();
          if (!m) {
            out.error = m.error().kind;
            co_return;
          }
          out.read.push_back({m->kind, m->data, m->code});
        }
      },
      asio::detached);
  io.run();
  // Gives the blocking read below its end of stream. `ws` still owns the open socket, so without
  // this the read would wait forever.
  ws.stream().shutdown(Local::shutdown_send);
  std::string back;
  boost::system::error_code ec;
  // Reads until the end of the stream, which is itself reported through `ec`; that is the expected
  // result, so it is not looked at.
  asio::read(peer, asio::dynamic_buffer(back), ec);
  // Plays the other end, so the role is swapped. The decoder thereby also refuses answers masked
  // the wrong way for our role.
  Decoder d(role == Role::Server ? Role::Client : Role::Server, {});
  d.feed(back);
  for (;;) {
    auto m = d.next();
    // Stops on a decoding error as well as when no whole message is left; the check of the
    // remaining bytes below tells of a frame that was cut short.
    if (!m || !*m) break;
    out.answered.push_back({(*m)->kind, (*m)->data, (*m)->code});
  }
  EXPECT_EQ(d.buffered(), 0u) << "a partial frame went back";
  return out;
}

// One row of the table: frames in, and what must come of them. It is filled by position, so the
// order of the fields matters to cases().
struct Case {
  const char* name;
  std::vector<F> frames;
  std::vector<Seen> read;
  std::optional<ErrorKind> error;  // after `read`; EndOfStream when the peer just stops
  // Left empty both when no close goes back and when an empty one does; the test tells these apart
  // by whether `error` is Closed.
  std::optional<std::uint16_t> close_sent;  // the code of our close frame, if one went back
  Limits limits = {};
};

// The same cases hold in both roles; only the masking differs.
std::vector<Case> cases() {
  // One byte more than the 125 a control frame may carry.
  const std::string big(126, 'p');
  // Limits are the frame's first, then the message's. With {1000, 4000} a frame of 1001 bytes
  // fails on its own length; with {1000, 1000} four fragments of 300 each pass as frames, but the
  // fourth brings the message to 1200. A row whose frames simply stop ends in EndOfStream with no
  // close sent.
  return {
      {"text", {{kText, "hi"}}, {{MessageKind::Text, "hi", {}}}, ErrorKind::EndOfStream, {}},
      {"empty binary", {{kBin, ""}}, {{MessageKind::Binary, "", {}}}, ErrorKind::EndOfStream, {}},
      {"RSV1", {{kText, "x", true, true, 4}}, {}, ErrorKind::ReservedBits, 1002},
      {"RSV3", {{kBin, "x", true, true, 1}}, {}, ErrorKind::ReservedBits, 1002},
      {"opcode 3", {{3, "x"}}, {}, ErrorKind::ReservedOpcode, 1002},
      {"opcode 0xB", {{0xB, ""}}, {}, ErrorKind::ReservedOpcode, 1002},
      {"fragmented ping", {{kPing, "a", false}}, {}, ErrorKind::FragmentedControl, 1002},
      {"126-byte ping", {{kPing, big}}, {}, ErrorKind::ControlTooLong, 1002},
      {"125-byte ping answered", {{kPing, std::string(125, 'p')}, {kText, "after"}},
       {{MessageKind::Text, "after", {}}}, ErrorKind::EndOfStream, {}},
      {"frame over the limit", {{kBin, std::string(1001, 'b')}}, {}, ErrorKind::FrameTooLarge, 1009, {1000, 4000}},
      {"frame at the limit", {{kBin, std::string(1000, 'b')}}, {{MessageKind::Binary, std::string(1000, 'b'), {}}},
       ErrorKind::EndOfStream, {}, {1000, 4000}},
      {"message over the limit in small frames",
       {{kText, std::string(300, 'a'), false}, {kCont, std::string(300, 'a'), false},
        {kCont, std::string(300, 'a'), false}, {kCont, std::string(300, 'a')}},
       {}, ErrorKind::MessageTooLarge, 1009, {1000, 1000}},
      {"continuation without a start", {{kCont, "x"}}, {}, ErrorKind::StrayContinuation, 1002},
      {"new message inside a fragmented one", {{kText, "a", false}, {kText, "b"}}, {},
       ErrorKind::InterleavedMessage, 1002},
      {"fragments with a ping and a pong between",
       {{kText, "frag", false}, {kPing, "p1"}, {kCont, "men", false}, {kPong, "x"}, {kCont, "ted"}},
       {{MessageKind::Text, "fragmented", {}}}, ErrorKind::EndOfStream, {}},
      {"invalid UTF-8", {{kText, "a\xff"}}, {}, ErrorKind::InvalidUtf8, 1007},
      {"overlong UTF-8", {{kText, "\xc0\xaf"}}, {}, ErrorKind::InvalidUtf8, 1007},
      {"surrogate in UTF-8", {{kText, "\xed\xa0\x80"}}, {}, ErrorKind::InvalidUtf8, 1007},
      {"UTF-8 split across fragments", {{kText, "\xe2\x82", false}, {kCont, "\xac"}},
       {{MessageKind::Text, "\xe2\x82\xac", {}}}, ErrorKind::EndOfStream, {}},
      {"invalid UTF-8 across fragments", {{kText, "\xe2\x82", false}, {kCont, "(", false}, {kCont, "x"}}, {},
       ErrorKind::InvalidUtf8, 1007},
      {"text cut inside a sequence", {{kText, "ok", false}, {kCont, "\xf0\x9f\x98"}}, {}, ErrorKind::InvalidUtf8,
       1007},
      {"invalid UTF-8 in binary is fine", {{kBin, "\xff\xfe"}}, {{MessageKind::Binary, "\xff\xfe", {}}},
       ErrorKind::EndOfStream, {}},
      {"close with code and reason", {{kClose, close_body(4001, "bye")}, {kText, "ignored"}},
       {{MessageKind::Close, "bye", 4001}}, ErrorKind::Closed, 4001},
      {"empty close", {{kClose, ""}}, {{MessageKind::Close, "", {}}}, ErrorKind::Closed, {}},
      {"close payload of one byte", {{kClose, "\x03"}}, {}, ErrorKind::CloseTooShort, 1002},
      {"close 1005 on the wire", {{kClose, close_body(1005)}}, {}, ErrorKind::InvalidCloseCode, 1002},
      {"close 1006 on the wire", {{kClose, close_body(1006)}}, {}, ErrorKind::InvalidCloseCode, 1002},
      {"close 1015 on the wire", {{kClose, close_body(1015)}}, {}, ErrorKind::InvalidCloseCode, 1002},
      {"close 999", {{kClose, close_body(999)}}, {}, ErrorKind::InvalidCloseCode, 1002},
      {"close 1004", {{kClose, close_body(1004)}}, {}, ErrorKind::InvalidCloseCode, 1002},
      {"close 2999", {{kClose, close_body(2999)}}, {}, ErrorKind::InvalidCloseCode, 1002},
      {"close 5000", {{kClose, close_body(5000)}}, {}, ErrorKind::InvalidCloseCode, 1002},
      {"close 1014", {{kClose, close_body(1014)}}, {{MessageKind::Close, "", 1014}}, ErrorKind::Closed, 1014},
      {"close 3000", {{kClose, close_body(3000)}}, {{MessageKind::Close, "", 3000}}, ErrorKind::Closed, 3000},
      {"close 4999", {{kClose, close_body(4999)}}, {{MessageKind::Close, "", 4999}}, ErrorKind::Closed, 4999},
      {"close reason cut inside a sequence", {{kClose, close_body(1000, "ab\xc3")}}, {},
       ErrorKind::InvalidCloseReason, 1007},
  };
}

// The parameter is the role of the connection under test; the peer always plays the other one.
class FrameTable : public ::testing::TestWithParam<Role> {};

TEST_P(FrameTable, GivesTheMessagesErrorAndCloseCode) {
  const Role role = GetParam();
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // A server must receive masked frames and a client unmasked ones, so masking follows from the
    // role.
    const auto out = run(role, stream_of(c.frames, role == Role::Server), c.limits);
    EXPECT_EQ(out.read, c.read);
    EXPECT_EQ(out.error, c.error);
    // Pongs may have gone back too, as for the 125-byte ping, so the close frames are picked out
    // before they are counted.
    std::vector<Seen> closes;
    for (const auto& a : out.answered)
      if (a.kind == MessageKind::Close) closes.push_back(a);
    // With a code expected there must be exactly one close carrying it, so a second close after an
    // error fails the case. The size is asserted first because the element is then indexed.
    if (c.close_sent) {
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_EQ(closes[0].code, c.close_sent);
    } else if (c.error == ErrorKind::Closed) {
      // An empty close is answered with an empty close.
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_EQ(closes[0].code, std::nullopt);
    } else {
      // The peer only stopped sending, which calls for no close frame from us.
      EXPECT_TRUE(closes.empty());
    }
  }
}

TEST_P(FrameTable, AnswersEveryPingWithItsPayload) {
  const Role role = GetParam();
  // The second ping is empty and sits between two fragments. It must still get a pong, in order,
  // and must not disturb the joining of "a" and "b".
  const auto out = run(role, stream_of({{kPing, "one"}, {kText, "a", false}, {kPing, ""}, {kCont, "b"}},
                                       role == Role::Server));
  EXPECT_EQ(out.read, (std::vector<Seen>{{MessageKind::Text, "ab", {}}}));
  EXPECT_EQ(out.answered, (std::vector<Seen>{{MessageKind::Pong, "one", {}}, {MessageKind::Pong, "", {}}}));
}

TEST_P(FrameTable, RefusesTheOtherRolesMasking) {
  const Role role = GetParam();
  // The server gets an unmasked frame, the client a masked one.
  const auto out = run(role, stream_of({{kText, "x"}}, role == Role::Client));
  // Each role has an error kind of its own, but the peer is told the same thing, a close with
  // 1002.
  EXPECT_EQ(out.error, role == Role::Server ? ErrorKind::UnmaskedFrame : ErrorKind::MaskedFrame);
  ASSERT_EQ(out.answered.size(), 1u);
  EXPECT_EQ(out.answered[0].kind, MessageKind::Close);
  EXPECT_EQ(out.answered[0].code, 1002);
}

TEST_P(FrameTable, ReadsTheLeftoverBeforeTheStream) {
  const Role role = GetParam();
  // The first frame takes 11 bytes for the server (2 header, 4 key, 5 text) and 7 for the client.
  // So the cut at 13 falls in the second frame's header for the server, and the cut at 9 does for
  // the client. The cut at 1 splits the first header, and the last one leaves nothing to the
  // stream.
  const auto wire = stream_of({{kText, "first"}, {kBin, std::string(300, 'z')}, {kText, "third"}},
                              role == Role::Server);
  // The handshake's leftover ends inside the second frame's header.
  for (std::size_t cut : {std::size_t(1), std::size_t(9), std::size_t(13), wire.size()}) {
    SCOPED_TRACE(cut);
    const auto out = run(role, wire, {}, cut);
    EXPECT_EQ(out.read, (std::vector<Seen>{{MessageKind::Text, "first", {}},
                                           {MessageKind::Binary, std::string(300, 'z'), {}},
                                           {MessageKind::Text, "third", {}}}));
  }
}

TEST_P(FrameTable, ALengthWithItsTopBitSetIsRefused) {
  const Role role = GetParam();
  // A final binary frame in the eight-byte length form, with the length 0x8000000000000001. No
  // payload follows, so the refusal has to come from the header alone.
  std::string wire = {char(0x82), char((role == Role::Server ? 0x80 : 0) | 127), char(0x80), 0, 0, 0, 0, 0, 0, 1};
  // The server's frame has its mask bit set, so four key bytes complete the header.
  if (role == Role::Server) wire += std::string(4, '\0');
  const auto out = run(role, wire);
  EXPECT_EQ(out.error, ErrorKind::LengthTopBit);
  ASSERT_EQ(out.answered.size(), 1u);
  EXPECT_EQ(out.answered[0].code, 1002);
}

// A pong owed while a long message is being written goes out after it, not
// inside it.
TEST_P(FrameTable, APongWaitsForTheMessageBeingWritten) {
  const Role role = GetParam();
  // What the peer sends is masked only when our side is the server.
  const bool masked = role == Role::Server;
  asio::io_context io;
  Local ours(io), peer(io);
  asio::local::connect_pair(ours, peer);
  auto ws = WebSocket<Local>::open(std::move(ours), role);
  const std::string big(4 << 20, 'B');  // far more than the socket holds
  // Filled by the peer's thread and read here only after join(), so it needs no lock.
  std::vector<Seen> seen;
  // The peer uses blocking calls and has to drain the socket while io.run() occupies this thread,
  // hence a thread of its own.
  std::thread other([&] {
    // The ping goes out before the peer reads anything. As the big message cannot finish until the
    // peer drains it, the pong falls due while that message is still being written.
    asio::write(peer, asio::buffer(bytes({kPing, "mid", true, masked})));
    // Both limits are 8 MiB, which leaves room for the 4 MiB message.
    Decoder d(role == Role::Server ? Role::Client : Role::Server, {8 << 20, 8 << 20});
    // Two messages are awaited, the big one and the pong. Their order is kept in `seen` and
    // checked at the end.
    while (seen.size() < 2) {
      char chunk[65536];
      boost::system::error_code ec;
      const auto n = peer.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      d.feed({chunk, n});
      auto m = d.next();
      // A chunk may complete no message, one or several, so the decoder is emptied before more is
      // read.
      for (; m && *m; m = d.next()) seen.push_back({(*m)->kind, (*m)->data, (*m)->code});
      if (!m) {
        // Frames mixed up: end the connection so that the test ends.
        ADD_FAILURE() << "our frames did not decode: " << to_string(m.error());
        peer.close();
        return;
      }
    }
    // Sent only after both messages have arrived. It is what ends our read loop, and with it
    // io.run().
    asio::write(peer, asio::buffer(bytes({kClose, close_body(1000), true, masked})));
  });
  std::optional<ErrorKind> write_error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Spawned before the reader, so the message is on its way when the ping is met.
        auto r = co_await ws.send(big, MessageKind::Binary);
        if (!r) write_error = r.error().kind;
      },
      asio::detached);
  std::vector<Seen> read;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Runs until the first failed read. Pings are answered inside read() and not returned, so
        // only the close shows up here.
        for (auto m = co_await ws.read(); m; m = co_await ws.read()) read.push_back({m->kind, m->data, m->code});
      },
      asio::detached);
  io.run();
  // Must come before `seen` is looked at, and before the thread object is destroyed, which would
  // end the program if it were still joinable.
  other.join();
  EXPECT_EQ(write_error, std::nullopt);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, MessageKind::Binary);
  // Compared as a plain condition, so a mismatch does not print two strings of 4 MiB.
  EXPECT_TRUE(seen[0].data == big);
  EXPECT_EQ(seen[1], (Seen{MessageKind::Pong, "mid", {}}));
  EXPECT_EQ(read, (std::vector<Seen>{{MessageKind::Close, "", 1000}}));
}

// Runs each FrameTable test once per role, with the role's name as the end of the test's name.
INSTANTIATE_TEST_SUITE_P(Roles, FrameTable, ::testing::Values(Role::Server, Role::Client),
                         [](const auto& i) { return i.param == Role::Server ? "Server" : "Client"; });

// Everything the decoder's next() gives, fed in one piece or in pieces of
// `step`: each message as `show` writes it, then the error as `show_error`
// writes it.
template <class Show, class ShowError>
std::vector<std::string> read_next(Role role, const std::string& wire, std::size_t step, Limits limits, Show show,
                                   ShowError show_error) {
  // `step` must not be zero, or the loop below would make no progress. An empty wire feeds nothing
  // and gives an empty list.
  Decoder d(role, limits);
  std::vector<std::string> out;
  for (std::size_t at = 0; at < wire.size(); at += step) {
    d.feed(std::string_view(wire).substr(at, step));
    // One piece can finish several messages, so the decoder is asked until it wants more bytes.
    // The last piece may be shorter than `step`, as substr() clips it.
    for (;;) {
      auto m = d.next();
      if (!m) {
        // An error is the last entry and the remaining bytes are not fed. Results for different
        // steps can therefore be compared as they are.
        out.push_back("error: " + show_error(m.error()));
        return out;
      }
      if (!*m) break;
      out.push_back(show(**m));
    }
  }
  return out;
}

// Writes the whole error rather than only its kind, so any details in its text must also be the
// same for each step.
std::vector<std::string> decode_all(Role role, const std::string& wire, std::size_t step, Limits limits = {}) {
  return read_next(
      role, wire, step, limits, [](const Message& m) { return std::to_string(int(m.kind)) + ":" + m.data; },
      [](const Error& e) { return to_string(e); });
}

TEST(WsDecoder, BytesOneAtATimeReadAsInOnePiece) {
  const std::vector<std::vector<F>> streams = {
      {{kText, "hello"}, {kBin, std::string(200, 'x')}, {kBin, std::string(70'000, 'y')}},
      {{kText, "\xe2\x82", false}, {kPing, "p"}, {kCont, "\xac", false}, {kCont, " end"}, {kClose, close_body(1000)}},
      {{kText, "a", false}, {kCont, "\xff"}},
      {{kPing, std::string(126, 'p')}},
      {{kBin, std::string(600, 'q'), false}, {kCont, std::string(600, 'q')}},
  };
  for (Role role : {Role::Server, Role::Client}) {
    for (std::size_t i = 0; i < streams.size(); ++i) {
      SCOPED_TRACE(i);
      const auto wire = stream_of(streams[i], role == Role::Server);
      // The 70,000-byte frame is within the frame limit of 100,000, while the fragments of the
      // last stream, 600 and 600, join to 1200 and pass the message limit of 1000.
      const Limits small{100'000, 1'000};
      const auto whole = decode_all(role, wire, wire.size(), small);
      // Two empty lists would also be equal, so the comparison below needs at least one entry.
      EXPECT_FALSE(whole.empty());
      EXPECT_EQ(decode_all(role, wire, 1, small), whole);
      // Steps of 7 let the cuts drift through headers, keys and payloads, where a step of 1 cuts
      // everywhere.
      EXPECT_EQ(decode_all(role, wire, 7, small), whole);
    }
  }
}

// One message object read again and again keeps nothing of the one before:
// a shorter message after a longer, a joined message after a whole one and
// the reverse, a close's code after data without one.
TEST(WsDecoder, AMessageReadIntoAgainHoldsOnlyTheNewOne) {
  const std::vector<F> frames = {
      {kText, std::string(3000, 'L')},
      {kBin, "ab", false},
      {kPing, "p"},
      {kCont, "cd"},
      {kText, "x"},
      {kText, std::string(70'000, 'f'), false},
      {kCont, "g"},
      {kBin, ""},
      {kPong, "q"},
      {kClose, close_body(4001, "bye")},
  };
  // The ping comes before "abcd" although that message began first: a message is given when its
  // last fragment arrives, a control frame at once.
  const std::vector<Seen> want = {
      {MessageKind::Text, std::string(3000, 'L'), {}},
      {MessageKind::Ping, "p", {}},
      {MessageKind::Binary, "abcd", {}},
      {MessageKind::Text, "x", {}},
      {MessageKind::Text, std::string(70'000, 'f') + "g", {}},
      {MessageKind::Binary, "", {}},
      {MessageKind::Pong, "q", {}},
      {MessageKind::Close, "bye", 4001},
  };
  for (Role role : {Role::Server, Role::Client}) {
    SCOPED_TRACE(role == Role::Server ? "server" : "client");
    Decoder d(role, {});
    d.feed(stream_of(frames, role == Role::Server));
    // Starts out with data and a code, so anything the first read failed to clear would show
    // already in the first message.
    Message m{MessageKind::Close, "stale", 1000};
    std::vector<Seen> got;
    for (;;) {
      // The result says whether `m` was filled; false means that the bytes fed so far hold no
      // further message.
      auto r = d.next(m);
      ASSERT_TRUE(r) << to_string(r.error());
      if (!*r) break;
      got.push_back({m.kind, m.data, m.code});
      if (m.kind == MessageKind::Close) break;
    }
    EXPECT_EQ(got, want);
  }
}

// The masking loop against the byte at a time rule of RFC 6455, for every
// length around its steps and every starting key position.
TEST(WsMask, EachByteTakesTheKeyByteOfItsPosition) {
  // The four bytes all differ, so a key byte taken from the wrong position changes the result.
  const std::uint8_t key[4] = {0x01, 0x80, 0x7f, 0xfe};
  for (std::size_t n : {0, 1, 3, 4, 7, 8, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 95, 96, 111, 127, 128, 129, 1000, 1027}) {
    for (std::size_t offset = 0; offset < 4; ++offset) {
      std::string data(n, '\0');
      // 31 is odd, so the values repeat only after 256 bytes, and a block read from the wrong
      // place nearby does not look right by chance.
      for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 31 + 7);
      std::string want = data;
      // `offset` is the position of the first byte within the key: with offset 3 the bytes take
      // key[3], key[0], key[1] and so on.
      for (std::size_t i = 0; i < n; ++i) want[i] = static_cast<char>(want[i] ^ key[(i + offset) % 4]);
      std::string copied(n, '\0');
      // Has to run before apply_mask(), which overwrites `data`, the source of this copy.
      copy_masked(copied.data(), data.data(), n, key, offset);
      EXPECT_EQ(copied, want) << "copied, length " << n << ", offset " << offset;
      apply_mask(data.data(), data.size(), key, offset);
      EXPECT_EQ(data, want) << "length " << n << ", offset " << offset;
    }
  }
}

TEST(WsDecoder, RefusesAnOversizedFrameBeforeItsPayloadArrives) {
  Decoder d(Role::Client, {1024, 1024});
  // The four bytes kept are 0x82, 126, 0x13 and 0x88, and 0x1388 is 5000. An unmasked header ends
  // there, so the decoder knows the length and has seen none of the payload.
  d.feed(bytes({kBin, std::string(5000, 'x'), true, false}).substr(0, 4));
  auto m = d.next();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ErrorKind::FrameTooLarge);
}

TEST(WsUtf8, PiecesCutAnywhereCheckAsAWhole) {
  struct U {
    std::string text;
    bool valid;
  };
  // The pairs sit on the borders of the encoding. F4 8F BF BF is U+10FFFF, the last code point,
  // and F4 90 80 80 the one after; ED 9F BF is U+D7FF and ED A0 80 the first surrogate. E0 80 AF
  // and C1 BF are overlong, and the last text stops inside a sequence.
  const std::vector<U> texts = {
      {"plain ascii text over eight bytes", true}, {"\xc3\xa9t\xc3\xa9", true}, {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},                  {"\xf4\x90\x80\x80", false}, {"\xe0\x80\xaf", false},
      {"\xed\x9f\xbf", true},                      {"\xed\xa0\x80", false},    {"\xc1\xbf", false},
      {"\xf5\x80\x80\x80", false},                 {"\x80", false},            {"abc\xe2\x82", false},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(valid_utf8(t.text), t.valid);
    // Runs from 0 up to and including the size, so an empty piece before and after the text is
    // tried too.
    for (std::size_t cut = 0; cut <= t.text.size(); ++cut) {
      Utf8Check c;
      // A sequence cut between the pieces must not fail in feed(), since the next piece may finish
      // it. So "abc\xe2\x82" is turned down only by complete().
      const bool ok = c.feed(t.text.substr(0, cut)) && c.feed(t.text.substr(cut)) && c.complete();
      EXPECT_EQ(ok, t.valid) << "cut at " << cut;
    }
  }
}

TEST(WsClosePayload, RefusesWhatMayNotBeSent) {
  struct C {
    std::optional<std::uint16_t> code;
    std::string reason;
    std::optional<ErrorKind> error;
  };
  // A control payload holds 125 bytes and the code takes two, so a reason of 123 is the longest
  // that fits. No code is fine only with no reason, because the code comes first in the payload.
  const std::vector<C> cs = {
      {1000, "done", {}},
      {{}, "", {}},
      {{}, "reason without a code", ErrorKind::InvalidCloseCode},
      {1005, "", ErrorKind::InvalidCloseCode},
      {1006, "", ErrorKind::InvalidCloseCode},
      {4000, std::string(123, 'r'), {}},
      {4000, std::string(124, 'r'), ErrorKind::CloseReasonTooLong},
      {4000, "\xff", ErrorKind::InvalidCloseReason},
  };
  for (const auto& c : cs) {
    auto p = close_payload(c.code, c.reason);
    EXPECT_EQ(p ? std::nullopt : std::optional(p.error().kind), c.error) << c.reason;
  }
}


// What a reader makes of a stream, fed `step` bytes at a time: its messages
// (a close with its code) and how it ended.
std::string seen_text(const Message& m) {
  // The code is added after a '#', so a close with the reason "bye" and code 4001 ends in
  // "bye#4001" and differs from one without a code.
  return std::to_string(int(m.kind)) + ":" + m.data + (m.code ? "#" + std::to_string(*m.code) : "");
}
// Keeps only the kind of the error, because pass() reports no more than that and the two lists are
// compared.
std::vector<std::string> read_by_next(Role role, const std::string& wire, std::size_t step, Limits limits) {
  return read_next(role, wire, step, limits, seen_text, [](const Error& e) { return to_string(e.kind); });
}

// The same through pass(): each run read back by a reader of its own, so
// the frames it passes on make the same messages; the control frames as
// they came out, and the failure. `passed` gets the runs' bytes.
std::vector<std::string> read_by_pass(Role role, const std::string& wire, std::size_t step, Limits limits,
                                      std::string& passed, std::uint64_t& counted) {
  Decoder d(role, limits);
  // Has the same role and limits as `d`, because the runs are passed on with the masking they came
  // with.
  Decoder again(role, limits);
  std::vector<std::string> out;
  for (std::size_t at = 0; at < wire.size(); at += step) {
    d.feed(std::string_view(wire).substr(at, step));
    for (;;) {
      Decoder::Run run;
      Message control;
      ErrorKind failure = ErrorKind::Read;
      // Gives one of four results: more bytes needed, a failure, a control frame, or a run of data
      // frames.
      const auto got = d.pass(run, control, failure);
      if (got == Decoder::Passed::More) break;
      if (got == Decoder::Passed::Failed) {
        out.push_back("error: " + to_string(failure));
        return out;
      }
      if (got == Decoder::Passed::Control) {
        // Goes into the same list as the messages from the runs, so a control frame handed out too
        // early or too late shows as a wrong order.
        out.push_back(seen_text(control));
        continue;
      }
      EXPECT_FALSE(run.bytes.empty());
      passed += run.bytes;
      // `passed` and `counted` are added to, not set, so the caller has to start them empty and at
      // zero.
      counted += run.messages;
      again.feed(run.bytes);
      // A run may hold several messages or only a fragment. `again` lives across runs and so joins
      // a message whose fragments came in different ones.
      for (;;) {
        auto m = again.next();
        EXPECT_TRUE(m) << "a run that does not read back: " << to_string(m.error());
        if (!m || !*m) break;
        out.push_back(seen_text(**m));
      }
    }
  }
  return out;
}

// Frames passed on whole make, read again, what the decoding reader makes
// of the same bytes, wherever the reads cut them: the same messages, the
// control frames at the same places, the same failure; what is passed on
// is the data frames as they came, in order, and the count is the data
// messages among them.
TEST(WsDecoderPass, PassesWhatTheReaderTakesAndFailsAsItFails) {
  // Has no expected result: read_by_next() supplies it from the same bytes.
  struct Stream {
    const char* name;
    std::vector<F> frames;
    Limits limits = {};
  };
  std::vector<Stream> streams;
  for (const auto& c : cases()) streams.push_back({c.name, c.frames, c.limits});
  const std::vector<Stream> more = {
      {"several messages at once", {{kText, "one"}, {kBin, std::string(300, 'b')}, {kBin, std::string(70'000, 'c')}}},
      {"a message, then reserved bits", {{kBin, "a"}, {kText, "x", true, true, 4}}},
      {"a message, then a masking of the other role", {{kBin, "a"}, {kBin, "b"}}},
      {"a message, then a frame over the limit", {{kBin, "a"}, {kBin, std::string(1001, 'b')}}, {1000, 4000}},
      {"a message over the limit after a fragment passed",
       {{kBin, std::string(600, 'q'), false}, {kCont, std::string(600, 'q')}},
       {1000, 1000}},
      {"a message at the limit in fragments", {{kBin, std::string(500, 'q'), false}, {kCont, std::string(500, 'q')}},
       {1000, 1000}},
      {"a ping between messages", {{kText, "a"}, {kPing, "p"}, {kText, "b"}}},
      {"UTF-8 valid only once joined, with a ping between",
       {{kText, "\xf0\x9f", false}, {kPing, ""}, {kCont, "\x98", false}, {kCont, "\x80!"}}},
      {"an empty fragment ends a text message", {{kText, "\xc3", false}, {kCont, "\xa9", false}, {kCont, ""}}},
      {"a close after a fragment", {{kText, "half", false}, {kClose, close_body(1000)}}},
  };
  streams.insert(streams.end(), more.begin(), more.end());
  for (Role role : {Role::Server, Role::Client}) {
    for (const auto& st : streams) {
      SCOPED_TRACE(std::string(st.name) + (role == Role::Server ? ", server" : ", client"));
      auto wire = stream_of(st.frames, role == Role::Server);
      // Found by its name, so this text and the entry above have to change together; otherwise
      // both frames would be masked alike and the case would test nothing of the sort.
      if (std::string_view(st.name) == "a message, then a masking of the other role") {
        // The second frame masked the other way from the first.
        wire = stream_of({st.frames[0]}, role == Role::Server) + stream_of({st.frames[1]}, role != Role::Server);
      }
      std::string data_frames;  // the data frames as they came
      // Walks the headers without the decoder, so the check does not rest on the code under test.
      // It has no bounds checks and needs `wire` to be made of whole frames.
      for (std::size_t at = 0; at < wire.size();) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(wire.data() + at);
        const std::size_t len7 = p[1] & 0x7F;
        std::uint64_t len = len7;
        std::size_t head = 2;
        // A length of 300 comes as 0x01, 0x2C, which is 256 + 44. The header is then 4 bytes, or 8
        // with the key, so a masked frame covers 308 bytes.
        if (len7 == 126) len = (std::uint64_t{p[2]} << 8) | p[3], head = 4;
        if (len7 == 127) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
          head = 10;
        }
        if (p[1] & 0x80) head += 4;
        const std::size_t n = head + static_cast<std::size_t>(len);
        // Bit 0x08 marks the control opcodes. Frames after a failure are collected as well, which
        // does no harm as only a prefix is compared.
        if (!(p[0] & 0x08)) data_frames += wire.substr(at, n);
        at += n;
      }
      const auto want = read_by_next(role, wire, wire.size(), st.limits);
      for (const std::size_t step : {wire.size(), std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE("reads of " + std::to_string(step));
        std::string passed;
        std::uint64_t counted = 0;
        EXPECT_EQ(read_by_pass(role, wire, step, st.limits, passed, counted), want);
        // A failure ends the passing early, so what was passed must be the beginning of the data
        // frames, byte for byte, and not all of them.
        EXPECT_EQ(data_frames.substr(0, passed.size()), passed);
        // Counted from the expected list by the kind in front. The colon belongs to the prefix, so
        // that one kind's number cannot match the start of a longer one.
        std::uint64_t messages = 0;
        for (const auto& w : want)
          if (w.starts_with(std::to_string(int(MessageKind::Text)) + ":") ||
              w.starts_with(std::to_string(int(MessageKind::Binary)) + ":"))
            ++messages;
        EXPECT_EQ(counted, messages);
      }
    }
  }
}

}  // namespace
}  // namespace net::ws
