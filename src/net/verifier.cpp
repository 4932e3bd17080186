/*
 * Decides whether a server's certificate is accepted, in place of OpenSSL's own chain check, and
 * builds the client TLS context that relies on that decision. Before a handshake, prepare attaches
 * a Connection record to the SSL object; during it, verify_callback finds the record, asks the
 * verifier and leaves any refusal there; after a failure, handshake_failure reads it back. A host
 * with a stored pin is judged by the pin alone, any other by the general roots and then by the
 * scoped roots whose rules match it.
 */
#include "net/verifier.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

#include <fmt/format.h>

namespace net {

namespace {

// Takes the oldest error queued on this thread and drops the rest, so they cannot be mistaken for
// the cause of a later failure. The fallback serves when the queue is empty or the code has no
// text.
std::string openssl_reason(const char* fallback) {
  unsigned long code = ERR_get_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? reason : fallback;
}

// What one connection carries for the verifier: the host it checks, the
// verifier itself (so that it outlives the handshake) and its refusal.
struct Connection {
  std::string host;
  std::shared_ptr<const VellumVerifier> verifier;
  // Written by verify_callback and read by handshake_failure; it keeps details, such as a pin
  // mismatch, that an OpenSSL verify code cannot carry.
  std::optional<TlsError> refusal;
};

// OpenSSL calls this when an SSL object is freed, which makes that object the owner of its
// Connection. The pointer is null if none was attached, and deleting null does nothing.
void free_connection(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Connection*>(ptr); }

int connection_index() {
  // The static registers one index for the whole process, on first use and thread-safely; writer
  // and reader must share it to find the same record.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_connection);
  return index;
}

Connection* connection_of(SSL* ssl) { return static_cast<Connection*>(SSL_get_ex_data(ssl, connection_index())); }

// Replaces OpenSSL's chain verification for every connection of a context.
int verify_callback(X509_STORE_CTX* store_ctx, void*) {
  // OpenSSL keeps the SSL object being verified in the store context's extra data, so the callback
  // needs no argument of its own.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  Connection* conn = ssl ? connection_of(ssl) : nullptr;
  if (!conn || !conn->verifier) {
    // A connection nobody prepared has no host to check: refuse it.
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  auto refusal = conn->verifier->check_certificate(conn->host, X509_STORE_CTX_get0_cert(store_ctx),
                                                   X509_STORE_CTX_get0_untrusted(store_ctx));
  if (!refusal) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
    return 1;
  }
  // Also sets the connection's verify result. The code is read before the refusal is moved into
  // the record.
  X509_STORE_CTX_set_error(store_ctx, static_cast<int>(refusal->verify_code));
  conn->refusal = std::move(refusal);
  return 0;
}

bool is_ip(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// One WebPKI verification against `store`: a path to one of its certificates,
// validity now, the name (subject alternative names only), server use.
std::optional<TlsError> verify_path(X509_STORE* store, std::string_view host, X509* leaf, STACK_OF(X509) * chain) {
  // An empty result means the path was accepted. The context borrows the store, leaf and chain,
  // and is freed on every return.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, chain) != 1)
    return TlsError{X509_V_ERR_UNSPECIFIED, std::nullopt, openssl_reason("verification setup failed")};
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Any certificate of the store is a trust anchor, as in WebPKI.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // The common name is ignored even when the certificate has no alternative names, and a partial
  // wildcard such as w*.example.com matches nothing.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  std::string h(host);
  // An address must be set as an address, to be compared with the certificate's IP entries and not
  // with its DNS names.
  int set = is_ip(h) ? X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str()) : X509_VERIFY_PARAM_set1_host(param, h.data(), h.size());
  if (set != 1) return TlsError{X509_V_ERR_HOSTNAME_MISMATCH, std::nullopt, {}};
  if (X509_verify_cert(ctx.get()) == 1) return std::nullopt;
  int code = X509_STORE_CTX_get_error(ctx.get());
  // Errors left in the queue could be taken for the failure of a later TLS call on this thread.
  ERR_clear_error();
  return TlsError{code, std::nullopt, X509_verify_cert_error_string(code)};
}

std::expected<X509StorePtr, std::string> new_store() {
  X509StorePtr store(X509_STORE_new());
  if (!store) return std::unexpected(fmt::format("certificate verifier: {}", openssl_reason("out of memory")));
  return store;
}

std::size_t store_size(X509_STORE* store) {
  auto* objs = X509_STORE_get0_objects(store);
  return objs ? static_cast<std::size_t>(sk_X509_OBJECT_num(objs)) : 0;
}

}  // namespace

// Stops at the first root that fails, leaving the earlier ones in the store; an empty list
// succeeds.
std::expected<void, std::string> add_roots(X509_STORE* store, const std::vector<Der>& roots) {
  for (const auto& der : roots) {
    ERR_clear_error();
    // d2i_X509 advances the pointer it is given, so it gets a copy.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) return std::unexpected(fmt::format("extra root refused: {}", openssl_reason("not a DER certificate")));
    int ok = X509_STORE_add_cert(store, x);
    // The store holds its own reference, so ours is dropped whether or not the add succeeded.
    X509_free(x);
    if (ok != 1) return std::unexpected(fmt::format("extra root refused: {}", openssl_reason("cannot be added")));
  }
  return {};
}

std::string server_host_text(std::string_view host) {
  // "[::1]" becomes "::1", since make_address does not parse brackets; "[]" is too short and stays
  // as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (!ec) return address_text(addr);
  return ascii_lower(host);
}

std::expected<std::shared_ptr<const VellumVerifier>, std::string> VellumVerifier::create(
    X509StorePtr roots, const std::vector<ScopedRoots>& scoped, std::optional<PinTable> pins) {
  if (!roots || store_size(roots.get()) == 0) return std::unexpected(std::string("certificate verifier: no root certificates"));
  std::shared_ptr<VellumVerifier> v(new VellumVerifier());
  v->webpki_ = std::move(roots);
  for (const auto& entry : scoped) {
    // Each entry gets a store of its own, so its roots count only for hosts that its rules match.
    auto store = new_store();
    if (!store) return std::unexpected(store.error());
    if (auto added = add_roots(store->get(), entry.roots); !added) return std::unexpected(added.error());
    if (store_size(store->get()) == 0) return std::unexpected(std::string("certificate verifier: no root certificates"));
    v->scoped_.push_back({entry.rules, std::move(*store)});
  }
  v->pins_ = std::move(pins);
  return v;
}

std::optional<TlsError> VellumVerifier::check_certificate(std::string_view host, X509* leaf,
                                                          STACK_OF(X509) * intermediates) const {
  if (!leaf) return TlsError{X509_V_ERR_UNSPECIFIED, std::nullopt, "no certificate"};
  if (pins_) {
    // A stored pin settles the matter: a match accepts without building a path, so issuer, dates
    // and name are not consulted, and a mismatch refuses without trying any roots.
    if (auto stored = pins_->get(host)) {
      unsigned char* der = nullptr;
      int len = i2d_X509(leaf, &der);
      // Starts as an error, so a failed encoding (len <= 0) ends in the same refusal as a key that
      // cannot be read. i2d_X509 allocates der, which is freed once the pin is computed.
      std::expected<std::string, std::string> computed = std::unexpected(std::string());
      if (len > 0) computed = spki_pin(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
      OPENSSL_free(der);
      // The parser's reason is not kept: the certificate is badly encoded.
      if (!computed) return TlsError{X509_V_ERR_UNSPECIFIED, std::nullopt, "bad certificate encoding"};
      if (pins_equal(*computed, *stored)) return std::nullopt;
      return TlsError{X509_V_ERR_APPLICATION_VERIFICATION, PinMismatch{std::string(host)}, {}};
    }
  }
  auto refusal = verify_path(webpki_.get(), host, leaf, intermediates);
  if (!refusal) return std::nullopt;
  for (const auto& entry : scoped_) {
    if (!HostRule::any_matches(entry.rules, host)) continue;
    if (!verify_path(entry.roots.get(), host, leaf, intermediates)) return std::nullopt;
  }
  // When the scoped roots fail too, the reason reported is still the one from the general roots.
  return refusal;
}

std::string debug_text(const VellumVerifier& v) {
  std::string scoped = "[";
  for (std::size_t i = 0; i < v.scoped_.size(); ++i) {
    if (i) scoped += ", ";
    scoped += "([";
    for (std::size_t j = 0; j < v.scoped_[i].rules.size(); ++j) {
      if (j) scoped += ", ";
      scoped += debug_text(v.scoped_[i].rules[j]);
    }
    // Doubled braces print as single ones: an entry with rule R and three roots gives ([R],
    // WebPkiServerVerifier { roots: 3 }).
    scoped += fmt::format("], WebPkiServerVerifier {{ roots: {} }})", store_size(v.scoped_[i].roots.get()));
  }
  scoped += "]";
  return fmt::format("VellumVerifier {{ webpki: WebPkiServerVerifier {{ roots: {} }}, scoped: {}, pins: {}, provider: {} }}",
                     store_size(v.webpki_.get()), scoped, v.pins_ ? "Some(" + debug_text(*v.pins_) + ")" : "None",
                     "CryptoProvider { name: \"default\" }");
}

// Must run before the handshake, because verify_callback refuses a connection without a record.
std::expected<void, NetError> TlsConfig::prepare(SSL* ssl, std::string_view host) const {
  auto conn = std::make_unique<Connection>();
  conn->host = server_host_text(host);
  conn->verifier = verifier_;
  // Server names go in SNI; IP addresses never do.
  if (!is_ip(conn->host) && SSL_set_tlsext_host_name(ssl, conn->host.c_str()) != 1)
    return std::unexpected(NetError::tls(TlsFailure::other(openssl_reason("server name refused"))));
  // Setting the slot overwrites the old pointer without freeing it, so a record from an earlier
  // prepare is deleted first.
  delete connection_of(ssl);
  if (SSL_set_ex_data(ssl, connection_index(), conn.get()) != 1)
    return std::unexpected(NetError::tls(TlsFailure::other(openssl_reason("connection state refused"))));
  // Ownership passes to the SSL object only once the slot is set; until then the unique_ptr frees
  // the record on failure.
  conn.release();
  return {};
}

Failure TlsConfig::handshake_failure(SSL* ssl, const error_code& ec) {
  Connection* conn = ssl ? connection_of(ssl) : nullptr;
  // The stored refusal comes first because it says the most; the bare verify code is next. A
  // handshake that broke before any certificate was checked has neither and stays a plain I/O
  // failure.
  if (conn && conn->refusal) return Failure::io(ec, Failure::tls(*conn->refusal));
  if (ssl && SSL_get_verify_result(ssl) != X509_V_OK) {
    long code = SSL_get_verify_result(ssl);
    return Failure::io(ec, Failure::tls(TlsError{code, std::nullopt, X509_verify_cert_error_string(code)}));
  }
  return Failure::io(ec);
}

namespace client {

std::expected<std::shared_ptr<TlsConfig>, NetError> tls_client_config(const NetConfig& config) {
  ERR_clear_error();
  auto store = new_store();
  if (!store) return std::unexpected(NetError::config(store.error()));
  // The system bundle (ca-certificates), or the file SSL_CERT_FILE names.
  const char* file = std::getenv(X509_get_default_cert_file_env());
  if (!file || !*file) file = X509_get_default_cert_file();
  // An unreadable bundle is not fatal here, because the extra roots may be enough; create refuses
  // the store if it ends up empty.
  if (X509_STORE_load_file(store->get(), file) != 1) ERR_clear_error();
  if (auto added = add_roots(store->get(), config.extra_roots); !added) return std::unexpected(NetError::config(added.error()));

  auto verifier = VellumVerifier::create(std::move(*store), config.scoped_roots, config.pins);
  if (!verifier) return std::unexpected(NetError::config(verifier.error()));

  namespace ssl = boost::asio::ssl;
  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX* native = ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
    return std::unexpected(NetError::config(fmt::format("TLS versions: {}", openssl_reason("refused"))));
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  // A resumed session skips the verifier, and pins change between
  // connections: every handshake is a full one.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  // With SSL_VERIFY_PEER a 0 from the callback aborts the handshake; under SSL_VERIFY_NONE a
  // client would carry on regardless.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(native, verify_callback, nullptr);
  // The ALPN wire format puts a length byte before each name: 8 for the eight characters of
  // http/1.1.
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  // Unlike the calls above, this one returns 0 on success.
  if (SSL_CTX_set_alpn_protos(native, kAlpn, sizeof kAlpn) != 0)
    return std::unexpected(NetError::config(fmt::format("ALPN: {}", openssl_reason("refused"))));
  return std::make_shared<TlsConfig>(std::move(ctx), std::move(*verifier));
}

// Sets no deadline of its own. The stream and tls are held by reference and must outlive the
// coroutine, while host is its own copy.
boost::asio::awaitable<std::expected<void, NetError>> tls_handshake(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream, const TlsConfig& tls, std::string host) {
  if (auto ready = tls.prepare(stream.native_handle(), host); !ready) co_return std::unexpected(ready.error());
  error_code ec;
  co_await stream.async_handshake(boost::asio::ssl::stream_base::client,
                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(map_io_error(TlsConfig::handshake_failure(stream.native_handle(), ec)));
  co_return std::expected<void, NetError>{};
}

std::expected<std::string, NetError> install_tls_provider() {
  OPENSSL_init_ssl(0, nullptr);
  // Loaded once for the life of the process; a provider loaded earlier stays.
  struct Loaded {
    // The last argument keeps OpenSSL's fallback providers available even if this load fails; p is
    // then null and the destructor skips it.
    OSSL_PROVIDER* p = OSSL_PROVIDER_try_load(nullptr, "default", 1);
    ~Loaded() {
      if (p) OSSL_PROVIDER_unload(p);
    }
  };
  static const Loaded loaded;
  // Fetching a digest shows which provider really serves requests, which a successful load alone
  // would not prove.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  ERR_clear_error();
  if (!md) return std::unexpected(NetError::tls_provider("no process-wide cryptographic provider is installed"));
  // Copied into a string before the digest is freed, as the name belongs to the provider behind
  // it.
  std::string name = OSSL_PROVIDER_get0_name(EVP_MD_get0_provider(md));
  EVP_MD_free(md);
  if (name != "default")
    return std::unexpected(
        NetError::tls_provider(fmt::format("the process-wide provider is \"{}\", not the expected \"default\"", name)));
  return name;
}

}  // namespace client

}  // namespace net
