#include "base/testing/fake_clock.h"

namespace kavo::testing {

Clock::TimePoint FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::sleepFor(Duration d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  const TimePoint deadline = now_ + d;
  sleepers_++;
  changed_.notify_all();
  const bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
  sleepers_--;
  return reached;
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  changed_.notify_all();
}

bool FakeClock::waitForSleepers(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace kavo::testing
