// What the rest of the client reads from a URL beyond the parts the
// web-platform-tests data checks: host kinds, ports to connect to, origins,
// request targets and the failure texts.
#include <gtest/gtest.h>

#include "proto/url.hpp"

namespace {

using proto::url::HostKind;
using proto::url::parse;
using proto::url::ParseError;

TEST(Url, HostKindsAndConnectPorts) {
  struct Case {
    const char* input;
    HostKind kind;
    const char* bare;
    // nullopt where the URL writes no port and its scheme has no default, as with file. foo has no
    // default either, but its written 99 is used.
    std::optional<std::uint16_t> port;  // to connect to
    const char* href;
  };
  const Case cases[] = {
      {"https://Example.ORG/", HostKind::domain, "example.org", 443, "https://example.org/"},
      {"https://ex%41mple.org/a", HostKind::domain, "example.org", 443, "https://example.org/a"},
      {"https://127.1/", HostKind::ipv4, "127.0.0.1", 443, "https://127.0.0.1/"},
      {"https://0x7f.1:8443", HostKind::ipv4, "127.0.0.1", 8443, "https://127.0.0.1:8443/"},
      {"wss://[::FFFF:127.0.0.1]:443/g", HostKind::ipv6, "::ffff:7f00:1", 443, "wss://[::ffff:7f00:1]/g"},
      {"https:host/x", HostKind::domain, "host", 443, "https://host/x"},
      {" \thttps:\\\\h\\a\nb ", HostKind::domain, "h", 443, "https://h/ab"},
      {"https://faß.example/", HostKind::domain, "xn--fa-hia.example", 443, "https://xn--fa-hia.example/"},
      {"foo://Host:99/", HostKind::opaque, "Host", 99, "foo://Host:99/"},
      {"file:///tmp", HostKind::empty, "", std::nullopt, "file:///tmp"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->host_kind(), c.kind) << c.input;
    EXPECT_EQ(u->host_record()->bare(), c.bare) << c.input;
    EXPECT_EQ(u->effective_port(), c.port) << c.input;
    EXPECT_EQ(u->href(), c.href) << c.input;
  }
}

// The port is compared as a number: 0443 reads as 443, equals the https default and is dropped, so
// host() shows no port either. 8443 stays in both.
TEST(Url, ADefaultPortIsNotKept) {
  auto u = parse("https://h:0443/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->port_number(), std::nullopt);
  EXPECT_EQ(u->host(), "h");
  auto v = parse("https://h:8443/");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->port_number(), 8443);
  EXPECT_EQ(v->host(), "h:8443");
}

TEST(Url, Failures) {
  struct Case {
    const char* input;
    ParseError error;
    const char* text;
  };
  const Case cases[] = {
      {"https://h:65536/", ParseError::port_out_of_range, "port out of range"},
      {"https://h:99999/", ParseError::port_out_of_range, "port out of range"},
      {"https://h:8x/", ParseError::invalid_port, "invalid port"},
      {"/relative", ParseError::relative_without_base, "relative URL without a base"},
      {"https://", ParseError::missing_host, "missing host"},
      {"https://u@/", ParseError::missing_host, "missing host"},
      {"https://[::1/", ParseError::unclosed_ipv6, "unclosed IPv6 address"},
      {"https://[1::2::3]/", ParseError::invalid_ipv6, "invalid IPv6 address"},
      {"https://1.2.3.256/", ParseError::invalid_ipv4, "invalid IPv4 address"},
      {"https://a.09/", ParseError::invalid_ipv4, "invalid IPv4 address"},
      {"foo://a<b/", ParseError::forbidden_host_code_point, "forbidden character in host"},
      {"https://a%20b/", ParseError::forbidden_domain_code_point, "forbidden character in domain"},
      {"https://xn--a/", ParseError::invalid_domain, "invalid domain name"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    // u->href() is evaluated only when the assertion fails, which is when u holds a value.
    ASSERT_FALSE(u) << c.input << " parsed as " << u->href();
    EXPECT_EQ(u.error(), c.error) << c.input;
    EXPECT_EQ(proto::url::to_string(u.error()), c.text) << c.input;
  }
}

// ../../../c climbs past the root and stops there, giving /c. The empty input keeps the base's
// path and query but loses its fragment.
TEST(Url, RelativeToABase) {
  auto base = parse("https://h.example/a/b?q#f");
  ASSERT_TRUE(base);
  struct Case {
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      {"c", "https://h.example/a/c"},
      {"../../../c", "https://h.example/c"},
      {"?x", "https://h.example/a/b?x"},
      {"#g", "https://h.example/a/b?q#g"},
      {"//other/p", "https://other/p"},
      {"", "https://h.example/a/b?q"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input, &*base);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->href(), c.href) << c.input;
  }
}

// An origin leaves out the scheme's default port. A blob URL takes the origin of the https URL in
// its path, while an ftp URL there gives null.
TEST(Url, Origins) {
  struct Case {
    const char* input;
    const char* origin;
  };
  const Case cases[] = {
      {"https://H.example:443/x", "https://h.example"},
      {"https://h.example:8443/x", "https://h.example:8443"},
      {"wss://[::1]:9/", "wss://[::1]:9"},
      {"blob:https://h.example/uuid", "https://h.example"},
      {"blob:ftp://h.example/uuid", "null"},
      {"file:///etc", "null"},
      {"data:text/plain,x", "null"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->origin().serialize(), c.origin) << c.input;
  }
  auto a = parse("https://h.example/a");
  auto b = parse("https://H.EXAMPLE:443/b");
  auto d = parse("data:x");
  EXPECT_EQ(a->origin(), b->origin());
  EXPECT_FALSE(d->origin() == d->origin());  // an opaque origin equals nothing
}

// A missing path is sent as "/", the fragment is left out, and a bare "?" is kept because an empty
// query differs from no query.
TEST(Url, RequestTarget) {
  EXPECT_EQ(parse("https://h")->request_target(), "/");
  EXPECT_EQ(parse("https://h/a b?c d#e")->request_target(), "/a%20b?c%20d");
  EXPECT_EQ(parse("https://h/?")->request_target(), "/?");
}

// \xff and the cut-off \xc3 each become U+FFFD, whose UTF-8 bytes EF BF BD are then
// percent-encoded. In a host, %ff decodes to the same bad byte and the parse fails.
TEST(Url, IllFormedUtf8ReadsAsReplacement) {
  auto u = parse("https://h/\xff?\xc3");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "https://h/%EF%BF%BD?%EF%BF%BD");
  EXPECT_FALSE(parse("https://%ff/"));
}

}  // namespace
