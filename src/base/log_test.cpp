/*
 * Checks the logging front through scoped captures: what a record keeps, which levels pass, and
 * that captures follow one another without sharing records.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

namespace {

namespace log = base::log;

TEST(Log, CaptureSeesFieldsAndRestoresOnExit) {
  {
    log::ScopedCapture cap;
    // The unsigned 12u and the bool are stored with their types and become text when field() is
    // asked.
    log::info("vellum_net", "outbound https", {{"dest", "example.org"}, {"bytes", 12u}, {"ok", true}});
    auto recs = cap->with_message("outbound https");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].target, "vellum_net");
    EXPECT_EQ(recs[0].field("dest"), "example.org");
    EXPECT_EQ(recs[0].field("bytes"), "12");
    EXPECT_EQ(recs[0].field("ok"), "true");
    EXPECT_FALSE(recs[0].has("method"));
  }
  // Outside the scope the capture no longer receives anything.
  log::ScopedCapture outer;
  log::warn("t", "after");
  EXPECT_EQ(outer->records().size(), 1u);
}

// The threshold is inclusive: warn itself passes, so the error record is recs[1].
TEST(Log, LevelFilters) {
  log::ScopedCapture cap(log::Level::warn);
  log::debug("t", "d");
  log::info("t", "i");
  log::warn("t", "w");
  log::error("t", "e", {{"n", -3}});
  auto recs = cap->records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].field("n"), "-3");
}

}  // namespace
