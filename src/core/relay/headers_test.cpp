/*
 * Checks both header helpers on fields built in memory, with no parsing or socket involved.
 */
#include "core/relay/headers.hpp"

#include <gtest/gtest.h>

namespace core::relay {
namespace {

boost::beast::http::fields head(std::vector<std::pair<std::string, std::string>> hs) {
  boost::beast::http::fields f;
  // insert, unlike set, keeps an earlier field of the same name, which the repeated Connection
  // case relies on.
  for (auto& [n, v] : hs) f.insert(n, v);
  return f;
}

TEST(FindHeader, TokensInCommaListsInAnyCase) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  };
  // "upgraded" must fail: a whole item is compared, not its start.
  const Case cases[] = {
      {{{"cOnNeCtIoN", "keep-alive, Upgrade"}}, true},
      {{{"Connection", "  UPGRADE  "}}, true},
      {{{"Connection", "keep-alive"}, {"Connection", "upgrade"}}, true},  // a repeated header
      {{{"Connection", "keep-alive,upgraded"}}, false},
      {{{"Connection", "keep-alive"}}, false},
      {{{"Upgrade", "websocket"}}, false},  // another header's name
      {{{"Connection", ""}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(find_header(head(c.headers), "connection", "upgrade"), c.want);
}

TEST(CollectHeaders, InOrderWithInvalidBytesReplaced) {
  // The literal is split after \xff because b is a hex digit and would otherwise join the escape.
  auto got = collect_headers(head({{"Host", "127.0.0.1:9"}, {"X-Odd", "a\xff" "b"}, {"accept", "*/*"}}));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Host", "127.0.0.1:9"}, {"X-Odd", "a\xef\xbf\xbd" "b"}, {"accept", "*/*"}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace core::relay
