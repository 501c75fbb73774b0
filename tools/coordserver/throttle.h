#pragma once
// Counts events per key (a source address, a network) over a sliding window of time, to refuse
// what comes too often.
//
// A caller takes a place before the costly work it guards and gives it back when the event turns
// out not to count (a password that was right), so that requests in flight at the same time cannot
// overrun the limit. Keys whose events have all left the window are forgotten.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.h"

namespace kavo::coord {

class SlidingWindow {
 public:
  SlidingWindow(size_t limit, Clock::Duration window, Clock& clock)
      : limit_(limit), window_(window), clock_(clock) {}

  // Takes a place for one event of `key` now; nothing when the key already has `limit` events in
  // the window. A limit of 0 refuses every event.
  std::optional<Clock::TimePoint> take(const std::string& key);
  // Gives back the place taken at `when`.
  void giveBack(const std::string& key, Clock::TimePoint when);

 private:
  void prune(std::deque<Clock::TimePoint>& events, Clock::TimePoint now) const;
  void forgetIdle(Clock::TimePoint now);  // with mu_ held

  const size_t limit_;
  const Clock::Duration window_;
  Clock& clock_;

  std::mutex mu_;  // guards the fields below; never held with another lock
  std::unordered_map<std::string, std::deque<Clock::TimePoint>> events_;  // oldest first
  Clock::TimePoint lastForget_{};
};

}  // namespace kavo::coord
