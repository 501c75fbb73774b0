#pragma once
// A token bucket per source IP for handshake messages while the device is under load, so one
// source cannot keep the handshake workers busy.

#include <mutex>
#include <unordered_map>

#include "wg/endpoint.h"
#include "wg/messages.h"

namespace kavo::wg {

class RateLimiter {
 public:
  static constexpr int kPerSecond = 20;
  static constexpr int kBurst = 5;

  // True when `ip` may send one more handshake message now.
  bool allow(const IP& ip, MonoTime now);
  size_t trackedForTest() const;

 private:
  struct IPHash {
    size_t operator()(const IP& ip) const;
  };
  struct Bucket {
    std::chrono::nanoseconds tokens{};
    MonoTime last{};
  };
  void sweep(MonoTime now);  // needs mu_

  mutable std::mutex mu_;  // guards buckets_ and lastSweep_
  std::unordered_map<IP, Bucket, IPHash> buckets_;
  MonoTime lastSweep_{};
};

}  // namespace kavo::wg
