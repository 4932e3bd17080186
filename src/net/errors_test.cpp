/*
 * Checks how failures are worded and sorted, from a raw TLS or socket failure through a chain of
 * causes to the one NetError a caller sees. The text tests compare whole strings, so a reworded
 * message fails here. The mapping tests build chains with caused_by, at and timed_out, which work
 * on an rvalue, and pass them to classify, find_net_cause, map_error and map_io_error. The codes
 * come from the OpenSSL and Asio headers, so no connection has to be opened to produce a failure.
 */
#include "net/errors.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <gtest/gtest.h>

namespace net::brindle_case_net_errors_test {
namespace {

// make_address throws on a malformed literal, so a typing mistake in a table fails the test
// instead of passing as some other address.
ip::address A(const char* s) { return ip::make_address(s); }

TEST(NetErrorText, EveryVariant) {
  struct Case {
    NetError e;
    std::string text;
  };
  // The third row pins the escaping: a quote, a backslash and a newline in the scheme found come
  // out as escapes inside the quotes, while the expected scheme is printed bare. A limit of 0 is
  // still printed as a number.
  const Case cases[] = {
      {NetError::invalid_url("no host"), "invalid URL: no host"},
      {NetError::scheme("http", "https"), "scheme \"http\" refused (expected https)"},
      {NetError::scheme("a\"b\\c\n", "wss"), "scheme \"a\\\"b\\\\c\\n\" refused (expected wss)"},
      {NetError::resolve(ResolveError::invalid_name("bad_name.example")), "bad_name.example is not a valid host name"},
      {NetError::tls(TlsFailure::unknown_issuer()), "TLS: UnknownIssuer"},
      {NetError::tls(TlsFailure::not_valid_for_name()), "TLS: NotValidForName"},
      {NetError::tls(TlsFailure::bad_validity()), "TLS: BadValidity"},
      {NetError::tls(TlsFailure::other("handshake \"x\"")), "TLS: Other(\"handshake \\\"x\\\"\")"},
      {NetError::tls_provider("none"), "OpenSSL provider: none"},
      {NetError::connect("no address"), "connect failed: no address"},
      {NetError::timeout(), "timed out"},
      {NetError::status(404), "HTTP status 404"},
      {NetError::too_large(65536), "response larger than 65536 bytes"},
      {NetError::too_large(0), "response larger than 0 bytes"},
      {NetError::decode("eof"), "decode: eof"},
      {NetError::websocket("closed"), "websocket: closed"},
      {NetError::config("TLS versions: x"), "configuration: TLS versions: x"},
      {NetError::http("broken pipe"), "HTTP: broken pipe"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.e), c.text);
}

TEST(ResolveErrorText, EveryVariantAndDebugForm) {
  struct Case {
    ResolveError e;
    std::string text, debug;
  };
  // The display form and the debug form are separate contracts. Blocked lists its addresses in the
  // order given, joined by a comma and a space, and a refused name keeps its case, as Bad_Name
  // shows.
  const Case cases[] = {
      {ResolveError::not_in_test_map("a.example"),
       "a.example is not in the test resolver map (no system DNS lookup made)", "NotInTestMap(\"a.example\")"},
      {ResolveError::blocked("intra.example", {A("10.0.0.5")}),
       "intra.example: every resolved address is refused by the outbound guard ([10.0.0.5])",
       "Blocked { name: \"intra.example\", addrs: [10.0.0.5] }"},
      {ResolveError::blocked("z.example", {A("0.0.0.0"), A("::")}),
       "z.example: every resolved address is refused by the outbound guard ([0.0.0.0, ::])",
       "Blocked { name: \"z.example\", addrs: [0.0.0.0, ::] }"},
      {ResolveError::system("a.example", "no addresses"), "a.example: system DNS lookup failed: no addresses",
       "System { name: \"a.example\", detail: \"no addresses\" }"},
      {ResolveError::invalid_name("Bad_Name"), "Bad_Name is not a valid host name", "InvalidName(\"Bad_Name\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.e), c.text);
    EXPECT_EQ(debug_text(c.e), c.debug);
    // Wrapping a resolver failure in a NetError must leave its text unchanged, unlike the Tls or
    // Http kinds, which put a prefix in front.
    EXPECT_EQ(to_string(NetError::resolve(c.e)), c.text) << "no prefix";
  }
}

TEST(EndpointText, Forms) {
  EXPECT_EQ(endpoint_text({A("10.0.0.5"), 443}), "10.0.0.5:443");
  // IPv6 needs the brackets because the colon before the port would otherwise read as part of the
  // address. The next check shows that the long spelling is shortened to 2001:db8::1 as well.
  EXPECT_EQ(endpoint_text({A("::1"), 8443}), "[::1]:8443");
  EXPECT_EQ(endpoint_text({A("2001:db8:0:0:0:0:0:1"), 1}), "[2001:db8::1]:1");
}

TEST(PinMismatchText, DisplayAndDebug) {
  PinMismatch p{"chat.example"};
  EXPECT_EQ(to_string(p), "pin mismatch for chat.example: the certificate's key is not the pinned one");
  EXPECT_EQ(debug_text(p), "PinMismatch { host: \"chat.example\" }");
}

TEST(Classify, VerificationResults) {
  struct Case {
    long code;
    TlsFailure::Kind kind;
  };
  // The first seven codes have a kind of their own. Revocation and a wrong purpose stand for the
  // rest, which fall to Other and can be told apart by their text alone.
  const Case cases[] = {
      {X509_V_ERR_CERT_HAS_EXPIRED, TlsFailure::Kind::BadValidity},
      {X509_V_ERR_CERT_NOT_YET_VALID, TlsFailure::Kind::BadValidity},
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, TlsFailure::Kind::UnknownIssuer},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, TlsFailure::Kind::UnknownIssuer},
      {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, TlsFailure::Kind::UnknownIssuer},
      {X509_V_ERR_HOSTNAME_MISMATCH, TlsFailure::Kind::NotValidForName},
      {X509_V_ERR_IP_ADDRESS_MISMATCH, TlsFailure::Kind::NotValidForName},
      {X509_V_ERR_CERT_REVOKED, TlsFailure::Kind::Other},
      {X509_V_ERR_INVALID_PURPOSE, TlsFailure::Kind::Other},
  };
  for (const auto& c : cases) {
    // OpenSSL's own wording goes in as the text, and for Other it must come out unchanged. The
    // text of the three named kinds is not checked.
    auto f = classify(TlsError{c.code, std::nullopt, X509_verify_cert_error_string(c.code)});
    EXPECT_EQ(f.kind, c.kind) << c.code;
    EXPECT_FALSE(f.pin_refused);
    if (c.kind == TlsFailure::Kind::Other) {
      EXPECT_EQ(f.text, X509_verify_cert_error_string(c.code));
    }
  }
}

// With a PinMismatch present, the flag is set and the text is built from the mismatch, so the
// "ignored" passed in must not show up in the result.
TEST(Classify, PinRefusalIsTypedAndKeepsItsText) {
  auto f = classify(TlsError{X509_V_ERR_APPLICATION_VERIFICATION, PinMismatch{"a.example"}, "ignored"});
  EXPECT_EQ(f.kind, TlsFailure::Kind::Other);
  EXPECT_TRUE(f.pin_refused);
  EXPECT_EQ(to_string(NetError::tls(f)),
            "TLS: Other(\"pin mismatch for a.example: the certificate's key is not the pinned one\")");
  // An unrelated text that happens to contain "pin" carries no flag.
  auto other = classify(TlsError{0, std::nullopt, "spinning alert"});
  EXPECT_FALSE(other.pin_refused);
  EXPECT_EQ(other.text, "spinning alert");
}

// Loading the strings first lets the category turn the code into words; the search for "protocol
// version" in LooksInsideSocketFailures depends on that.
error_code ssl_code() {
  // Any OpenSSL-category code stands for a TLS failure reported by the layer.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
  // ERR_PACK joins the library and reason numbers into one value, the form in which OpenSSL errors
  // travel inside an error_code.
  return error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_TLSV1_ALERT_PROTOCOL_VERSION)),
                    boost::asio::error::get_ssl_category());
}

