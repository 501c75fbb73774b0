#pragma once
// Counts events per key (a source address, a network) over a sliding window of time, to refuse
// what comes too often.
//
// A caller reserves a place before the costly work it guards (a password check) and, once the
// outcome is known, either counts it as an event (a wrong password) or releases it (a right one).
// Places in flight are bounded with the events, so that attempts at the same time cannot overrun
// the limit; but only counted events refuse: an attempt that finds the window full of attempts
// still in flight waits for one of them to end. Keys with nothing counted or in flight are
// forgotten.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/clock.h"

namespace kavo::coord {

class SlidingWindow {
 public:
  // How long, in real time, an attempt waits at most for the attempts in flight ahead of it.
  static constexpr std::chrono::seconds kFlightWait{5};

  SlidingWindow(size_t limit, Clock::Duration window, Clock& clock)
      : limit_(limit), window_(window), clock_(clock) {}

  struct Reservation {
    bool taken = false;
    Clock::Duration retryAfter{};  // when refused: how long until a place is expected to be free
  };

  // Reserves a place for an attempt of `key`. Refused at once when the counted events fill the
  // window (a limit of 0 refuses every attempt); waits, up to kFlightWait, while the window is full
  // with attempts in flight.
  Reservation reserve(const std::string& key);
  // Ends a reserved attempt: it counts as an event from now on, or it leaves no trace.
  void count(const std::string& key);
  void release(const std::string& key);

 private:
  struct Events {
    std::deque<Clock::TimePoint> counted;  // oldest first
    size_t inFlight = 0;
  };

  void prune(Events& events, Clock::TimePoint now) const;
  void forgetIdle(Clock::TimePoint now);  // with mu_ held
  void end(const std::string& key, bool counts);

  const size_t limit_;
  const Clock::Duration window_;
  Clock& clock_;

  std::mutex mu_;                  // guards the fields below; never held with another lock
  std::condition_variable ended_;  // an attempt in flight has ended
  std::unordered_map<std::string, Events> events_;
  Clock::TimePoint lastForget_{};
};

}  // namespace kavo::coord
