#include "wg/ratelimiter.h"

#include <gtest/gtest.h>

namespace kavo::wg {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, BurstThenSteadyRatePerSource) {
  RateLimiter r;
  const MonoTime t0(1000h);
  const IP a = IP::v4(10, 0, 0, 1), b = IP::v4(10, 0, 0, 2);
  for (int i = 0; i < RateLimiter::kBurst; ++i) EXPECT_TRUE(r.allow(a, t0)) << "burst " << i;
  EXPECT_FALSE(r.allow(a, t0)) << "burst used up";
  EXPECT_TRUE(r.allow(b, t0)) << "another source has its own bucket";
  EXPECT_FALSE(r.allow(a, t0 + 40ms)) << "not yet a whole token back";
  EXPECT_TRUE(r.allow(a, t0 + 50ms)) << "one token every 1/kPerSecond s";
  EXPECT_FALSE(r.allow(a, t0 + 60ms));
  // A long pause refills only up to the burst.
  for (int i = 0; i < RateLimiter::kBurst; ++i) EXPECT_TRUE(r.allow(a, t0 + 1h));
  EXPECT_FALSE(r.allow(a, t0 + 1h));
}

TEST(RateLimiter, ForgetsQuietSources) {
  RateLimiter r;
  const MonoTime t0(1000h);
  for (uint8_t i = 0; i < 100; ++i) r.allow(IP::v4(10, 0, 1, i), t0);
  EXPECT_EQ(r.trackedForTest(), 100u);
  r.allow(IP::v4(10, 0, 2, 1), t0 + 2s);
  EXPECT_EQ(r.trackedForTest(), 1u) << "a sweep after a second keeps only the fresh entry";
}

}  // namespace
}  // namespace kavo::wg