TEST(FindNetCause, ResolverBeforeTlsWherever) {
  auto tls = Failure::tls(TlsError{X509_V_ERR_CERT_HAS_EXPIRED, std::nullopt, "expired"});
  auto res = Failure::resolve(ResolveError::invalid_name("x_y"));
  // TLS above, resolver deeper: the resolver still wins.
  auto f = Failure("client error").caused_by(std::move(tls)).caused_by(std::move(res));
  auto cause = client::find_net_cause(f);
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->kind(), NetError::Kind::Resolve);
  EXPECT_EQ(to_string(*cause), "x_y is not a valid host name");
}

TEST(FindNetCause, LooksInsideSocketFailures) {
  auto inner = Failure::tls(TlsError{X509_V_ERR_HOSTNAME_MISMATCH, std::nullopt, "hostname mismatch"});
  // The TLS failure sits in the payload of the socket failure, not among its causes, so a search
  // that followed cause() alone would see just a connection reset.
  auto f = Failure("request failed").caused_by(Failure::io(boost::asio::error::connection_reset, std::move(inner)));
  auto cause = client::find_net_cause(f);
  ASSERT_TRUE(cause);
  EXPECT_EQ(to_string(*cause), "TLS: NotValidForName");

  // This failure holds a bare error code and no TlsError. Its category alone must mark it as TLS,
  // with the code's message as the text of Other.
  auto plain = Failure("x").caused_by(Failure::io(ssl_code()));
  auto c2 = client::find_net_cause(plain);
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->tls_failure()->kind, TlsFailure::Kind::Other);
  EXPECT_NE(c2->tls_failure()->text.find("protocol version"), std::string::npos) << c2->tls_failure()->text;

  // End of file is a plain Asio code, so neither a resolver nor a TLS failure may be reported for
  // it.
  EXPECT_FALSE(client::find_net_cause(Failure("x").caused_by(Failure::io(boost::asio::error::eof))));
}

