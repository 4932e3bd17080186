/*
 * Runs real TLS handshakes over loopback and compares each outcome, reduced to a string, with the
 * exact text wanted. A fixture has a script write the certificate files, and a derived one builds
 * a server context and a client configuration from them. Client and server run as coroutines on
 * one executor: the server is spawned detached, accepts once and stays open until the client
 * closes. The remaining tests need no connection and check pins, configuration errors, the
 * provider name and host text directly.
 */
#include "net/verifier.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "net/test_support.hpp"

namespace net::brindle_case_net_verifier_test {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = ip::tcp;

// Gives what the command wrote to standard output, or an empty string when it could not be
// started. The exit status is not looked at, so a failing command shows up only through its
// output.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// Binary mode keeps DER bytes unchanged. A file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Certs : public ::testing::Test {
 protected:
  // Runs once for Certs and once more for Verify, which inherits it. The suites of one process run
  // one after the other, so dir_ is set anew after the previous teardown deleted it.
  static void SetUpTestSuite() {
    // One folder per process: CTest runs the tests of this suite side by side.
    dir_ = new std::filesystem::path(std::filesystem::path(::testing::TempDir()) /
                                     ("net-verifier-certs-" + std::to_string(getpid())));
    // Process ids are reused, so a run that was cut short may have left a folder of the same name
    // with old certificates.
    std::filesystem::remove_all(*dir_);
    std::string cmd = std::string(BRINDLE_SOURCE_DIR) + "/src/net/testdata/make_certs.sh " + dir_->string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  // Valid only between suite setup and teardown, while dir_ points to a folder.
  static std::filesystem::path file(const std::string& name) { return *dir_ / name; }
  static Der der(const std::string& name) {
    auto s = read_file(file(name + ".der"));
    return Der(s.begin(), s.end());
  }
  // value() throws when the certificate cannot be read, so the test fails there instead of going
  // on with an empty pin.
  static std::string pin_of(const std::string& name) { return spki_pin(der(name)).value(); }

  static std::filesystem::path* dir_;
};
std::filesystem::path* Certs::dir_ = nullptr;

// Runs one TLS server handshake with the named certificate (and its chain).
struct ServerOptions {
  // Callers fill these by position, the maximum first: {TLS1_2_VERSION, TLS1_2_VERSION} ties the
  // server to exactly TLS 1.2.
  int max_version = TLS1_3_VERSION;
  int min_version = TLS1_2_VERSION;
};

// Both references are borrowed: the acceptor lives in the frame of handshake_with, the context in
// Verify::run. Handshake errors are dropped here because the tests judge the client's side.
asio::awaitable<void> serve_one(tcp::acceptor& acceptor, ssl::context& ctx) {
  auto sock = co_await acceptor.async_accept(asio::use_awaitable);
  ssl::stream<tcp::socket> stream(std::move(sock), ctx);
  error_code ec;
  co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  char byte;
  // Holds the server's end open until the client sends a byte or closes. Without this wait the
  // stream would be destroyed as soon as the server's handshake ended.
  co_await stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
}

struct Outcome {
  // Starts as an error, so a run that never reached the handshake cannot pass for an accepted one.
  std::expected<void, NetError> result = std::unexpected(NetError::http("not run"));
  std::string alpn;
};

// GCC 12 pairs Asio's recycled coroutine-frame allocation with the wrong
// deallocation when it inlines this frame and warns; the pair is Asio's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Outcome> handshake_with(std::shared_ptr<TlsConfig> tls, ssl::context& server, std::string host) {
  auto ex = co_await asio::this_coro::executor;
  // This constructor already binds and listens, so the connect below can succeed before serve_one
  // reaches its accept. Port 0 lets the system choose a free port, which keeps tests running side
  // by side from colliding.
  tcp::acceptor acceptor(ex, {ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(ex, serve_one(acceptor, server), asio::detached);
  tcp::socket sock(ex);
  co_await sock.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  // The stream uses the context owned by tls; the shared_ptr parameter outlives this local, as
  // TlsConfig requires.
  ssl::stream<tcp::socket> stream(std::move(sock), tls->context());
  Outcome out;
  out.result = co_await client::tls_handshake(stream, *tls, host);
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  // The protocol name points into the connection and has no terminating zero, so it is copied by
  // length while the stream exists. The pointer stays null when nothing was negotiated.
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
  if (proto) out.alpn.assign(reinterpret_cast<const char*>(proto), len);
  error_code ignored;
  // Closes the TCP socket without a TLS shutdown, which also ends the pending read in serve_one.
  stream.lowest_layer().close(ignored);
  co_return out;
}
#pragma GCC diagnostic pop

// ALPN callback of the test server: a client that does not offer http/1.1 gets a fatal alert, so
// an accepted handshake also shows that the client offered it.
int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                  void*) {
  // ALPN wire form: a length byte, 8, then the 8 characters of the name. It is static because the
  // chosen pointer may lead into it and is read after the callback returns.
  static const unsigned char kWant[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  // Without a common protocol the function still fills in a fallback choice, so the status has to
  // be checked and not the pointer.
  if (SSL_select_next_proto(&chosen, outlen, kWant, sizeof kWant, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

class Verify : public Certs {
 protected:
  std::unique_ptr<ssl::context> server(const std::string& name, ServerOptions o = {}) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    std::string chain = read_file(file(name + ".pem"));
    if (std::filesystem::exists(file(name + "-chain.pem"))) chain += read_file(file(name + "-chain.pem"));
    ctx->use_certificate_chain(asio::buffer(chain));
    // The two expired certificates are served with the key of their unexpired counterpart:
    // "good-expired" loads good.key.
    ctx->use_private_key_file(file((name == "pinned-self-expired" ? "pinned-self" : name == "good-expired" ? "good" : name) + ".key").string(),
                              ssl::context::pem);
    SSL_CTX* native = ctx->native_handle();
    // At OpenSSL's usual security level the server itself may refuse versions below TLS 1.2. Level
    // 0 lifts that, so the test reaches the client's own refusal.
    if (o.min_version < TLS1_2_VERSION) {
      SSL_CTX_set_security_level(native, 0);
      SSL_CTX_set_cipher_list(native, "DEFAULT:@SECLEVEL=0");
    }
    SSL_CTX_set_min_proto_version(native, o.min_version);
    SSL_CTX_set_max_proto_version(native, o.max_version);
    SSL_CTX_set_alpn_select_cb(native, select_http11, nullptr);
    return ctx;
  }

  std::shared_ptr<TlsConfig> config(const NetConfig& c) {
    auto tls = client::tls_client_config(c);
    // The message is evaluated only when the check fails, so error() is not called on a success.
    EXPECT_TRUE(tls) << to_string(tls.error());
    return tls ? *tls : nullptr;
  }

  Outcome run(const std::shared_ptr<TlsConfig>& tls, const std::string& cert, const std::string& host,
              ServerOptions o = {}) {
    // Kept in this frame until test::run has returned, since the coroutine holds the context by
    // reference.
    auto srv = server(cert, o);
    return test::run(handshake_with(tls, *srv, host));
  }
};

std::string describe(const Outcome& o) { return o.result ? "accepted" : to_string(o.result.error()); }

// Every row pairs a configuration, a server certificate and a host with the full text describe()
// must give. Rows differ from a neighbour in one respect where possible, such as the same
// certificate with and without root-a, so a failure points to one rule.
TEST_F(Verify, Table) {
  auto pins = PinTable::create();
  auto base = NetConfig::make(true).with_pins(pins);
  auto with_root_a = base;
  with_root_a.extra_roots = {der("root-a")};
  auto scoped_corp = base;
  // The same root is scoped to two suffixes; the host chat.corp.test matches only this one, so the
  // "private" certificate passes here and is an unknown issuer under other.test.
  scoped_corp.scoped_roots = {ScopedRoots{{der("root-b")}, {HostRule::suffix("corp.test")}}};
  auto scoped_elsewhere = base;
  scoped_elsewhere.scoped_roots = {ScopedRoots{{der("root-b")}, {HostRule::suffix("other.test")}}};
  auto webpki_only = with_root_a;
  webpki_only = std::move(webpki_only).without_pins();

  // Pins are recorded after the configurations are built: the verifier reads
  // the shared table at each handshake.
  auto tls_base = config(base), tls_a = config(with_root_a), tls_corp = config(scoped_corp),
       tls_elsewhere = config(scoped_elsewhere), tls_webpki = config(webpki_only);
  // Stored in mixed case on purpose: the rows connect to "pinned.test" and "PINNED.test", and both
  // must find this entry.
  pins.insert("Pinned.TEST", pin_of("pinned-self"));
  // One character short of the 43 of a full pin. The host still counts as pinned, so the handshake
  // must end in a mismatch and not fall back to the roots.
  pins.insert("short.test", pin_of("pinned-self").substr(0, 42));

  const std::string accepted = "accepted";
  const std::string mismatch = "TLS: Other(\"pin mismatch for pinned.test: the certificate's key is not the pinned one\")";
  struct Case {
    const char* what;
    std::shared_ptr<TlsConfig> tls;
    std::string cert, host, want;
  };
  const Case cases[] = {
      {"pinned self-signed", tls_base, "pinned-self", "pinned.test", accepted},
      {"pinned, expired: only the key counts", tls_base, "pinned-self-expired", "PINNED.test", accepted},
      {"pinned, valid chain but another key", tls_a, "good-other-key", "pinned.test", mismatch},
      {"pin of the wrong length", tls_base, "pinned-self", "short.test",
       "TLS: Other(\"pin mismatch for short.test: the certificate's key is not the pinned one\")"},
      {"client without pins: WebPKI for everyone", tls_webpki, "pinned-self", "pinned.test", "TLS: UnknownIssuer"},
      {"unpinned self-signed", tls_base, "pinned-self", "self.test", "TLS: UnknownIssuer"},
      {"chain to an extra root", tls_a, "good", "good.test", accepted},
      {"chain to an extra root, IP literal", tls_a, "good", "127.0.0.1", accepted},
      {"chain to an unknown root", tls_base, "good", "good.test", "TLS: UnknownIssuer"},
      {"expired", tls_a, "good-expired", "good.test", "TLS: BadValidity"},
      {"wrong name", tls_a, "other-name", "good.test", "TLS: NotValidForName"},
      {"wrong IP address", tls_a, "good", "127.0.0.2", "TLS: NotValidForName"},
      {"private CA through scoped roots", tls_corp, "private", "chat.corp.test", accepted},
      {"scoped roots whose rules do not match", tls_elsewhere, "private", "chat.corp.test", "TLS: UnknownIssuer"},
  };
  for (const auto& c : cases) {
    auto o = run(c.tls, c.cert, c.host);
    EXPECT_EQ(describe(o), c.want) << c.what;
    if (o.result) {
      EXPECT_EQ(o.alpn, "http/1.1") << c.what;
    }
    // The flag must be set for exactly those refusals whose wanted text speaks of a pin mismatch,
    // and clear for issuer, validity and name errors.
    if (!o.result && o.result.error().tls_failure()) {
      EXPECT_EQ(o.result.error().tls_failure()->pin_refused, c.want.find("pin mismatch") != std::string::npos)
          << c.what;
    }
  }
}

// One configuration serves both handshakes, so removing a pin must take effect without a rebuild.
// The self-signed certificate then has no path to a root.
TEST_F(Verify, PinRemovedFallsBackToWebPki) {
  auto pins = PinTable::create();
  auto tls = config(NetConfig::make(true).with_pins(pins));
  pins.insert("pinned.test", pin_of("pinned-self"));
  EXPECT_EQ(describe(run(tls, "pinned-self", "pinned.test")), "accepted");
  pins.remove("pinned.test");
  EXPECT_EQ(describe(run(tls, "pinned-self", "pinned.test")), "TLS: UnknownIssuer");
}

TEST_F(Verify, Tls12AcceptedTls11Refused) {
  auto c = NetConfig::make(true);
  c.extra_roots = {der("root-a")};
  auto tls = config(c);
  EXPECT_EQ(describe(run(tls, "good", "good.test", {TLS1_2_VERSION, TLS1_2_VERSION})), "accepted");
  // The certificate would be accepted, so only the version can fail. The failure must be the
  // general kind and must not look like a refused pin.
  auto old = run(tls, "good", "good.test", {TLS1_1_VERSION, TLS1_1_VERSION});
  ASSERT_FALSE(old.result);
  ASSERT_EQ(old.result.error().kind(), NetError::Kind::Tls);
  EXPECT_EQ(old.result.error().tls_failure()->kind, TlsFailure::Kind::Other);
  EXPECT_FALSE(old.result.error().tls_failure()->pin_refused);
}

TEST_F(Certs, SpkiPinMatchesTheOpensslRecipe) {
  for (auto name : {"good", "other-name", "private", "pinned-self", "root-a", "inter-b"}) {
    // Recomputes the pin with command line tools: SHA-256 over the DER public key, in base64url
    // without padding. It needs openssl and basenc on the path.
    auto want = shell("openssl x509 -pubkey -noout -in " + file(std::string(name) + ".pem").string() +
                      " | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | basenc --base64url | tr -d '=\\n'");
    auto got = spki_pin(der(name));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want) << name;
    // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character that takes 43 characters
    // once the padding is removed.
    EXPECT_EQ(got->size(), 43u);
  }
  EXPECT_EQ(pin_of("pinned-self"), pin_of("pinned-self-expired")) << "same key, same pin";
}

TEST(SpkiPin, RefusesWhatIsNoCertificate) {
  for (auto bytes : {std::string(), std::string("\x30\x03\x02\x01\x01", 5), std::string(100, 'x')}) {
    auto r = spki_pin(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_FALSE(r);
    // rfind from position 0 tests for a prefix; the parser's own words after it are left open.
    EXPECT_EQ(r.error().rfind("certificate parse: ", 0), 0u) << r.error();
  }
}

TEST_F(Certs, ConfigurationFailures) {
  auto bad_extra = NetConfig::make(true);
  bad_extra.extra_roots = {Der{1, 2, 3}};
  auto e1 = client::tls_client_config(bad_extra);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().kind(), NetError::Kind::Config);
  EXPECT_EQ(to_string(e1.error()).rfind("configuration: extra root refused: ", 0), 0u) << to_string(e1.error());

  auto empty_scope = NetConfig::make(true);
  // An entry with a rule but no certificates is an error of its own, even though the main roots
  // are in order.
  empty_scope.scoped_roots = {ScopedRoots{{}, {HostRule::exact("a.test")}}};
  auto e2 = client::tls_client_config(empty_scope);
  ASSERT_FALSE(e2);
  EXPECT_EQ(to_string(e2.error()), "configuration: certificate verifier: no root certificates");

  auto bad_scope = NetConfig::make(true);
  // A scoped root that cannot be read is reported in the same words as an extra root.
  bad_scope.scoped_roots = {ScopedRoots{{Der{0x30, 0x00}}, {}}};
  auto e3 = client::tls_client_config(bad_scope);
  ASSERT_FALSE(e3);
  EXPECT_EQ(to_string(e3.error()).rfind("configuration: extra root refused: ", 0), 0u) << to_string(e3.error());
}

TEST_F(Certs, NoSystemRootsAndNoExtraRootsIsAConfigurationError) {
  const char* var = X509_get_default_cert_file_env();
  // Points OpenSSL's default certificate file at an empty one for this process, so the system
  // store contributes no roots from it.
  setenv(var, "/dev/null", 1);
  auto none = client::tls_client_config(NetConfig::make(true));
  auto extra = NetConfig::make(true);
  extra.extra_roots = {der("root-a")};
  auto with_extra = client::tls_client_config(extra);
  // Restored before the first assertion: ASSERT returns early and would leave the variable set for
  // later tests in the process.
  unsetenv(var);
  ASSERT_FALSE(none);
  EXPECT_EQ(to_string(none.error()), "configuration: certificate verifier: no root certificates");
  EXPECT_TRUE(with_extra);
}

TEST(TlsProvider, DefaultIsInstalled) {
  auto name = client::install_tls_provider();
  ASSERT_TRUE(name) << to_string(name.error());
  EXPECT_EQ(*name, "default");
  EXPECT_EQ(client::install_tls_provider(), name) << "a second call changes nothing";
}

TEST(ServerHostText, Forms) {
  EXPECT_EQ(server_host_text("Chat.Example.ORG"), "chat.example.org");
  EXPECT_EQ(server_host_text("[::1]"), "::1");
  // The address is parsed and printed again, which lowers the case and folds the zero groups into
  // one "::".
  EXPECT_EQ(server_host_text("2001:DB8:0:0::1"), "2001:db8::1");
  EXPECT_EQ(server_host_text("127.0.0.1"), "127.0.0.1");
}

}  // namespace
}  // namespace net
