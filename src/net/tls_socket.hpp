#pragma once
// TLS straight over the connection's socket. OpenSSL reads and writes the
// descriptor itself through a small BIO of ours (recv and send, no SIGPIPE),
// so a byte crosses no buffer between the kernel and OpenSSL's record: a
// stream over memory BIOs copies every byte twice more on each side. The
// socket is non-blocking; a step OpenSSL cannot finish waits for the socket
// on the reactor and is tried again. The context (and so the verifier) and
// the per-connection setup are the same as for any other stream of ours.
//
// The stream offers what the HTTP code needs of a TLS stream: the client
// handshake, reads, writes and the closing shutdown, each with the error
// codes a memory-BIO stream gives (a close without a close notification is
// ssl::error::stream_truncated, a close notification asio::error::eof).
// Operations run on the socket's executor, one read and one write at most at
// a time, never from two threads at once.
#include "net/deadline_stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/error.hpp>

#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>

namespace net::client::detail {

class TlsSocket {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = DeadlineStream;
  using error_code = boost::system::error_code;

  // Throws std::bad_alloc when OpenSSL cannot make the connection's state.
  TlsSocket(DeadlineStream next, boost::asio::ssl::context& ctx);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  SSL* native_handle() noexcept { return ssl_; }
  DeadlineStream& next_layer() noexcept { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }
  // Bytes OpenSSL has read from the socket and not handed out yet.
  bool has_pending() const noexcept { return SSL_has_pending(ssl_) == 1; }

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    if (type == boost::asio::ssl::stream_base::client)
      SSL_set_connect_state(ssl_);
    else
      SSL_set_accept_state(ssl_);
    return start<void(error_code)>(Op<Handshake>{*this, {}}, token);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return start<void(error_code, std::size_t)>(Op<Read>{*this, {first_of<boost::asio::mutable_buffer>(buffers)}},
                                                 token);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return start<void(error_code, std::size_t)>(Op<Write>{*this, {gathered(buffers)}}, token);
  }

  // Sends our close notification and waits for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start<void(error_code)>(Op<Shutdown>{*this, {}}, token);
  }

 private:
  enum class Want { nothing, read, write };

  // What the last step of ours on the socket reported, for the error code.
  struct Io {
    int fd = -1;
    int error = 0;  // errno of the last failed recv or send
    bool eof = false;
    // The last recv emptied the socket: the next read waits for readiness
    // first instead of trying a recv that would only say EAGAIN.
    bool drained = false;
  };

  // Runs one OpenSSL call and reads its outcome: done (ec set on failure),
  // or the readiness it waits for.
  template <class Call>
  Want step(Call call, error_code& ec) {
    if (!next_.socket().is_open() || next_.past_deadline()) {
      ec = next_.expired() ? error_code(boost::beast::error::timeout) : error_code(boost::asio::error::bad_descriptor);
      return Want::nothing;
    }
    io_.fd = next_.socket().native_handle();
    io_.error = 0;
    ERR_clear_error();
    const int r = call();
    if (r == 1) return Want::nothing;
    return outcome(SSL_get_error(ssl_, r), ec);
  }
  Want outcome(int ssl_error, error_code& ec);

  struct Handshake {
    int operator()(SSL* s, std::size_t&) const { return SSL_do_handshake(s); }
  };
  // As many records as the buffer takes of those already read.
  struct Read {
    boost::asio::mutable_buffer b;
    int operator()(SSL* s, std::size_t& n) const;
  };
  // As many records as the socket takes now.
  struct Write {
    boost::asio::const_buffer b;
    int operator()(SSL* s, std::size_t& n) const;
  };
  struct Shutdown {
    mutable bool sent = false;  // our close notification is out
    int operator()(SSL* s, std::size_t&) const;
  };

  // One operation, tried at once and again whenever the socket is ready. A
  // result had without a wait is posted, never handed over from within the
  // call that started the operation.
  template <class Call>
  struct Op {
    TlsSocket& s;
    Call call;
    std::size_t n = 0;
    error_code result{};
    bool waited = false;
    bool done = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (done) return finish(self);
      if (ec) {
        result = ec;
        return finish(self);
      }
      const Want w = s.step([this] { return call(s.ssl_, n); }, result);
      if (w == Want::nothing) {
        if (waited) return finish(self);
        done = true;
        return boost::asio::post(std::move(self));
      }
      waited = true;
      if (w == Want::read) s.io_.drained = false;
      s.next_.async_wait(w == Want::read ? boost::asio::socket_base::wait_read : boost::asio::socket_base::wait_write,
                         std::move(self));
    }

    template <class Self>
    void finish(Self& self) {
      if constexpr (std::is_same_v<Call, Write>) s.wipe_gathered(call.b);
      if constexpr (std::is_same_v<Call, Read> || std::is_same_v<Call, Write>) {
        self.complete(result, result ? 0 : n);
      } else {
        self.complete(result);
      }
    }
  };

  template <class Signature, class Impl, class Token>
  auto start(Impl impl, Token& token) {
    return boost::asio::async_compose<Token, Signature>(std::move(impl), token, next_.socket());
  }

  template <class Buffer, class Buffers>
  static Buffer first_of(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size()) return b;
    }
    return Buffer();
  }

  // The largest plaintext of one record.
  static constexpr std::size_t kGather = 16 * 1024;

  // What one write sends: the first piece alone when it is large or the only
  // one, else the pieces copied together up to a record's worth. An HTTP head
  // comes as a piece per field; one record and one send each would cost both
  // sides a system call and a record per piece.
  template <class Buffers>
  boost::asio::const_buffer gathered(const Buffers& buffers) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
    if (it == end) return {};
    const boost::asio::const_buffer first(*it);
    if (first.size() >= kGather) return first;
    auto next = std::next(it);
    while (next != end && boost::asio::const_buffer(*next).size() == 0) ++next;
    if (next == end) return first;
    if (!gather_) gather_ = std::make_unique<unsigned char[]>(kGather);
    const std::size_t n = boost::asio::buffer_copy(boost::asio::buffer(gather_.get(), kGather), buffers);
    return {gather_.get(), n};
  }
  // The copy may hold a bearer token: cleared once the write is done.
  void wipe_gathered(boost::asio::const_buffer b) noexcept;

  static BIO_METHOD* bio_method();
  static int bio_read(BIO* b, char* out, int len);
  static int bio_write(BIO* b, const char* in, int len);
  static long bio_ctrl(BIO* b, int cmd, long num, void* ptr);

  DeadlineStream next_;
  SSL* ssl_ = nullptr;
  Io io_;
  std::unique_ptr<unsigned char[]> gather_;
};

}  // namespace net::client::detail
