#pragma once
// Running as a background daemon (Linux): detaching from the terminal and waiting for the
// termination signals.

#include <string_view>

#include "base/error.h"

namespace kavo::os {

// The background process's line back to the process that started it.
class Background {
 public:
  explicit Background(int fd) : fd_(fd) {}
  Background(Background&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Background& operator=(Background&&) = delete;
  ~Background();

  // Setup succeeded: the starting process exits 0, and standard input, output and error are
  // pointed at /dev/null.
  void ready();
  // Setup failed: the starting process prints `message` on standard error and exits 1.
  void failed(std::string_view message);

 private:
  int fd_;
};

// Forks a detached process (new session, working directory "/") and returns in it only. The
// calling process stays in detach() until the child calls ready() or failed(), or dies, and exits
// accordingly (1 when the child dies without a word). Call before any thread is started.
Result<Background> detach();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every thread it starts afterwards,
// so that only waitForTermination receives them. Call before starting threads.
void holdTerminationSignals();
// Waits for one of those signals and returns its number.
int waitForTermination();
// Sends this process SIGTERM, ending waitForTermination (callable from any thread).
void requestTermination();

}  // namespace kavo::os
