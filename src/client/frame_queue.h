#pragma once
// Frames that arrived through the HTTPS tunnel, waiting for the device's tunnel receive thread.
// Bounded: a full queue drops new frames, so the tunnel reader never waits on the device.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/bytes.h"

namespace kavo::client {

class frameQueue {
 public:
  explicit frameQueue(size_t capacity) : capacity_(capacity) {}

  // Copies `frame` in without waiting; false when the queue was full and the frame was dropped.
  bool offer(ByteView frame) {
    {
      std::lock_guard lock(mu_);
      if (frames_.size() >= capacity_) return false;
      frames_.emplace_back(frame.begin(), frame.end());
    }
    ready_.notify_one();
    return true;
  }

  // Waits for a frame, or until `closed` is true; none when closed. Whoever sets `closed` calls
  // wake() afterwards.
  std::optional<Bytes> take(const std::atomic<bool>& closed) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed.load() || !frames_.empty(); });
    if (closed.load()) return std::nullopt;
    Bytes frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

  // Wakes every waiting take() so that it looks at its `closed` flag again.
  void wake() {
    { std::lock_guard lock(mu_); }  // a taker between its check and its wait holds mu_
    ready_.notify_all();
  }

  size_t size() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;  // guards frames_
  std::condition_variable ready_;
  std::deque<Bytes> frames_;
};

}  // namespace kavo::client
