#pragma once
// A clock that moves only when a test says so.

#include <condition_variable>
#include <mutex>

#include "base/clock.h"

namespace kavo::testing {

class FakeClock final : public Clock {
 public:
  // Starts well past the epoch, so that code treating a zero time point as "never" still works.
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::hours(1000))) : now_(start) {}

  TimePoint now() const override;
  // Blocks until the clock has been advanced by `d` from now, or `stop` is requested.
  bool sleepFor(Duration d, std::stop_token stop = {}) override;

  // Moves the clock forward and wakes the sleepers whose time has come.
  void advance(Duration d);
  // Waits, in real time up to `timeout`, until at least `n` threads are inside sleepFor: the
  // code under test has reached its wait. False on timeout.
  bool waitForSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  mutable std::mutex mu_;  // guards now_ and sleepers_
  std::condition_variable_any changed_;
  TimePoint now_;
  size_t sleepers_ = 0;
};

}  // namespace kavo::testing
