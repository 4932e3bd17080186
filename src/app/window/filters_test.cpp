/*
 * Checks the navigation filter together with the warning it logs, and the external-link check with
 * its length limit and its normalised output.
 */
#include "app/window/filters.hpp"

#include <gtest/gtest.h>

#include "app/origins/origins.hpp"
#include "base/log.hpp"

namespace app::window::brindle_case_app_window_filters_test {
namespace {

TEST(NavigationFilter, OwnPagesAndBlankOnly) {
  auto allowed = origins::allowed_origins();
  auto capture = base::log::Capture::install();
  struct Case {
    std::string_view url;
    bool allowed;
    std::string_view scheme;  // of the WARN when refused
  };
  const Case cases[] = {
      {"https://app.brindle.invalid/", true, ""},
      {"https://app.brindle.invalid/index.html", true, ""},
      {"about:blank", true, ""},
      {"about:blank#x", false, "about"},
      {"about:srcdoc", false, "about"},
      {"https://chat.example.org/", false, "https"},
      {"http://app.brindle.invalid/", false, "http"},
      {"data:text/html,x", false, "data"},
      {"file:///etc/passwd", false, "file"},
  };
  for (const auto& c : cases) {
    // The capture lasts for the whole test, so it is emptied to count only this case's warnings.
    capture->clear();
    EXPECT_EQ(navigation_filter(*allowed, c.url), c.allowed) << c.url;
    auto warns = capture->with_message("navigation blocked");
    if (c.allowed) {
      EXPECT_TRUE(warns.empty()) << c.url;
    } else {
      // ASSERT stops the test here, as warns[0] below needs an entry.
      ASSERT_EQ(warns.size(), 1u) << c.url;
      EXPECT_EQ(warns[0].field("scheme"), c.scheme);
      EXPECT_EQ(warns[0].fields.size(), 1u);  // never the whole URL
    }
  }
}

TEST(ExternalLink, PlainWebLinksOnly) {
  // The prefix is 18 bytes, which leaves 2030 for the path and makes the full link exactly 2048.
  const std::string long_path(2048 - std::string_view("https://a.example/").size(), 'p');
  struct Case {
    std::string text;
    std::optional<std::string> link;
  };
  // Around the limit: with one "p" less and a trailing space the raw text is 2048 bytes and trims
  // to 2047, so it passes. With two less and "é", 2046 + 2 bytes pass the first check, but the
  // letter becomes six bytes when percent-encoded, giving 2052, which the check after parsing
  // refuses. Accepted links are compared in parsed form: lower-case scheme and host, and a "/" for
  // an empty path.
  const Case cases[] = {
      {"https://chat.example.org/invite/x", "https://chat.example.org/invite/x"},
      {"  http://Example.ORG  ", "http://example.org/"},
      {"https://a.example/" + long_path, "https://a.example/" + long_path},
      {"https://a.example/" + long_path + "q", std::nullopt},      // 2049 bytes
      {"https://a.example/" + long_path.substr(1) + " ", "https://a.example/" + long_path.substr(1)},
      {"https://a.example/" + long_path.substr(2) + "é", std::nullopt},  // 2048 bytes, but longer encoded
      {"https://user:pw@a.example/", std::nullopt},
      {"https://user@a.example/", std::nullopt},
      {"mailto:a@b.example", std::nullopt},
      {"data:text/html,x", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"HTTPS://a.example", "https://a.example/"},
      {"/relative", std::nullopt},
      {"", std::nullopt},
  };
  // The text is cut to 60 bytes to keep a failure message for the long links readable.
  for (const auto& c : cases) EXPECT_EQ(check_external_link(c.text), c.link) << c.text.substr(0, 60);
}

}  // namespace
}  // namespace app::window
