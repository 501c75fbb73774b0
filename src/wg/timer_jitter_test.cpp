#include "wg/timer_jitter.h"

#include <gtest/gtest.h>

#include <set>

namespace kavo::wg {
namespace {

using namespace std::chrono_literals;

bool onGrid(MonoTime t) {
  auto past = t.time_since_epoch() % MonoTime::duration(kRetransmitGrid);
  return past == MonoTime::duration::zero();
}

// Every draw lands on the grid inside [sent + 5 s, sent + 5.333 s], and the draws reach every grid
// instant of that window: the jitter stays as random as the grid allows.
TEST(RetransmitDeadline, OnTheGridInsideTheJitterWindow) {
  const MonoTime base = MonoTime() + 990s;  // a grid instant
  struct Case {
    const char* name;
    MonoTime sent;
    size_t instants;  // grid instants in the window
  };
  const Case cases[] = {
      {"sent on a grid instant", base, 3},                 // 5.060 .. 5.280
      {"the window opens on an instant", base + 60ms, 4},  // 5.000 .. 5.330
      {"the window opens just after one", base + 60ms + 1ns, 3},
      {"the window closes on an instant", base + 57ms, 4},  // 5.003 .. 5.333
      {"before the clock's epoch", MonoTime() - 1234567us, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<MonoTime> seen;
    for (uint32_t r = 0; r < 100; ++r) {
      const MonoTime d = retransmitDeadline(c.sent, r);
      EXPECT_GE(d, c.sent + kRekeyTimeout);
      EXPECT_LE(d, c.sent + kRekeyTimeout + kRekeyTimeoutJitterMax);
      EXPECT_TRUE(onGrid(d));
      seen.insert(d);
    }
    EXPECT_EQ(seen.size(), c.instants);
  }
}

// Peers whose initiations leave within one grid step of each other can share a wake.
TEST(RetransmitDeadline, CloseSendsShareInstants) {
  const MonoTime base = MonoTime() + 1000s + 3ms;
  std::set<MonoTime> all;
  for (int peer = 0; peer < 50; ++peer)
    all.insert(retransmitDeadline(base + std::chrono::microseconds(peer * 900), uint32_t(peer * 7919)));
  EXPECT_LE(all.size(), 8u);
}

}  // namespace
}  // namespace kavo::wg
