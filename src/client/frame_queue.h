#pragma once
// Frames that arrived through the HTTPS tunnel, waiting for the device's tunnel receive thread.
// Bounded: a full queue drops new frames, so the tunnel reader never waits on the device. The
// slots are a ring of buffers that keep their capacity, so a queue in steady use allocates nothing.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "base/bytes.h"

namespace kavo::client {

class frameQueue {
 public:
  explicit frameQueue(size_t capacity) : slots_(capacity) {}

  // Copies `frame` in without waiting; false when the queue was full and the frame was dropped.
  bool offer(ByteView frame) {
    bool wasEmpty;
    {
      std::lock_guard lock(mu_);
      if (count_ == slots_.size()) return false;
      slots_[(head_ + count_) % slots_.size()].assign(frame.begin(), frame.end());
      wasEmpty = count_++ == 0;
    }
    // A taker waits only for an empty queue, and takes all it finds: one wake-up per burst.
    if (wasEmpty) ready_.notify_one();
    return true;
  }

  // Waits for a frame, or until `closed` is true; then hands up to `max` queued frames, oldest
  // first, to `each` (which must copy what it needs: the slot is reused) and returns how many.
  // Returns 0 when closed. Whoever sets `closed` calls wake() afterwards.
  template <class Each>
  size_t take(const std::atomic<bool>& closed, size_t max, Each&& each) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed.load() || count_ > 0; });
    if (closed.load()) return 0;
    size_t n = 0;
    for (; n < max && count_ > 0; ++n) {
      each(ByteView(slots_[head_]), n);
      head_ = (head_ + 1) % slots_.size();
      --count_;
    }
    return n;
  }

  // Wakes every waiting take() so that it looks at its `closed` flag again.
  void wake() {
    { std::lock_guard lock(mu_); }  // a taker between its check and its wait holds mu_
    ready_.notify_all();
  }

  size_t size() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;  // guards slots_, head_ and count_
  std::condition_variable ready_;
  std::vector<Bytes> slots_;
  size_t head_ = 0;   // the oldest frame
  size_t count_ = 0;  // frames queued
};

}  // namespace kavo::client
