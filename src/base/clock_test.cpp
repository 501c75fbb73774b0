#include "base/clock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/fake_clock.h"

namespace kavo {
namespace {

using namespace std::chrono_literals;

TEST(SystemClock, SleepsAndWakesEarlyOnStop) {
  Clock& clock = systemClock();
  const auto start = clock.now();
  EXPECT_TRUE(clock.sleepFor(20ms));
  EXPECT_GE(clock.now() - start, 20ms);

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  const auto before = clock.now();
  EXPECT_FALSE(clock.sleepFor(1h, stop.get_token()));
  EXPECT_LT(clock.now() - before, 10s);
}

TEST(FakeClock, SleepersWakeOnlyWhenTheirTimeComes) {
  testing::FakeClock clock;
  const auto start = clock.now();
  std::atomic<bool> woke = false;
  std::jthread sleeper([&] {
    EXPECT_TRUE(clock.sleepFor(3s));
    woke = true;
  });
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(2s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.now() - start, 3s);
}

TEST(FakeClock, StopEndsASleepEarly) {
  testing::FakeClock clock;
  std::jthread sleeper([&](std::stop_token stop) { EXPECT_FALSE(clock.sleepFor(1h, stop)); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  sleeper.request_stop();
  sleeper.join();
  EXPECT_FALSE(clock.waitForSleepers(1, 0ms));
}

}  // namespace
}  // namespace kavo
