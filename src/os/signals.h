#pragma once
// The stop request of a program running in the foreground: Ctrl+C or a termination request from
// the system (Linux: SIGINT, SIGTERM; Windows: Ctrl+C, Ctrl+Break, the console window closing,
// log-off and shut-down).

#include <memory>
#include <stop_token>

namespace kavo::os {

// Listens for those events from construction to destruction, and fires its token at the first.
// One at a time per process. While one exists, the events no longer end the process by
// themselves; destruction restores what was there before.
//
// On Windows, closing the console ends the process as soon as the handler returns, so the handler
// holds on (up to 4.5 seconds) until the StopSignal is destroyed: the program has that long to
// shut down in order.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  std::stop_token token() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavo::os
