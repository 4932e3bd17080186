/*
 * Runs home_instance_from on blank, valid and broken specifications and checks both the result and
 * the log. A blank one gives nothing and stays quiet, while a broken one gives nothing and leaves
 * exactly one error record.
 */
#include "app/home.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace app::home::brindle_case_app_home_test {
namespace {

TEST(HomeInstance, FromTheBuiltSpecification) {
  const std::string pin(43, 'A');
  struct Case {
    std::string spec;
    bool found;
    bool logged;
  } cases[] = {
      {"", false, false},
      {"   \t ", false, false},
      {" host=chat.example.org;pin=" + pin + ";label=Our place ", true, false},
      {"host=chat.example.org;label=Our place", true, false},
      {"host=;label=x", false, true},
      {"nonsense", false, true},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that the record count belongs to that case alone.
    base::log::ScopedCapture logs;
    auto got = home_instance_from(c.spec);
    EXPECT_EQ(got.has_value(), c.found) << c.spec;
    auto records = logs->with_message("home instance spec ignored");
    ASSERT_EQ(records.size(), c.logged ? 1u : 0u) << c.spec;
    if (c.logged) {
      EXPECT_EQ(records[0].target, "Brindle::home");
      EXPECT_EQ(records[0].level, base::log::Level::error);
      EXPECT_EQ(records[0].field("source"), "built in");
      EXPECT_FALSE(records[0].field("error").empty());
    }
    // Both accepted rows name the same host and label, one with a pin and one without, so the same
    // checks serve both.
    if (got) {
      EXPECT_EQ(got->host, "chat.example.org");
      EXPECT_EQ(got->label, "Our place");
    }
  }
}

}  // namespace
}  // namespace app::home
