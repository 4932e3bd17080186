// The TLS stream over the socket against Asio's own TLS stream as the peer:
// bytes through in order across many records both ways, the ends of a
// stream as a memory-BIO stream reports them, the closing handshake, and
// the deadline.
#include "net/tls_socket.hpp"

#include "net/test_peers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace net::client::detail::brindle_case_net_tls_socket_test {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Bytes that differ from one position to the next, so a lost, doubled or
// reordered piece shows.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

// The peer's side: reads until the stream ends (our close notification or an
// error), keeping every byte.
void read_to_end(ssl::stream<tcp::socket>& p, std::string& received, error_code& ec) {
  char buf[7000];
  for (;;) {
    const auto n = p.read_some(asio::buffer(buf), ec);
    received.append(buf, n);
    if (ec) break;
  }
}

struct Fixture {
  Fixture()
      : dir(net::testing::temp_dir("tls-socket")),
        cert(net::testing::make_cert(dir, "peer.test")),
        server_ctx(ssl::context::tls_server),
        client_ctx(ssl::context::tls_client) {
    server_ctx.use_certificate_chain_file(cert.cert.string());
    server_ctx.use_private_key_file(cert.key.string(), ssl::context::pem);
    client_ctx.set_verify_mode(ssl::verify_none);  // trust is the verifier's, tested apart
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  // Runs `ours` on a TlsSocket connected to a peer that runs `peer` on its
  // own thread with a blocking Asio TLS stream, both after the handshake.
  // Gives what `ours` returned.
  template <class R>
  R run(std::function<asio::awaitable<R>(TlsSocket&)> ours,
        std::function<void(ssl::stream<tcp::socket>&)> peer) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    std::thread peer_thread([&] {
      asio::io_context pio;
      tcp::socket s(pio);
      acceptor.accept(s);
      ssl::stream<tcp::socket> stream(std::move(s), server_ctx);
      error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) peer(stream);
    });
    std::optional<R> out;
    auto task = [&]() -> asio::awaitable<void> {
      tcp::socket sock(io);
      co_await sock.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      TlsSocket tls(DeadlineStream(std::move(sock)), client_ctx);
      error_code ec;
      co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      EXPECT_FALSE(ec) << ec.message();
      out.emplace(co_await ours(tls));
    };
    asio::co_spawn(io, task(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
    peer_thread.join();
    return std::move(*out);
  }

  std::filesystem::path dir;
  net::testing::Cert cert;
  ssl::context server_ctx, client_ctx;
};

struct ReadOutcome {
  std::string bytes;
  error_code end;  // what the read after the last byte gave
};

// Reads everything up to the end of the stream, in reads of `piece` bytes.
asio::awaitable<ReadOutcome> read_all(TlsSocket& s, std::size_t piece) {
  ReadOutcome out;
  std::string buf(piece, '\0');
  for (;;) {
    error_code ec;
    const auto n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    out.bytes.append(buf.data(), n);
    if (ec) {
      out.end = ec;
      co_return out;
    }
  }
}

TEST(TlsSocket, ReadsAStreamToItsEndAsAMemoryBioStreamReportsIt) {
  struct Case {
    const char* name;
    std::size_t bytes;
    std::size_t piece;      // our read size
    std::size_t peer_write;  // the peer's write size
    bool close_notify;
    error_code end;
  };
  const Case cases[] = {
      {"one byte, closed with a notification", 1, 64 * 1024, 1, true, asio::error::eof},
      {"4 MiB in 64 KiB reads", 4 << 20, 64 * 1024, 1 << 20, true, asio::error::eof},
      {"4 MiB in reads smaller than a record", 4 << 20, 1000, 300'000, true, asio::error::eof},
      {"many small records in one large read", 200'000, 1 << 20, 100, true, asio::error::eof},
      {"the TCP connection dropped without a notification", 100'000, 16 * 1024, 100'000, false,
       ssl::error::stream_truncated},
      {"nothing at all, then a notification", 0, 4096, 1, true, asio::error::eof},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sent = pattern(c.bytes);
    auto got = f.run<ReadOutcome>([&](TlsSocket& s) { return read_all(s, c.piece); },
                                  [&](ssl::stream<tcp::socket>& p) {
                                    for (std::size_t at = 0; at < sent.size(); at += c.peer_write)
                                      asio::write(p, asio::buffer(sent.data() + at, std::min(c.peer_write, sent.size() - at)));
                                    error_code ec;
                                    if (c.close_notify) p.shutdown(ec);
                                    p.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
                                    p.lowest_layer().close(ec);
                                  });
    EXPECT_EQ(got.bytes.size(), sent.size());
    EXPECT_TRUE(got.bytes == sent);
    EXPECT_EQ(got.end, c.end) << got.end.message();
  }
}

// The socket's buffer fills long before 16 MiB are out: the writes wait for
// the peer, which reads slowly at first, and every byte still arrives once.
TEST(TlsSocket, WritesMoreThanTheSocketTakesInOrder) {
  Fixture f;
  const std::string sent = pattern(16 << 20);
  std::string received;
  auto wrote = f.run<error_code>(
      [&](TlsSocket& s) -> asio::awaitable<error_code> {
        error_code ec;
        co_await asio::async_write(s, asio::buffer(sent), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
        co_await s.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
      },
      [&](ssl::stream<tcp::socket>& p) {
        std::this_thread::sleep_for(100ms);
        error_code ec;
        read_to_end(p, received, ec);
        // Our close notification ended the reads; the peer answers it.
        EXPECT_EQ(ec, asio::error::eof) << ec.message();
        p.shutdown(ec);
      });
  EXPECT_FALSE(wrote) << wrote.message();
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

// A write of many pieces, as an HTTP head is written: the small pieces go
// together in one record, the large ones as they are, every byte in order.
TEST(TlsSocket, GathersSmallPiecesIntoOneRecord) {
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
    std::size_t most_records;
  };
  const std::vector<std::size_t> head(40, 23);
  std::vector<std::size_t> mixed = head;
  mixed.push_back(100'000);
  mixed.insert(mixed.end(), {7, 0, 9, 11});
  const Case cases[] = {
      {"a head of 40 fields", head, 1},
      {"a head, a large body and a few small pieces", mixed, 1 + 100'000 / 16'384 + 2},
      {"one small piece", {5}, 1},
      {"small pieces past a record's size", std::vector<std::size_t>(3'000, 10), 2},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t total = 0;
    for (auto n : c.pieces) total += n;
    const std::string sent = pattern(total);
    std::vector<asio::const_buffer> seq;
    for (std::size_t at = 0, i = 0; i < c.pieces.size(); at += c.pieces[i++])
      seq.emplace_back(sent.data() + at, c.pieces[i]);
    std::string received;
    int records = 0;
    auto wrote = f.run<error_code>(
        [&](TlsSocket& s) -> asio::awaitable<error_code> {
          // Written as the HTTP serializer writes: the whole rest each time.
          error_code ec;
          boost::beast::buffers_suffix<std::vector<asio::const_buffer>> rest(seq);
          while (boost::beast::buffer_bytes(rest) > 0) {
            const auto n = co_await s.async_write_some(rest, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return ec;
            rest.consume(n);
          }
          co_await s.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
          co_return ec;
        },
        [&](ssl::stream<tcp::socket>& p) {
          // Every record of data the peer reads from here on (TLS 1.3 tells
          // a record's real type apart from its header's).
          SSL_set_msg_callback_arg(p.native_handle(), &records);
          SSL_set_msg_callback(p.native_handle(), [](int write_p, int, int type, const void* buf, size_t len, SSL*,
                                                     void* arg) {
            if (!write_p && type == SSL3_RT_INNER_CONTENT_TYPE && len > 0 &&
                static_cast<const unsigned char*>(buf)[0] == SSL3_RT_APPLICATION_DATA)
              ++*static_cast<int*>(arg);
          });
          error_code ec;
          read_to_end(p, received, ec);
          p.shutdown(ec);
        });
    EXPECT_FALSE(wrote) << wrote.message();
    EXPECT_TRUE(received == sent);
    EXPECT_LE(records, static_cast<int>(c.most_records));
    EXPECT_GE(records, 1);
  }
}

// Requests and answers in turn on one connection, as a pooled connection
// carries them: each read waits for the answer the write before asked for.
TEST(TlsSocket, CarriesRequestsAndAnswersInTurn) {
  Fixture f;
  auto answers = f.run<std::string>(
      [&](TlsSocket& s) -> asio::awaitable<std::string> {
        std::string all;
        for (int i = 0; i < 50; ++i) {
          const std::string ask = "ask " + std::to_string(i) + "\n";
          co_await asio::async_write(s, asio::buffer(ask), asio::use_awaitable);
          char buf[64];
          const auto n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
          all.append(buf, n);
        }
        error_code ec;
        co_await s.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
        EXPECT_FALSE(ec) << ec.message();
        co_return all;
      },
      [&](ssl::stream<tcp::socket>& p) {
        std::string pending;
        char buf[256];
        error_code ec;
        for (;;) {
          const auto n = p.read_some(asio::buffer(buf), ec);
          if (ec) break;
          pending.append(buf, n);
          for (auto at = pending.find('\n'); at != std::string::npos; at = pending.find('\n')) {
            const std::string line = pending.substr(0, at);
            pending.erase(0, at + 1);
            asio::write(p, asio::buffer("got " + line.substr(4) + ";"));
          }
        }
        p.shutdown(ec);
      });
  std::string want;
  for (int i = 0; i < 50; ++i) want += "got " + std::to_string(i) + ";";
  EXPECT_EQ(answers, want);
}

// A silent peer: the read ends at the stream's deadline, as a timeout, and
// the socket is closed.
TEST(TlsSocket, AReadEndsAtTheDeadline) {
  Fixture f;
  std::promise<void> done;
  auto ended = f.run<error_code>(
      [&](TlsSocket& s) -> asio::awaitable<error_code> {
        s.next_layer().expires_after(100ms);
        char buf[16];
        error_code ec;
        co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        EXPECT_FALSE(s.next_layer().socket().is_open());
        // A read after it fails at once, without touching a descriptor
        // number the closed socket no longer owns.
        error_code again;
        co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, again));
        EXPECT_EQ(again, boost::beast::error::timeout);
        done.set_value();
        co_return ec;
      },
      [&](ssl::stream<tcp::socket>&) { done.get_future().wait(); });
  EXPECT_EQ(ended, boost::beast::error::timeout) << ended.message();
}

}  // namespace
}  // namespace net::client::detail
