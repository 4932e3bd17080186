/*
 * Tables of literal input check the parts of the exchange that need no connection: finding the end
 * of a response head, parsing it, decoding a chunked body and writing the upload's head. Each row
 * pairs raw bytes with the exact result or error, so the tables also record which loose spellings
 * are accepted. The parsers get views into the strings of the table, which stays alive for the
 * whole loop.
 */
#include "net/http1.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brindle_case_net_http1_test {
namespace {

using namespace net::client;
using net::NetError;

// Borrows the characters of `s`, so the string must outlive the span. Bytes above 0x7f, such as
// \xff, pass through unchanged.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

TEST(FindHeadEnd, Cases) {
  struct Case {
    std::string in;
    std::optional<std::size_t> want;
  };
  // The result is an offset past the empty line, so the 15 characters of "HTTP/1.1 200 OK" plus 4
  // give 19. The first match counts, even if the body holds the same four bytes again.
  const Case cases[] = {
      {"", std::nullopt},
      {"\r\n\r", std::nullopt},
      {"\r\n\r\n", 4},
      {"HTTP/1.1 200 OK\r\n\r\nbody\r\n\r\n", 19},
      {"HTTP/1.1 200 OK\r\nA: b\r\n", std::nullopt},
      {"\n\r\n\r\n", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(find_head_end(bytes(c.in)), c.want) << c.in;
}

TEST(ParseResponseHead, Accepted) {
  struct Case {
    std::string head;
    std::uint16_t status;
    std::optional<std::uint64_t> length;
    std::optional<std::string> type;
    bool chunked;
  };
  // Repeated headers follow different rules. Equal Content-Length values are accepted, while the
  // last Content-Type replaces the earlier one. Chunked counts only as the final coding: "gzip,
  // CHUNKED" gives true, but a chunked line followed by a gzip line gives false. A head with both
  // chunked and a length reports both, so the choice between them falls to the caller.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200, {}, {}, false},
      {"HTTP/1.0 404 Not Found\r\n\r\n", 404, {}, {}, false},
      {"HTTP/1.1 204\r\n\r\n", 204, {}, {}, false},                            // no reason phrase
      {"HTTP/1.12 100 Continue\r\n\r\n", 100, {}, {}, false},                  // longer token
      {"HTTP/1.1 +201 Created\r\n\r\n", 201, {}, {}, false},
      {"HTTP/1.1 599 x y z\r\n\r\n", 599, {}, {}, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n", 200, 5, {}, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: +12\r\n\r\n", 200, 12, {}, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", 200, 18446744073709551615ull, {}, false},
      {"HTTP/1.1 200 OK\r\nContent-Type:  text/plain \r\nCONTENT-TYPE: application/json\r\n\r\n", 200, {},
       "application/json", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, CHUNKED\r\n\r\n", 200, {}, {}, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", 200, {}, {}, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n", 200, 9, {}, true},
      {"HTTP/1.1 200 OK\r\n\r\nX-Other: ignored\r\n\r\n", 200, {}, {}, false},  // empty lines skipped
      {"HTTP/1.1 200 OK\r\nX-Empty:\r\nServer: caf\xc3\xa9\r\n\r\n", 200, {}, {}, false},
  };
  for (const auto& c : cases) {
    auto h = parse_response_head(bytes(c.head));
    ASSERT_TRUE(h.has_value()) << c.head << " -> " << net::to_string(h.error());
    EXPECT_EQ(h->status, c.status) << c.head;
    EXPECT_EQ(h->content_length, c.length) << c.head;
    EXPECT_EQ(h->content_type, c.type) << c.head;
    EXPECT_EQ(h->chunked, c.chunked) << c.head;
  }
}

TEST(ParseResponseHead, Refused) {
  struct Case {
    std::string head;
    std::string reason;
  };
  // The status must lie within 100 to 599, so 99 and 600 are the nearest values outside. 65736 is
  // 65,536 + 200 and would pass as 200 if it were cut to 16 bits before the range check. A second
  // space after the version leaves the status token empty. The length 18446744073709551616 is
  // 2^64, one more than the largest value accepted above.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nServer: \xff\r\n\r\n", "not text"},
      {"HTTP/1.1 200 OK\r\nServer: \xc0\xaf\r\n\r\n", "not text"},  // overlong
      {"HTTP/2 200 OK\r\n\r\n", "not HTTP/1.x"},
      {"ICY 200 OK\r\n\r\n", "not HTTP/1.x"},
      {"HTTP/1 200 OK\r\n\r\n", "not HTTP/1.x"},
      {"garbage\r\n\r\n", "not HTTP/1.x"},
      {"HTTP/1.1\r\n\r\n", "status"},
      {"HTTP/1.1  200 OK\r\n\r\n", "status"},
      {"HTTP/1.1 99 Low\r\n\r\n", "status"},
      {"HTTP/1.1 600 High\r\n\r\n", "status"},
      {"HTTP/1.1 65736 Wrap\r\n\r\n", "status"},
      {"HTTP/1.1 + OK\r\n\r\n", "status"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "status"},
      {"HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n", "header line"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "content-length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", "content-length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: +\r\n\r\n", "content-length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1 2\r\n\r\n", "content-length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n", "content-length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "two content-length values"},
  };
  for (const auto& c : cases) {
    auto h = parse_response_head(bytes(c.head));
    ASSERT_FALSE(h.has_value()) << c.head;
    // The whole error is compared, so changing the wording of a reason in the parser means
    // changing it here too.
    EXPECT_EQ(h.error(), NetError::http("bad response head: " + c.reason)) << c.head;
  }
}

TEST(DecodeChunked, Cases) {
  struct Case {
    std::string raw;
    // Caps the decoded body; the raw input has a looser cap derived from it.
    std::uint64_t limit;
    // "" + complete=false: incomplete; error text when set.
    bool complete;
    std::string body;
    std::optional<NetError> error;
  };
  // These helpers wrap the error in an optional, which in this table marks a row that must fail.
  const auto too_large = [](std::uint64_t l) { return std::optional<NetError>(NetError::too_large(l)); };
  const auto bad = [](std::string why) { return std::optional<NetError>(NetError::http("bad chunked body: " + why)); };
  // Sizes are hexadecimal, so "A" announces 10 bytes. The limit applies to the running total: 3 +
  // 3 exceeds 5, although each chunk alone would fit. Seventeen digits, 2^64, do not fit in 64
  // bits and are a bad chunk size, while sixteen F's can be read and fail on the limit. For a
  // limit of 5 the raw cap is 2 * 5 + 65,536 = 65,546, so 65,547 bytes are one too many. After the
  // last chunk, trailer lines are skipped, but the body is complete only at the empty line.
  const Case cases[] = {
      {"0\r\n\r\n", 0, true, "", {}},
      {"5;name=value\r\nhello\r\n0\r\nTrailer: x\r\n\r\n", 5, true, "hello", {}},
      {"1\r\na\r\n1\r\nb\r\n1\r\nc\r\n0\r\n\r\n", 3, true, "abc", {}},  // 1-byte chunks
      {"A\r\n0123456789\r\n+0\r\n\r\ntrailing bytes", 10, true, "0123456789", {}},
      {"  3 ; x\r\nabc\r\n0\r\n\r\n", 3, true, "abc", {}},
      {"", 5, false, "", {}},
      {"5", 5, false, "", {}},
      {"5\r\nhel", 5, false, "", {}},
      {"5\r\nhello", 5, false, "", {}},
      {"5\r\nhello\r", 5, false, "", {}},
      {"5\r\nhello\r\n0\r\n", 5, false, "", {}},
      {"5\r\nhello\r\n0\r\nTrailer: x\r\n", 5, false, "", {}},
      {"5\r\nhelloXY0\r\n\r\n", 5, false, "", bad("chunk end")},
      {"zz\r\n", 5, false, "", bad("chunk size")},
      {"\r\n", 5, false, "", bad("chunk size")},
      {"+\r\n", 5, false, "", bad("chunk size")},
      {"-1\r\n", 5, false, "", bad("chunk size")},
      {"10000000000000000\r\n", 5, false, "", bad("chunk size")},
      {"\xff\r\n", 5, false, "", bad("size line")},
      {"6\r\n", 5, false, "", too_large(5)},                    // refused on the size line alone
      {"3\r\nabc\r\n3\r\n", 5, false, "", too_large(5)},
      {"FFFFFFFFFFFFFFFF\r\n", 5, false, "", too_large(5)},
      {std::string(65'547, '0'), 5, false, "", too_large(5)},   // raw over 2 * limit + 65,536
  };
  for (const auto& c : cases) {
    auto r = decode_chunked(bytes(c.raw), c.limit);
    const auto shown = c.raw.substr(0, 40);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << shown;
      EXPECT_EQ(r.error(), *c.error) << shown << " -> " << net::to_string(r.error());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << shown << " -> " << net::to_string(r.error());
    // The outer value says that nothing was wrong so far, the inner one that the body is complete.
    // Input cut off at a valid point has the first without the second.
    ASSERT_EQ(r->has_value(), c.complete) << shown;
    if (c.complete) {
      EXPECT_EQ(text(**r), c.body) << shown;
    }
  }
}

TEST(DecodeChunked, ExactlyTheLimitIsAccepted) {
  std::string raw;
  // Hex 400 is 1,024, and 64 such chunks make 65,536 decoded bytes.
  for (int i = 0; i < 64; ++i) raw += "400\r\n" + std::string(1024, 'x') + "\r\n";
  raw += "0\r\n\r\n";
  auto ok = decode_chunked(bytes(raw), 65'536);
  ASSERT_TRUE(ok.has_value());
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->size(), 65'536u);

  // The same input with a limit one byte lower. The raw form is 65,989 bytes, well below its own
  // cap of about 196,000, so it is the decoded total that gets refused here.
  auto over = decode_chunked(bytes(raw), 65'535);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), NetError::too_large(65'535));
}

TEST(UploadHead, ByteForByte) {
  // The view points into the temporary SecretString, which lives until the comparison is done.
  // Keeping the view beyond this statement would leave it dangling, as the string wipes itself.
  EXPECT_EQ(upload_head("/media/v1/upload?channel=7", "files.example.org", "image/png", 8, "tok-123").view(),
            "POST /media/v1/upload?channel=7 HTTP/1.1\r\n"
            "Host: files.example.org\r\n"
            "Content-Type: image/png\r\n"
            "Content-Length: 8\r\n"
            "Accept: */*\r\n"
            "Connection: close\r\n"
            "Authorization: Bearer tok-123\r\n"
            "\r\n");
  // Without a bearer the Authorization line is left out entirely, and the empty line follows
  // Connection directly. A body length of 0 is still written, and the host value goes in with its
  // port as given.
  EXPECT_EQ(upload_head("/", "files.example.org:8443", "application/octet-stream", 0, std::nullopt).view(),
            "POST / HTTP/1.1\r\n"
            "Host: files.example.org:8443\r\n"
            "Content-Type: application/octet-stream\r\n"
            "Content-Length: 0\r\n"
            "Accept: */*\r\n"
            "Connection: close\r\n"
            "\r\n");
}

}  // namespace
}  // namespace brindle_case_net_http1_test
