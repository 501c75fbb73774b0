#pragma once
// When a handshake initiation that got no answer is sent again: REKEY_TIMEOUT after it, plus a
// random jitter of up to REKEY_TIMEOUT_JITTER_MAX. The jitter is drawn among the instants of a
// coarse grid of the monotonic clock inside that window, so that the retries of many silent peers
// fall on shared instants and the timer thread wakes once for each group instead of once per peer.
// The deadline is never earlier than REKEY_TIMEOUT nor later than REKEY_TIMEOUT plus the maximum
// jitter.

#include <cstdint>

#include "wg/messages.h"

namespace kavo::wg {

// The spacing of the grid; the jitter window holds 3 or 4 of its instants. Coarser than that
// would leave a retry too few choices; finer spreads silent peers over more wakes, each of which
// finds the crypto code's caches cold again (measured: 50 ms cost 0.3 % of a core more with 1000
// silent peers).
inline constexpr std::chrono::milliseconds kRetransmitGrid{110};

// The retransmission deadline of an initiation sent at `sent`; `random` picks the grid instant.
MonoTime retransmitDeadline(MonoTime sent, uint32_t random);

}  // namespace kavo::wg
