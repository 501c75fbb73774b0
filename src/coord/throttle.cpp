#include "coord/throttle.h"

#include <iterator>

namespace kavo::coord {

void SlidingWindow::prune(Events& events, Clock::TimePoint now) const {
  while (!events.counted.empty() && now - events.counted.front() >= window_) events.counted.pop_front();
}

// Once a window, every key is looked at, so that the keys of one-off visitors do not pile up.
void SlidingWindow::forgetIdle(Clock::TimePoint now) {
  if (now - lastForget_ < window_) return;
  lastForget_ = now;
  for (auto it = events_.begin(); it != events_.end();) {
    prune(it->second, now);
    const bool idle = it->second.counted.empty() && it->second.inFlight == 0;
    it = idle ? events_.erase(it) : std::next(it);
  }
}

SlidingWindow::Reservation SlidingWindow::reserve(const std::string& key) {
  const auto giveUp = std::chrono::steady_clock::now() + kFlightWait;
  std::unique_lock lock(mu_);
  forgetIdle(clock_.now());
  for (;;) {
    const auto now = clock_.now();
    Events& events = events_[key];
    prune(events, now);
    if (events.counted.size() >= limit_) {
      const auto retry = events.counted.empty() ? window_ : events.counted.front() + window_ - now;
      if (events.counted.empty() && events.inFlight == 0) events_.erase(key);
      return {false, retry};
    }
    if (events.counted.size() + events.inFlight < limit_) {
      ++events.inFlight;
      return {true, {}};
    }
    // Full with attempts in flight: one of them ends soon, as a failure or not.
    if (ended_.wait_until(lock, giveUp) == std::cv_status::timeout) return {false, std::chrono::seconds(1)};
  }
}

void SlidingWindow::end(const std::string& key, bool counts) {
  {
    std::lock_guard lock(mu_);
    auto it = events_.find(key);
    if (it == events_.end() || it->second.inFlight == 0) return;
    Events& events = it->second;
    --events.inFlight;
    if (counts) events.counted.push_back(clock_.now());
    if (events.counted.empty() && events.inFlight == 0) events_.erase(it);
  }
  ended_.notify_all();
}

void SlidingWindow::count(const std::string& key) {
  end(key, true);
}

void SlidingWindow::release(const std::string& key) {
  end(key, false);
}

}  // namespace kavo::coord
