#include "client/registration_decision.h"

#include <gtest/gtest.h>

#include <vector>

#include "client/fallback_decision.h"

namespace kavo::client {
namespace {

using namespace std::chrono_literals;

const Clock::TimePoint kConnAt = Clock::TimePoint{} + 1h;

// One tick of the main loop; times are counted from connecting.
struct Tick {
  Clock::Duration at;
  std::optional<Clock::Duration> ackAt;  // the latest acknowledgement; none: never one
  bool send, warn;                       // the action expected
};

TEST(RegistrationDecision, WhenToSendAndWarn) {
  const auto never = std::nullopt;
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
  } cases[] = {
      {"a silent server gets one every tick, and the warning after 12 s",
       {{1s, never, true, false},
        {2s, never, true, false},
        {12s, never, true, false},
        {13s, never, true, true}}},
      {"once heard, one per 10 s",
       {{1s, never, true, false},
        {2s, 1s, false, false},
        {10s, 1s, false, false},
        {11s, 1s, true, false},
        {12s, 11s, false, false},
        {20s, 11s, false, false},
        {21s, 11s, true, false}}},
      {"an acknowledgement 30 s old no longer counts: every tick again, and the warning",
       {{1s, never, true, false},
        {2s, 1s, false, false},
        {11s, 1s, true, false},
        {21s, 1s, true, false},
        {30s, 1s, false, false},
        {31s, 1s, true, true},
        {32s, 1s, true, true}}},
      {"the first tick after a long silence sends, then the keepalive pace holds",
       {{40s, 11s, true, false}, {41s, 12s, false, false}, {50s, 21s, true, false}}},
      {"an old acknowledgement of an earlier connection does not warn in the first 12 s",
       {{5s, -1min, true, false}, {12s, -1min, true, false}, {13s, -1min, true, true}}},
  };
  for (const auto& c : cases) {
    RegistrationDecision d;
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      const Tick& t = c.ticks[i];
      std::optional<Clock::TimePoint> ack;
      if (t.ackAt) ack = kConnAt + *t.ackAt;
      auto a = d.decide(kConnAt + t.at, kConnAt, ack);
      EXPECT_EQ(a.send, t.send) << c.name << ", tick " << i;
      EXPECT_EQ(a.warnSilent, t.warn) << c.name << ", tick " << i;
    }
  }
}

// Registration's window is longer than the tunnel's: between the two the tunnel starts while
// registrations still go out at the keepalive pace.
TEST(RegistrationDecision, TheServerHearsUsLongerThanUdpCountsAsWorkingForTheTunnel) {
  const auto ack = kConnAt;
  struct Case {
    Clock::Duration since;
    bool heard, works;
  } cases[] = {{24s, true, true}, {25s, true, false}, {29s, true, false}, {30s, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(serverHearsUs(ack, ack + c.since), c.heard) << c.since.count();
    EXPECT_EQ(udpWorks(ack, ack + c.since), c.works) << c.since.count();
  }
  EXPECT_FALSE(serverHearsUs(std::nullopt, ack));
}

}  // namespace
}  // namespace kavo::client
