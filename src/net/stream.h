#pragma once
// Two-way byte streams: a TCP connection, TLS over another stream, or what an HTTP upgrade leaves.
//
// A Stream is a base Reader and Writer, so the frame codec and readFull work on it directly.
// read() returns 1 to buf.size() bytes, errEof() when the peer has finished sending, errTimeout
// once the read deadline has passed and errClosed after close(). One thread may read while
// another writes; close() may come from any thread and wakes both.

#include <chrono>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "net/errors.h"

namespace kavo::net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// The deadline `timeout` from now; no deadline for a zero or negative timeout.
inline Deadline deadlineAfter(Clock::duration timeout) {
  return timeout > Clock::duration::zero() ? Clock::now() + timeout : kNoDeadline;
}

class Stream : public Reader, public Writer {
 public:
  // Applies to the read and write calls made after it (a call already blocked keeps its own).
  // A passed deadline fails the call with errTimeout; the stream should then be closed.
  virtual void setReadDeadline(Deadline deadline) = 0;
  virtual void setWriteDeadline(Deadline deadline) = 0;
  void setDeadline(Deadline deadline) {
    setReadDeadline(deadline);
    setWriteDeadline(deadline);
  }

  // Idempotent; wakes reads and writes blocked in other threads.
  virtual Result<void> close() = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

// A stream that first returns `prefix` (bytes already read past a message's end) and then reads
// from `inner`; writes, deadlines and close go straight to `inner`.
StreamPtr withPrefix(Bytes prefix, StreamPtr inner);

}  // namespace kavo::net
