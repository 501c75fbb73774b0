#include "wg/timer_jitter.h"

namespace kavo::wg {

static_assert(kRetransmitGrid <= kRekeyTimeoutJitterMax, "the window must hold a grid instant");

MonoTime retransmitDeadline(MonoTime sent, uint32_t random) {
  const MonoTime earliest = sent + kRekeyTimeout;
  const MonoTime latest = earliest + kRekeyTimeoutJitterMax;
  const MonoTime::duration grid = kRetransmitGrid;
  // The first grid instant at or after `earliest` (a clock may count from before its epoch).
  auto past = earliest.time_since_epoch() % grid;
  if (past < MonoTime::duration::zero()) past += grid;
  const MonoTime first = past == MonoTime::duration::zero() ? earliest : earliest + (grid - past);
  const auto instants = uint32_t((latest - first) / grid) + 1;
  return first + grid * (random % instants);
}

}  // namespace kavo::wg
