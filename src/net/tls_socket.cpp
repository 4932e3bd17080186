#include "net/tls_socket.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>

#include <sys/socket.h>

#include <cerrno>
#include <new>

namespace net::client::detail {

namespace {

// OpenSSL reads this much from the socket at once when it can: several
// records per recv on a bulk download instead of one.
constexpr std::size_t kReadAhead = 4 * (SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD + SSL3_RT_HEADER_LENGTH);

}  // namespace

TlsSocket::TlsSocket(DeadlineStream next, boost::asio::ssl::context& ctx) : next_(std::move(next)) {
  ssl_ = SSL_new(ctx.native_handle());
  if (!ssl_) throw std::bad_alloc();
  BIO* bio = BIO_new(bio_method());
  if (!bio) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, &io_);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  // A write returns once a record is out, and may be retried with the same
  // bytes at another address (a composed write moves along its buffers).
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, kReadAhead);
  error_code ignored;  // a socket that refuses fails its first operation
  next_.socket().non_blocking(true, ignored);
}

TlsSocket::~TlsSocket() {
  SSL_free(ssl_);
  if (gather_) OPENSSL_cleanse(gather_.get(), kGather);
}

void TlsSocket::wipe_gathered(boost::asio::const_buffer b) noexcept {
  if (gather_ && b.data() == gather_.get()) OPENSSL_cleanse(gather_.get(), b.size());
}

TlsSocket::Want TlsSocket::outcome(int ssl_error, error_code& ec) {
  switch (ssl_error) {
    case SSL_ERROR_WANT_READ: return Want::read;
    case SSL_ERROR_WANT_WRITE: return Want::write;
    case SSL_ERROR_ZERO_RETURN: ec = boost::asio::error::eof; return Want::nothing;
    case SSL_ERROR_SYSCALL: {
      if (const auto e = ERR_get_error())
        ec = error_code(static_cast<int>(e), boost::asio::error::get_ssl_category());
      else if (io_.error)
        ec = error_code(io_.error, boost::asio::error::get_system_category());
      else
        ec = boost::asio::ssl::error::stream_truncated;
      return Want::nothing;
    }
    case SSL_ERROR_SSL: {
      const auto e = ERR_get_error();
      if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        ec = boost::asio::ssl::error::stream_truncated;
      else
        ec = error_code(static_cast<int>(e), boost::asio::error::get_ssl_category());
      return Want::nothing;
    }
    default: ec = boost::asio::ssl::error::unexpected_result; return Want::nothing;
  }
}

int TlsSocket::Read::operator()(SSL* s, std::size_t& n) const {
  n = 0;
  auto* at = static_cast<unsigned char*>(b.data());
  const std::size_t size = b.size();
  if (size == 0) return 1;
  std::size_t got = 0;
  const int r = SSL_read_ex(s, at, size, &got);
  if (r != 1) return r;
  n = got;
  // Records read ahead with this one are handed out in the same call; a
  // record not whole yet, or anything else, is left for the next read.
  while (n < size && SSL_has_pending(s) == 1) {
    if (SSL_read_ex(s, at + n, size - n, &got) != 1) {
      ERR_clear_error();
      break;
    }
    n += got;
  }
  return 1;
}

int TlsSocket::Write::operator()(SSL* s, std::size_t& n) const {
  n = 0;
  const auto* at = static_cast<const unsigned char*>(b.data());
  const std::size_t size = b.size();
  while (n < size) {
    std::size_t put = 0;
    const int r = SSL_write_ex(s, at + n, size - n, &put);
    if (r != 1) {
      if (n == 0) return r;
      // What went out is reported; a record the socket took in part is
      // finished by the next write, which starts with the same bytes.
      ERR_clear_error();
      break;
    }
    n += put;
  }
  return 1;
}

int TlsSocket::Shutdown::operator()(SSL* s, std::size_t&) const {
  if (!sent) {
    const int r = SSL_shutdown(s);
    if (r < 0) return r;  // tried again once the socket is ready, or failed
    sent = true;
    if (r == 1) return 1;
  }
  // The peer's close notification; what it still sends before it is dropped.
  char scratch[4096];
  for (;;) {
    std::size_t got = 0;
    const int r = SSL_read_ex(s, scratch, sizeof scratch, &got);
    if (r != 1) return (SSL_get_shutdown(s) & SSL_RECEIVED_SHUTDOWN) != 0 ? 1 : r;
  }
}

BIO_METHOD* TlsSocket::bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brindle socket");
    if (!m) return m;
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_ctrl(m, bio_ctrl);
    return m;
  }();
  return method;
}

int TlsSocket::bio_read(BIO* b, char* out, int len) {
  auto* io = static_cast<Io*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (io->drained) {
    BIO_set_retry_read(b);
    return -1;
  }
  const auto n = ::recv(io->fd, out, static_cast<std::size_t>(len), 0);
  if (n > 0) {
    io->drained = n < len;
    return static_cast<int>(n);
  }
  if (n == 0) {
    io->eof = true;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    io->drained = errno != EINTR;
    BIO_set_retry_read(b);
  } else {
    io->error = errno;
  }
  return -1;
}

int TlsSocket::bio_write(BIO* b, const char* in, int len) {
  auto* io = static_cast<Io*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  // MSG_NOSIGNAL: a peer gone is an error code, not a signal to the process.
  const auto n = ::send(io->fd, in, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_write(b);
  } else {
    io->error = errno;
  }
  return -1;
}

long TlsSocket::bio_ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return static_cast<Io*>(BIO_get_data(b))->eof ? 1 : 0;
    default: return 0;
  }
}

}  // namespace net::client::detail
