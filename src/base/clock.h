#pragma once
// A monotonic clock that tests can replace (see testing/fake_clock.h).

#include <chrono>
#include <stop_token>

namespace kavo {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Waits for `d`, or less when `stop` is requested; false when stopped early.
  virtual bool sleepFor(Duration d, std::stop_token stop = {}) = 0;
};

// The steady clock of the machine; one object, usable from any thread.
Clock& systemClock();

}  // namespace kavo