TEST(MapError, Rules) {
  using K = NetError::Kind;
  struct Case {
    Failure f;
    K kind;
    std::string text;
  };
  auto refused = Failure::io(boost::asio::error::connection_refused);
  // The system's wording differs between platforms, so the expected text is taken from the failure
  // itself.
  const std::string refused_text = refused.text();
  // The rows show the precedence. A resolver cause wins over the Connect stage, and a socket
  // timeout wins over the Body stage. Without such a cause, the stage picks Connect or Decode, and
  // a failure with no stage becomes Http. The texts of the last three rows hold the whole chain.
  Case cases[] = {
      {Failure("connect").at(Failure::Stage::Connect).caused_by(Failure::resolve(ResolveError::invalid_name("a_b"))),
       K::Resolve, "a_b is not a valid host name"},
      {Failure("operation timed out").timed_out(), K::Timeout, "timed out"},
      {Failure("read").at(Failure::Stage::Body).caused_by(Failure::io(boost::asio::error::timed_out)), K::Timeout,
       "timed out"},
      {Failure("tcp connect error").at(Failure::Stage::Connect).caused_by(Failure(refused)), K::Connect,
       "connect failed: tcp connect error: " + refused_text},
      {Failure("error decoding response body").at(Failure::Stage::Body).caused_by(Failure("unexpected end")), K::Decode,
       "decode: error decoding response body: unexpected end"},
      {Failure("connection closed before message completed"), K::Http,
       "HTTP: connection closed before message completed"},
  };
  // The loop variable is not const because map_error takes its failure by value and each row's
  // failure is moved into it.
  for (auto& c : cases) {
    auto e = client::map_error(std::move(c.f));
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(to_string(e), c.text);
  }
}

TEST(MapIoError, Rules) {
  EXPECT_EQ(client::map_io_error(Failure::io(boost::asio::error::timed_out)).kind(), NetError::Kind::Timeout);
  auto reset = Failure::io(boost::asio::error::connection_reset);
  // The text is copied before the failure is moved into map_io_error.
  auto text = reset.text();
  auto e = client::map_io_error(std::move(reset));
  EXPECT_EQ(e.kind(), NetError::Kind::Http);
  EXPECT_EQ(e.text(), text);
  auto tls = client::map_io_error(Failure::io(ssl_code()));
  EXPECT_EQ(tls.kind(), NetError::Kind::Tls);
}

TEST(ErrorChainText, JoinsCausesInOrder) {
  // The second caused_by goes below the first cause, giving a, then b, then c, rather than
  // replacing b.
  auto f = Failure("a").caused_by(Failure("b")).caused_by(Failure("c"));
  EXPECT_EQ(client::error_chain_text(f), "a: b: c");
  EXPECT_EQ(client::error_chain_text(Failure("alone")), "alone");
}

}  // namespace
}  // namespace net
