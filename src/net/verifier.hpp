#pragma once
// Server verification for every TLS connection of the client: a pinned host
// is accepted by the SHA-256 of its key alone; any other host by a WebPKI
// path to the system roots (plus extra roots), then to the scoped roots whose
// rules match it. Also the TLS client configuration built around it.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/config.hpp"
#include "net/errors.hpp"

namespace net {

// An X.509 store that frees itself.
struct X509StoreFree {
  void operator()(X509_STORE* s) const noexcept { X509_STORE_free(s); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// Adds DER certificates to a store; "extra root refused: ..." on the first
// one that cannot be added.
std::expected<void, std::string> add_roots(X509_STORE* store, const std::vector<Der>& roots);

// The TLS server name as the verifier and the pin table see it: a DNS name
// in ASCII lower case, an IP address (brackets allowed) in its standard text.
std::string server_host_text(std::string_view host);

class VellumVerifier {
 public:
  // `roots`: the public roots plus the extra ones. Fails with
  // "certificate verifier: ..." (an empty store among others) or
  // "extra root refused: ...".
  static std::expected<std::shared_ptr<const VellumVerifier>, std::string> create(
      X509StorePtr roots, const std::vector<ScopedRoots>& scoped, std::optional<PinTable> pins);

  // The certificate decision for `host` (see server_host_text): none when
  // accepted, else the refusal.
  std::optional<TlsError> check_certificate(std::string_view host, X509* leaf, STACK_OF(X509) * intermediates) const;

  const std::optional<PinTable>& pins() const noexcept { return pins_; }

 private:
  struct Scoped {
    std::vector<HostRule> rules;
    X509StorePtr roots;
  };
  VellumVerifier() = default;
  friend std::string debug_text(const VellumVerifier& v);

  X509StorePtr webpki_;
  std::vector<Scoped> scoped_;
  std::optional<PinTable> pins_;
};

std::string debug_text(const VellumVerifier& v);

// The TLS client configuration: TLS 1.2 and 1.3, ALPN "http/1.1", the
// verifier installed for every connection. Share it by shared_ptr; streams
// made from its context must not outlive it.
class TlsConfig {
 public:
  TlsConfig(boost::asio::ssl::context ctx, std::shared_ptr<const VellumVerifier> verifier)
      : ctx_(std::move(ctx)), verifier_(std::move(verifier)) {}

  boost::asio::ssl::context& context() noexcept { return ctx_; }
  SSL_CTX* native_handle() noexcept { return ctx_.native_handle(); }
  const VellumVerifier& verifier() const noexcept { return *verifier_; }

  // Readies one client connection for `host` (a name or an IP literal): the
  // server name it sends (none for an IP address) and the host the verifier
  // checks. Call before the handshake.
  std::expected<void, NetError> prepare(SSL* ssl, std::string_view host) const;

  // The failure of a handshake on a prepared connection, with the verifier's
  // refusal inside when there was one.
  static Failure handshake_failure(SSL* ssl, const error_code& ec);

 private:
  boost::asio::ssl::context ctx_;
  std::shared_ptr<const VellumVerifier> verifier_;
};

namespace client {

// Builds the TLS configuration from the system roots, `extra_roots`,
// `scoped_roots` and `pins`. Failures are NetError::Config.
std::expected<std::shared_ptr<TlsConfig>, NetError> tls_client_config(const NetConfig& config);

// Makes OpenSSL's default provider the process-wide one (one loaded earlier
// stays); gives its name, or NetError::TlsProvider when the provider in use is
// another one or none.
std::expected<std::string, NetError> install_tls_provider();

// Prepares the stream's connection for `host` and runs the client handshake.
boost::asio::awaitable<std::expected<void, NetError>> tls_handshake(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream, const TlsConfig& tls, std::string host);

}  // namespace client

}  // namespace net
