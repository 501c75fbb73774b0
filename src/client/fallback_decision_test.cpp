#include "client/fallback_decision.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavo::client {
namespace {

using namespace std::chrono_literals;

// One event fed to the decision; times are counted from connecting.
struct Step {
  enum Kind { decide, up, ended } kind;
  Clock::Duration at{};
  std::optional<Clock::Duration> ackAt{};  // decide: the latest acknowledgement; none: never one
  bool start = false, stop = false;        // decide: the action expected
};

Step decideAt(Clock::Duration at, std::optional<Clock::Duration> ackAt, bool start, bool stop = false) {
  return {Step::decide, at, ackAt, start, stop};
}
Step upAt(Clock::Duration at) {
  return {Step::up, at};
}
Step endedAt(Clock::Duration at) {
  return {Step::ended, at};
}

const Clock::TimePoint kConnAt = Clock::TimePoint{} + 1h;

void run(FallbackDecision& f, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(::testing::Message() << "step " << i);
    switch (s.kind) {
      case Step::decide: {
        std::optional<Clock::TimePoint> ack;
        if (s.ackAt) ack = kConnAt + *s.ackAt;
        auto a = f.decide(kConnAt + s.at, kConnAt, ack);
        EXPECT_EQ(a.start, s.start);
        EXPECT_EQ(a.stop, s.stop);
        break;
      }
      case Step::up:
        f.sessionUp();
        break;
      case Step::ended:
        f.attemptEnded(kConnAt + s.at, std::nullopt);
        break;
    }
  }
}

TEST(FallbackDecision, WhenToStartAndStop) {
  const auto never = std::nullopt;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"UDP gets 6 s after connecting", {decideAt(6s, never, false), decideAt(6001ms, never, true)}},
      {"an acknowledgement 24.999 s old means UDP works", {decideAt(60s, 35001ms, false)}},
      {"one exactly 25 s old does not", {decideAt(60s, 35s, true)}},
      {"one attempt at a time", {decideAt(7s, never, true), decideAt(8s, never, false)}},
      {"the next attempt only after the wait",
       {decideAt(7s, never, true), endedAt(7s), decideAt(9s, never, false), decideAt(9001ms, never, true)}},
      {"closes after more than 30 s of working UDP",
       {decideAt(7s, never, true), upAt(8s), decideAt(10s, 10s, false), decideAt(40s, 30s, false),
        decideAt(40001ms, 30s, false, true)}},
      {"a 25 s gap in the acknowledgements starts the count again",
       {decideAt(7s, never, true), upAt(8s), decideAt(10s, 10s, false), decideAt(35s, 10s, false),
        decideAt(36s, 36s, false), decideAt(66s, 60s, false), decideAt(66001ms, 60s, false, true)}},
      {"an attempt whose tunnel never came up is not stopped",
       {decideAt(7s, never, true), decideAt(10s, 10s, false), decideAt(60s, 59s, false)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FallbackDecision f;
    run(f, c.steps);
  }
}

TEST(FallbackDecision, FailuresWaitLongerUpTo64sAndATunnelThatWasUpResetsTheWait) {
  FallbackDecision f;
  auto t = kConnAt + 7s;
  for (auto want : {2s, 4s, 8s, 16s, 32s, 64s, 64s}) {
    ASSERT_TRUE(f.decide(t, kConnAt, std::nullopt).start);
    f.attemptEnded(t, "fallo");
    EXPECT_EQ(f.backoff(), want);
    EXPECT_EQ(f.retryAt(), t + want);
    t += want + 1ms;
  }
  ASSERT_TRUE(f.decide(t, kConnAt, std::nullopt).start);
  f.sessionUp();
  f.attemptEnded(t + 1h, std::nullopt);
  EXPECT_EQ(f.backoff(), 2s);
  EXPECT_FALSE(f.running());
  EXPECT_FALSE(f.up());
}

TEST(FallbackDecision, TheShownFailureLastsUntilATunnelComesUp) {
  FallbackDecision f;
  auto t = kConnAt + 7s;
  ASSERT_TRUE(f.decide(t, kConnAt, std::nullopt).start);
  f.attemptEnded(t, "túnel HTTPS cerrado: EOF");
  EXPECT_EQ(f.err(), "túnel HTTPS cerrado: EOF");

  t += 3s;
  ASSERT_TRUE(f.decide(t, kConnAt, std::nullopt).start);
  f.attemptEnded(t, std::nullopt);  // cancelled: no new failure, the old one stays
  EXPECT_EQ(f.err(), "túnel HTTPS cerrado: EOF");

  t += 5s;  // after the second, longer wait
  ASSERT_TRUE(f.decide(t, kConnAt, std::nullopt).start);
  f.sessionUp();
  EXPECT_TRUE(f.up());
  EXPECT_EQ(f.err(), "");
}

TEST(FallbackDecision, ANewConnectionForgetsTheWaitButNotTheAttemptStillEnding) {
  FallbackDecision f;
  auto t = kConnAt + 7s;
  ASSERT_TRUE(f.decide(t, kConnAt, std::nullopt).start);
  f.attemptEnded(t, "fallo");
  ASSERT_TRUE(f.decide(t + 3s, kConnAt, std::nullopt).start);  // this one is still ending

  f.reset();
  EXPECT_EQ(f.backoff(), Clock::Duration{});
  EXPECT_EQ(f.retryAt(), Clock::TimePoint{});
  EXPECT_EQ(f.err(), "");
  EXPECT_TRUE(f.running());
  const auto reconnected = t + 4s;
  EXPECT_FALSE(f.decide(reconnected + 7s, reconnected, std::nullopt).start);
  f.attemptEnded(reconnected + 7s, std::nullopt);
  EXPECT_EQ(f.backoff(), 2s);
}

}  // namespace
}  // namespace kavo::client
