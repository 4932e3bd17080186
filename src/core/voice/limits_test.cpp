/*
 * Feeds timed reports to the two filters and checks which ones pass. The instants are made by hand
 * from a fixed zero, so nothing sleeps and the edges of a window can be hit to the millisecond.
 * Within a timeline one filter object takes all the steps, so each result depends on the reports
 * accepted before it.
 */
#include "core/voice/limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::voice::brindle_case_core_voice_limits_test {
namespace {

using namespace std::chrono_literals;

Instant at(std::chrono::milliseconds ms) { return Instant{} + ms; }

const VoiceGate kConnected{true, false};

TEST(SpeakingLimiter, FollowsItsTimeline) {
  struct Step {
    bool on;
    std::chrono::milliseconds t;
    bool want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"four in a second, then an on is one too many",
       {{true, 0ms, true}, {false, 100ms, true}, {true, 200ms, true}, {false, 300ms, true}, {true, 400ms, false}}},
      {"an on in a row is refused, however late",
       {{true, 0ms, true}, {true, 5000ms, false}, {false, 5001ms, true}, {true, 5002ms, true}}},
      {"an off needs an on before it", {{false, 0ms, false}, {true, 10ms, true}, {false, 20ms, true}, {false, 30ms, false}}},
      {"the window slides: a report a whole second old no longer counts",
       {{true, 0ms, true},
        {false, 100ms, true},
        {true, 200ms, true},
        {false, 300ms, true},
        {true, 999ms, false},
        {true, 1000ms, true}}},
      {"an off is refused only with five in the window",
       {{true, 0ms, true},
        {false, 10ms, true},
        {true, 20ms, true},
        {false, 30ms, true},
        {true, 1005ms, true},   // the first has left the window
        {false, 1006ms, true},  // four in the window: an off still passes
        {true, 1007ms, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new limiter for each case, as an earlier on would make the next case's first on a repeat.
    SpeakingLimiter lim;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      EXPECT_EQ(lim.allow(s.on, at(s.t), kConnected), s.want) << "step " << i;
    }
  }
}

TEST(SpeakingLimiter, NeedsAConnectionAndNoSelfMuteForOn) {
  SpeakingLimiter lim;
  // Neither refusal may leave a mark: if one did, the on that follows at the same instant would be
  // refused as a repeat.
  EXPECT_FALSE(lim.allow(true, at(0ms), VoiceGate{false, false}));
  EXPECT_FALSE(lim.allow(true, at(0ms), VoiceGate{true, true}));
  EXPECT_TRUE(lim.allow(true, at(0ms), kConnected));
  EXPECT_TRUE(lim.allow(false, at(1ms), VoiceGate{true, true})) << "going quiet while muted is fine";
}

TEST(RttReporter, FollowsItsTimeline) {
  struct Step {
    std::uint32_t rtt;
    std::chrono::milliseconds t;
    bool want;
  };
  // Changes are measured from the last accepted value: 105 is refused, so 115 is compared with 100
  // and passes with 15 ms. 130 at 14 s comes only 2 s after that report and passes at 18 s. 119 is
  // 11 ms away but 4.999 s late at first, then exactly 5 s.
  const Step steps[] = {
      {100, 0ms, true},  {105, 10'000ms, false}, {115, 12'000ms, true},
      {130, 14'000ms, false}, {130, 18'000ms, true}, {119, 22'999ms, false},
      {119, 23'000ms, true},  // exactly 11 ms and 5 s
  };
  RttReporter r;
  for (const auto& s : steps) EXPECT_EQ(r.allow(s.rtt, at(s.t), kConnected), s.want) << s.rtt << " at " << s.t.count();
  RttReporter off;
  // A default gate is not connected, so even the first report is refused.
  EXPECT_FALSE(off.allow(100, at(0ms), VoiceGate{}));
  EXPECT_TRUE(off.allow(100, at(0ms), kConnected)) << "a refused report does not count as the first";
}

}  // namespace
}  // namespace core::voice
