#include "app/origins/origins.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "json/tree.hpp"

namespace app::origins::brindle_case_app_origins_origins_test {
namespace {

TEST(AllowedOrigins, TheAppOriginAlone) {
  auto list = allowed_origins();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].serialize(), "https://app.brindle.invalid");
}

TEST(IsAllowedOrigin, AppOriginCases) {
  auto list = allowed_origins();
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://app.brindle.invalid/", true},
      {"https://app.brindle.invalid/index.html", true},
      {"https://app.brindle.invalid:443/guilds/1?x#y", true},  // the default port
      {"HTTPS://APP.Brindle.INVALID/x", true},                 // the parser lower-cases
      {"https://app.brindle.invalid./", false},                // another host text
      {"http://app.brindle.invalid/", false},
      {"https://app.brindle.invalid:8080/", false},
      {"wss://app.brindle.invalid/", false},
      {"https://vmedia.brindle.invalid/avatar/x", false},
      {"https://user@app.brindle.invalid/", true},             // credentials are not part of the origin
      {"about:blank", false},
      {"about:blank#x", false},
      {"data:text/html,<p>x", false},
      {"mailto:a@b.example", false},
      {"blob:https://app.brindle.invalid/123", true},          // a blob's origin is its creator's
      {"blob:null/123", false},
      {"file:///index.html", false},
      {"javascript:alert(1)", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_origin(*list, c.url), c.allowed) << c.url;
}

// URLs of the web-platform-tests data with the origins Node's URL gives
// them: each is allowed by a list holding its own origin (when that is a
// tuple), and by the app's list only when it is the app origin.
TEST(IsAllowedOrigin, AgreesWithNodesOrigins) {
  std::ifstream in(std::string(BRINDLE_TEST_DATA_DIR) + "/wpt-url/origins-subset.json");
  ASSERT_TRUE(in);
  auto data = json::parse_value(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(data && data->is_array());
  auto app = allowed_origins();
  int checked = 0;
  for (const auto& e : data->as_array()) {
    const auto* origin = e.find("origin");
    const auto* href = e.find("href");
    if (!origin || !origin->is_string() || !href || !href->is_string()) continue;
    const bool tuple = origin->as_string() != "null";
    if (tuple) {
      auto own = proto::url::parse(origin->as_string());
      ASSERT_TRUE(own) << origin->as_string();
      EXPECT_TRUE(is_allowed_origin({own->origin()}, href->as_string())) << href->as_string();
    }
    EXPECT_EQ(is_allowed_origin(*app, href->as_string()), origin->as_string() == "https://app.brindle.invalid")
        << href->as_string();
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace app::origins
