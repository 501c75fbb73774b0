#include "throttle.h"

#include <algorithm>
#include <iterator>

namespace kavo::coord {

void SlidingWindow::prune(std::deque<Clock::TimePoint>& events, Clock::TimePoint now) const {
  while (!events.empty() && now - events.front() >= window_) events.pop_front();
}

// Once a window, every key is looked at, so that the keys of one-off visitors do not pile up.
void SlidingWindow::forgetIdle(Clock::TimePoint now) {
  if (now - lastForget_ < window_) return;
  lastForget_ = now;
  for (auto it = events_.begin(); it != events_.end();) {
    prune(it->second, now);
    it = it->second.empty() ? events_.erase(it) : std::next(it);
  }
}

std::optional<Clock::TimePoint> SlidingWindow::take(const std::string& key) {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  forgetIdle(now);
  auto& events = events_[key];
  prune(events, now);
  if (events.size() >= limit_) {
    if (events.empty()) events_.erase(key);
    return std::nullopt;
  }
  events.push_back(now);
  return now;
}

void SlidingWindow::giveBack(const std::string& key, Clock::TimePoint when) {
  std::lock_guard lock(mu_);
  auto it = events_.find(key);
  if (it == events_.end()) return;
  auto& events = it->second;
  if (auto e = std::find(events.begin(), events.end(), when); e != events.end()) events.erase(e);
  if (events.empty()) events_.erase(it);
}

}  // namespace kavo::coord
