#pragma once
// The bookkeeping behind the HTTPS fallback tunnel: when to start an attempt, when to close a
// tunnel that is no longer needed, and how long to wait after an attempt. It does no I/O and has
// no lock of its own: the engine holds it under its state lock, feeds it the time and what
// happened, and starts or cancels the attempt threads itself.

#include <optional>
#include <string>

#include "base/clock.h"

namespace kavo::client {

// UDP works when the server acknowledged a registration less than 25 s ago. `ackAt` is the time
// of the latest acknowledgement; none when the server has never answered over UDP.
bool udpWorks(std::optional<Clock::TimePoint> ackAt, Clock::TimePoint now);

class FallbackDecision {
 public:
  // What the engine must do after a decision.
  struct Action {
    bool start = false;  // start an attempt (the decision now counts it as running)
    bool stop = false;   // cancel the running attempt: UDP has worked long enough again
  };

  // The decision of the main loop's one-second tick. `connAt` is when the connection was made,
  // `ackAt` as for udpWorks.
  Action decide(Clock::TimePoint now, Clock::TimePoint connAt, std::optional<Clock::TimePoint> ackAt);
  // The attempt's tunnel is connected and registered.
  void sessionUp();
  // The attempt has ended at `now`; `err` is the failure the user is shown, none when it ended
  // quietly (cancelled). Schedules the next attempt.
  void attemptEnded(Clock::TimePoint now, std::optional<std::string> err);
  // A new connection: no wait, no failure, no stretch of working UDP. An attempt of the last
  // connection may still be ending; it stays counted as running until it reports its end.
  void reset();

  bool running() const { return running_; }
  bool up() const { return up_; }
  const std::string& err() const { return err_; }  // the last tunnel failure; empty after a success
  Clock::TimePoint retryAt() const { return retryAt_; }
  Clock::Duration backoff() const { return backoff_; }

 private:
  Clock::TimePoint udpOKSince_{};  // start of the current stretch of working UDP; zero: not working
  bool running_ = false;           // an attempt or session is in progress
  bool up_ = false;                // the tunnel is connected and registered
  Clock::TimePoint retryAt_{};     // no new attempt before this time
  Clock::Duration backoff_{};      // wait after the last attempt
  std::string err_;                // text of the last tunnel failure
};

}  // namespace kavo::client
