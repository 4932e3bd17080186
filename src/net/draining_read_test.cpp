// The read that skips the recv an emptied socket would only answer EAGAIN
// to: bytes that arrive after a short read still wake the next read, in
// every timing the peer can give; the end of the stream (also when it comes
// with the last bytes) and a cancel end it as they end a plain read.
#include "net/draining_read.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace net::io::brindle_case_net_draining_read_test {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Pair {
  explicit Pair(bool drain = true) {
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    peer.set_option(tcp::no_delay(true));
    if (drain) enable_drain(ours);
  }
  asio::io_context io;
  tcp::socket ours{io}, peer{io};
};

// Reads until `want` bytes are in or the stream ends; each read asks for
// `room` bytes, so most reads come back short and leave the socket marked empty.
std::string read_until(Pair& p, std::size_t want, std::size_t room, error_code& end) {
  std::string got;
  std::vector<char> buf(room);
  bool reading = false;
  std::function<void()> next = [&] {
    reading = true;
    async_read_some_draining(p.ours, asio::buffer(buf), [&](error_code ec, std::size_t n) {
      reading = false;
      got.append(buf.data(), n);
      if (ec) {
        end = ec;
        return;
      }
      if (got.size() < want) next();
    });
  };
  next();
  p.io.run();
  p.io.restart();
  EXPECT_FALSE(reading);
  return got;
}

TEST(DrainingRead, BytesAfterAShortReadStillWakeTheNextRead) {
  struct Case {
    const char* name;
    std::vector<std::size_t> bursts;  // the peer's writes, a pause before each
    std::chrono::milliseconds pause;
    std::size_t room;
  };
  const Case cases[] = {
      {"bursts smaller than the room, apart", {10, 200, 1, 5000}, 20ms, 65536},
      {"bursts with no pause", {3000, 3000, 3000, 3000, 3000}, 0ms, 65536},
      {"a burst larger than the room", {300'000}, 0ms, 4096},
      {"bursts the size of the room exactly", {4096, 4096, 4096}, 10ms, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::string sent;
    for (std::size_t i = 0; i < c.bursts.size(); ++i) sent += std::string(c.bursts[i], static_cast<char>('a' + i));
    std::thread writer([&] {
      std::size_t at = 0;
      for (const auto n : c.bursts) {
        std::this_thread::sleep_for(c.pause);
        asio::write(p.peer, asio::buffer(sent.data() + at, n));
        at += n;
      }
    });
    error_code end;
    const auto got = read_until(p, sent.size(), c.room, end);
    writer.join();
    EXPECT_FALSE(end) << end.message();
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
  }
}

TEST(DrainingRead, EndsAtTheEndOfTheStream) {
  Pair p;
  asio::write(p.peer, asio::buffer(std::string("last words")));
  p.peer.shutdown(tcp::socket::shutdown_send);
  error_code end;
  const auto got = read_until(p, 1'000, 65536, end);
  EXPECT_EQ(got, "last words");
  EXPECT_EQ(end, asio::error::eof);
}

// The read waits on the empty socket; the last bytes and the end of the
// stream then wake it together, and its one recv takes both. No readiness
// comes after that, so the next read must try at once to see the end.
TEST(DrainingRead, TheEndThatCameWithTheLastBytesEndsTheNextRead) {
  for (const bool drain : {true, false}) {
    SCOPED_TRACE(drain ? "draining" : "as Asio's own");
    Pair p(drain);
    std::string got;
    std::optional<error_code> end;
    char buf[4096];
    std::function<void()> next = [&] {
      async_read_some_draining(p.ours, asio::buffer(buf), [&](error_code ec, std::size_t n) {
        got.append(buf, n);
        if (ec) {
          end = ec;
          return;
        }
        next();
      });
    };
    next();  // finds nothing and waits: the run below has not begun
    asio::write(p.peer, asio::buffer(std::string("last words")));
    p.peer.shutdown(tcp::socket::shutdown_send);
    p.io.run_for(5s);
    EXPECT_EQ(got, "last words");
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, asio::error::eof);
  }
}

// The last bytes and the end of the stream arrive while no read is out; the
// reactor sees their readiness before the read begins, so no edge is left
// to come. The read's one recv takes both, and the next read must still see
// the end. (Also when bytes the reactor saw came earlier, and with a reset
// instead of an end.)
TEST(DrainingRead, AnEndTheReactorSawBeforeTheReadStillEndsIt) {
  struct Case {
    const char* name;
    bool earlier_bytes;  // a short read before, so the socket is marked empty
    bool reset;          // the peer resets instead of ending
  };
  const Case cases[] = {
      {"end with the last bytes", false, false},
      {"after a short read", true, false},
      {"a reset after the last bytes", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    error_code end;
    if (c.earlier_bytes) {
      asio::write(p.peer, asio::buffer(std::string("first")));
      EXPECT_EQ(read_until(p, 5, 65536, end), "first");
    }
    asio::write(p.peer, asio::buffer(std::string("last words")));
    if (c.reset) {
      p.peer.set_option(asio::socket_base::linger(true, 0));
      p.peer.close();
    } else {
      p.peer.shutdown(tcp::socket::shutdown_send);
    }
    // The reactor waits with nothing to read for, and so takes the socket's
    // readiness now.
    asio::steady_timer t(p.io, 50ms);
    t.async_wait([](error_code) {});
    p.io.run();
    p.io.restart();
    std::string got;
    std::optional<error_code> last;
    char buf[4096];
    std::function<void()> next = [&] {
      async_read_some_draining(p.ours, asio::buffer(buf), [&](error_code ec, std::size_t n) {
        got.append(buf, n);
        if (ec) {
          last = ec;
          return;
        }
        next();
      });
    };
    next();
    p.io.run_for(5s);
    ASSERT_TRUE(last) << "the read still waits";
    if (c.reset) {
      EXPECT_TRUE(*last == asio::error::connection_reset || *last == asio::error::eof) << last->message();
    } else {
      EXPECT_EQ(got, "last words");
      EXPECT_EQ(*last, asio::error::eof);
    }
  }
}

TEST(DrainingRead, ACancelEndsAWaitingRead) {
  Pair p;
  // A short read first, so the read that is cancelled waits on the reactor.
  asio::write(p.peer, asio::buffer(std::string("x")));
  error_code end;
  (void)read_until(p, 1, 65536, end);
  asio::cancellation_signal cancel;
  std::optional<error_code> got;
  char buf[64];
  async_read_some_draining(p.ours, asio::buffer(buf),
                           asio::bind_cancellation_slot(cancel.slot(), [&](error_code ec, std::size_t) { got = ec; }));
  asio::steady_timer t(p.io, 20ms);
  t.async_wait([&](error_code) { cancel.emit(asio::cancellation_type::terminal); });
  p.io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, asio::error::operation_aborted);
}

TEST(DrainingRead, AClosedSocketFailsAtOnce) {
  Pair p;
  p.ours.close();
  std::optional<error_code> got;
  char buf[8];
  async_read_some_draining(p.ours, asio::buffer(buf), [&](error_code ec, std::size_t) { got = ec; });
  EXPECT_FALSE(got);  // never from within the call
  p.io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, asio::error::bad_descriptor);
}

}  // namespace
}  // namespace net::io
