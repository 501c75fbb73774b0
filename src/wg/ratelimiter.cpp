#include "wg/ratelimiter.h"

#include <algorithm>

namespace kavo::wg {
namespace {
constexpr std::chrono::nanoseconds kCost =
    std::chrono::nanoseconds(std::chrono::seconds(1)) / RateLimiter::kPerSecond;
constexpr std::chrono::nanoseconds kMaxTokens = kCost * RateLimiter::kBurst;
}  // namespace

size_t RateLimiter::IPHash::operator()(const IP& ip) const {
  size_t h = ip.len;
  for (int i = 0; i < ip.len; ++i) h = h * 131 + ip.bytes[i];
  return h;
}

bool RateLimiter::allow(const IP& ip, MonoTime now) {
  std::lock_guard lock(mu_);
  if (now - lastSweep_ >= std::chrono::seconds(1)) sweep(now);
  auto [it, fresh] = buckets_.try_emplace(ip);
  Bucket& b = it->second;
  if (fresh) {
    b.tokens = kMaxTokens;
  } else {
    b.tokens = std::min<std::chrono::nanoseconds>(kMaxTokens, b.tokens + (now - b.last));
  }
  b.last = now;
  if (b.tokens < kCost) return false;
  b.tokens -= kCost;
  return true;
}

void RateLimiter::sweep(MonoTime now) {
  // A bucket left alone for a second has refilled past its burst: forgetting it changes nothing.
  std::erase_if(buckets_, [&](auto& kv) { return now - kv.second.last >= std::chrono::seconds(1); });
  lastSweep_ = now;
}

size_t RateLimiter::trackedForTest() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace kavo::wg
