/*
 * Feeds literal HTTP answers and header lists to the upstream parser and checks the results, with
 * no socket or coroutine involved. The first test flattens each result, answer or error, into one
 * line of text and compares it with the wanted line. The others probe the header count a head may
 * have, and header lookup by name. The tests share no state, so their order does not matter.
 */
#include "core/relay/upstream.hpp"

#include <gtest/gtest.h>

namespace core::relay::brindle_case_core_relay_upstream_test {
namespace {

// Framing is chosen in a fixed order: a HEAD stops after status and type, then exactly "chunked"
// wins over Content-Length, then a readable length cuts the body, else the rest is taken. An
// unreadable length such as "five" or "-1" therefore falls through to the rest, while an
// unreadable chunk size is an error.
TEST(ParseUpstreamResponse, HeadBodyAndTheirFaults) {
  struct Row {
    std::string name;
    std::string data;
    bool is_head = false;
    // A TYPE of "-" means no content type was passed on, either because none was sent or because
    // it held an unprintable byte.
    std::string want;  // "STATUS|TYPE|BODY" or "error TEXT"
  };
  const std::string h = "HTTP/1.1 200 OK\r\n";
  // Chunk sizes are hexadecimal, so "1a" announces 26 bytes, hence the 26 z's. In "3\r\nabcXY0"
  // the size 3 takes "abc", XY is skipped unchecked where a line break belongs, and "0" ends the
  // body. "0x1a" fails because the number parser stops at the x.
  const Row rows[] = {
      {"plain", h + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\nhello", false,
       "200|text/plain; charset=utf-8|hello"},
      {"no length: the rest", h + "\r\nall of it", false, "200|-|all of it"},
      {"HTTP/1.0 and no reason", "HTTP/1.0 201\r\n\r\nx", false, "201|-|x"},
      {"an empty reason", "HTTP/1.1 500 \r\n\r\n", false, "500|-|"},
      {"length +5 with 7 bytes", h + "Content-Length: +5\r\n\r\n1234567", false, "200|-|12345"},
      {"length 5 with 3 bytes", h + "Content-Length: 5\r\n\r\n123", false, "error short upstream body"},
      {"length five", h + "Content-Length: five\r\n\r\n123", false, "200|-|123"},
      {"length -1", h + "Content-Length: -1\r\n\r\n123", false, "200|-|123"},
      {"a HEAD's length is not checked", h + "Content-Length: 10\r\n\r\n", true, "200|-|"},
      {"a HEAD drops body bytes", h + "Content-Length: 3\r\n\r\nabc", true, "200|-|"},
      {"chunked", h + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n", false, "200|-|abc"},
      {"Chunked in any case", h + "Transfer-Encoding: ChUnKeD\r\nContent-Length: 1\r\n\r\n2\r\nab\r\n0\r\n\r\n", false,
       "200|-|ab"},
      {"gzip, chunked is not chunked", h + "Transfer-Encoding: gzip, chunked\r\nContent-Length: 4\r\n\r\n3\r\nabc", false,
       "200|-|3\r\na"},
      {"gzip, chunked without a length", h + "Transfer-Encoding: gzip, chunked\r\n\r\n1\r\na\r\n", false,
       "200|-|1\r\na\r\n"},
      {"size with an extension", h + "Transfer-Encoding: chunked\r\n\r\n1a;name=value\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n",
       false, "200|-|" + std::string(26, 'z')},
      {"size upper case with blanks", h + "Transfer-Encoding: chunked\r\n\r\n 1A \r\n" + std::string(26, 'z') + "\r\n0\r\n",
       false, "200|-|" + std::string(26, 'z')},
      {"size with a plus", h + "Transfer-Encoding: chunked\r\n\r\n+1a\r\n" + std::string(26, 'z') + "\r\n0\r\n", false,
       "200|-|" + std::string(26, 'z')},
      {"size 0x1a", h + "Transfer-Encoding: chunked\r\n\r\n0x1a\r\n" + std::string(26, 'z') + "\r\n0\r\n", false,
       "error bad chunked body"},
      {"size -1", h + "Transfer-Encoding: chunked\r\n\r\n-1\r\nz\r\n0\r\n", false, "error bad chunked body"},
      {"an empty size line", h + "Transfer-Encoding: chunked\r\n\r\n\r\nz\r\n0\r\n", false, "error bad chunked body"},
      {"a size over 64 bits", h + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", false, "error bad chunked body"},
      {"a chunk cut short", h + "Transfer-Encoding: chunked\r\n\r\n5\r\nabc", false, "error bad chunked body"},
      {"no final chunk", h + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n", false, "error bad chunked body"},
      {"trailers are ignored", h + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: 1\r\n\r\njunk", false, "200|-|a"},
      {"two content types: the first", h + "Content-Type: a/b\r\nContent-Type: c/d\r\n\r\n", false, "200|a/b|"},
      {"a tab drops the type", h + "Content-Type: a/b;\tc\r\n\r\nx", false, "200|-|x"},
      {"a byte above 0x7e drops the type", h + "Content-Type: a/\xc3\xa9\r\n\r\nx", false, "200|-|x"},
      {"nothing at all", "", false, "error malformed upstream response head"},
      {"a cut head", h + "Content-Length: 1\r\n", false, "error malformed upstream response head"},
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", false, "error malformed upstream response head"},
      {"a two-digit status", "HTTP/1.1 20 OK\r\n\r\n", false, "error malformed upstream response head"},
      {"a bad header line", h + "oops\r\n\r\n", false, "error malformed upstream response head"},
  };
  for (const auto& row : rows) {
    // Names the row in a failure message; EXPECT_EQ does not stop the loop, so later rows still
    // run.
    SCOPED_TRACE(row.name);
    const auto got = parse_upstream_response(row.data, row.is_head);
    const std::string text = got ? std::to_string(got->status) + "|" + got->content_type.value_or("-") + "|" + got->body
                                 : "error " + got.error();
    EXPECT_EQ(text, row.want);
  }
}

// The 64 lines run from X-0 to X-63, and the head is left without its blank line so that the
// second check can add a 65th header.
TEST(ParseUpstreamResponse, SixtyFourHeadersAndNoMore) {
  std::string head = "HTTP/1.1 204 No Content\r\n";
  for (int i = 0; i < 64; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_TRUE(parse_upstream_response(head + "\r\n", false));
  EXPECT_FALSE(parse_upstream_response(head + "X-65: v\r\n\r\n", false));
}

TEST(HeaderValue, FirstOfItsNameTrimmed) {
  const RawHeaders hs = {{"X-A", " \xe2\x80\x83one\t"}, {"x-a", "two"}, {"X-B", "a\xff"}};
  EXPECT_EQ(header_value(hs, "x-A"), "one");  // U+2003 is white space too
  // The stray 0xff byte becomes U+FFFD, three bytes in UTF-8, because this lookup makes valid text
  // of the value before trimming it.
  EXPECT_EQ(header_value(hs, "x-b"), "a\xef\xbf\xbd");
  // An absent header gives no value, which callers can tell from an empty one.
  EXPECT_FALSE(header_value(hs, "x-c"));
}

}  // namespace
}  // namespace core::relay
