#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "os/signals.h"

namespace kavo::os {
namespace {

std::atomic<int> earlierHandlerRan{0};
void earlierHandler(int) {
  earlierHandlerRan++;
}

bool firesWithin(const StopSignal& s, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!s.token().stop_requested()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(StopSignal, FiresOnInterruptAndTerminationThenGivesTheSignalsBack) {
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction earlier {};
    earlier.sa_handler = earlierHandler;
    sigemptyset(&earlier.sa_mask);
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(sig, &earlier, &saved), 0);
    earlierHandlerRan = 0;
    {
      StopSignal stop;
      EXPECT_FALSE(stop.token().stop_requested());
      ASSERT_EQ(::raise(sig), 0);
      EXPECT_TRUE(firesWithin(stop, std::chrono::seconds(5))) << sig;
      EXPECT_EQ(earlierHandlerRan, 0) << sig;
      // A second one while shutting down changes nothing.
      ASSERT_EQ(::raise(sig), 0);
    }
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_EQ(earlierHandlerRan, 1) << sig;
    ::sigaction(sig, &saved, nullptr);
  }
}

}  // namespace
}  // namespace kavo::os
