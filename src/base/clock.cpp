#include "base/clock.h"

#include <condition_variable>
#include <mutex>

namespace kavo {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  bool sleepFor(Duration d, std::stop_token stop) override {
    // Each call waits on its own variable: nothing but the stop request ever wakes it.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace kavo
