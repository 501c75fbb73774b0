#pragma once
// A system socket handle shared by threads and closable from any of them (internal to net).
//
// Every system call on the handle runs inside a Use, which holds a shared lock; close() marks the
// socket closed, wakes calls that are blocked in the kernel (shutdown on Linux, cancelling the
// pending I/O on Windows), waits until every Use has ended and only then releases the handle, so
// a handle number is never reused under a thread that is still about to call into it.

#include <atomic>
#include <cstdint>

#include "base/error.h"
#include "base/shared_mutex.h"

namespace kavo::net {

// Starts the platform's socket library once (Winsock); a no-op on Linux. Call before socket().
Result<void> socketsReady();

class SocketHandle {
 public:
  using Native = intptr_t;  // int on Linux, SOCKET on Windows
  static constexpr Native kInvalid = -1;

  explicit SocketHandle(Native native) : native_(native) {}
  ~SocketHandle() { (void)close(); }  // nobody is left to hear of a failed release
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;

  class Use {
   public:
    explicit Use(SocketHandle& s) : s_(s), lock_(s.inUse_) {}
    // False once the socket is closed: the caller must return errClosed without a system call.
    explicit operator bool() const { return !s_.closed_.load(std::memory_order_acquire); }
    Native native() const { return s_.native_; }

   private:
    SocketHandle& s_;
    std::shared_lock<SharedMutex> lock_;
  };

  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Idempotent; returns the error of releasing the handle, if any.
  Result<void> close();

 private:
  void wakeBlocked();            // platform part
  Result<void> release(Native);  // platform part

  const Native native_;
  std::atomic<bool> closed_{false};
  SharedMutex inUse_;  // shared: one system call on native_; exclusive: releasing it
};

}  // namespace kavo::net
