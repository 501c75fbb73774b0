#pragma once
// The userspace WireGuard device: the protocol over a Tun (plain IP packets) and a Bind (encrypted
// datagrams), configured with the standard cross-platform configuration text (IpcSet / IpcGet).
//
// Threads, all started by Up() and stopped by Close():
//   - one TUN reader per queue of the Tun (Tun::Queues): reads packets in batches, finds each
//     packet's peer by its destination in the allowed-IP table and stages it with that peer (a
//     packet for a broadcast address with each of the broadcast's recipients, broadcast.h). The
//     system keeps a flow on one queue, so a flow is read, staged and sent in order;
//   - one receiver per receive function of the Bind: reads datagrams in batches, passes handshake
//     messages to the handshake workers and transport messages, grouped per keypair, to the
//     crypto workers;
//   - crypto workers (one per core): encrypt or decrypt whole batches, in parallel; a sleeping
//     one is woken only for batches beyond what the awake ones will take. A batch of a few
//     packets (acknowledgements, keepalives) is done by the thread that read it, so that it never
//     waits in the queue behind the other direction's bulk work;
//   - handshake workers (one per core, at most four): MACs, cookies, the rate limit and the
//     Noise handshake, taken from one queue. The queue counts as under load only when all of them
//     together fall behind, so cookies are demanded at the machine's capacity, not one thread's.
//     A peer's handshake state changes under its handshake lock only, and the session a handshake
//     derives is installed under that lock too (the handshake lock before the keypairs lock): two
//     handshakes of one peer on two workers install their sessions in the order they were accepted;
//   - one timer thread: keeps a heap of wakes (each peer's earliest deadline), sleeps on the clock
//     until the first (plus a slack of a few ms that gathers the deadlines close behind it), runs
//     the timers of the peers due and nobody else's, and is woken early only
//     when an earlier wake is asked for (no polling, no scan of every peer). It also sends what a
//     configuration call asks to go out at once (keepalives and their handshakes), so that IpcSet
//     and Up never send on the caller's thread;
//   - one MTU follower, for a Tun whose MTU may change while it runs (Tun::WaitMTUChange): the
//     padding follows the MTU at once; the buffers are sized from the start for the largest MTU
//     the Tun may take (Tun::MaxMTU), so a change never resizes anything under the data path.
// Per-peer order: a peer keeps its batches in two in-order queues (outbound, inbound) in the order
// they were read. Whichever worker finishes a batch delivers the finished batches at the head of
// that queue, one deliverer per queue at a time, so packets leave in the order they arrived while
// the crypto itself runs in parallel. Buffers come from pools: no allocation per packet. A Bind
// that hands over runs of coalesced datagrams has them read into the device's run buffers, and the
// packets cut from a run are decrypted and written out where they lie, without a copy.
//
// Locks, in the order they may be taken: the configuration lock (IpcSet, IpcGet, Up, Close) →
// the peer-table lock (peers, allowed IPs, identity, broadcast settings) → a peer's locks
// (staged, handshake, keypairs, endpoint, timers) → the index table, the queues, the pools and the
// timer heap.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "wg/bind.h"
#include "wg/broadcast.h"
#include "wg/messages.h"
#include "wg/tun.h"

namespace kavo::wg {

struct DeviceOptions {
  // The monotonic clock behind every protocol timer (tests give a fake one). Default: systemClock().
  Clock* clock = nullptr;
  // Wall-clock time in nanoseconds since the Unix epoch, for handshake timestamps and the last
  // handshake time. Default: the system clock.
  std::function<int64_t()> wallNanos;
  // Crypto worker threads; 0 = one per core.
  unsigned workers = 0;
  // Handshake worker threads; 0 = one per core, at most four.
  unsigned handshakeWorkers = 0;
  // The most packet buffers each direction holds at once (read but not yet sent or written). The
  // pools grow to this as traffic needs and then hold the readers back; a quarter of the inbound
  // ones may wait for the handshake workers.
  size_t maxPackets = 4096;
  // Session limits, lowered by tests that cannot send 2^60 messages.
  uint64_t rekeyAfterMessages = kRekeyAfterMessages;
  uint64_t rejectAfterMessages = kRejectAfterMessages;
  // The handshake queue counts as under load from this many waiting messages on (cookies are then
  // demanded); 0 = an eighth of its capacity per handshake worker, at most half of it: the same
  // wait in the queue as one worker's eighth.
  size_t underLoadThreshold = 0;
  // How late the timer thread may run a deadline, so that the deadlines of peers close together
  // share one wake: a thousand silent peers retrying every few seconds would otherwise wake it
  // hundreds of times a second. Never early: the protocol's minimum intervals hold. Default:
  // 10 ms on the system clock, none on a given clock (a test's, which moves only when told).
  std::optional<Clock::Duration> timerSlack;
};

// The errno-style code the configuration protocol answers with ("errno=N"), carried as the detail
// of the errors IpcSet and IpcGet return (errorAs<IpcError>). Codes are negative errno values.
struct IpcError {
  int code;
};
inline constexpr int kIpcErrorIO = -5;          // EIO
inline constexpr int kIpcErrorInvalid = -22;    // EINVAL: a value or key that is not valid
inline constexpr int kIpcErrorProtocol = -71;   // EPROTO: a line that is no "key=value"
inline constexpr int kIpcErrorPortInUse = -98;  // EADDRINUSE: the listen port cannot be bound

class Core;

class Device {
 public:
  // The device owns `tun` and `bind` from now on. `logger` is normally log::Logger("wg: ",
  // log::Level::error); the device writes errors only, never a key.
  Device(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, log::Logger logger,
         DeviceOptions options = {});
  ~Device();  // closes
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies one batch of configuration lines ("key=value\n" each). Lines are applied in order; on
  // the first bad line the error (with its IpcError code) is returned and that line and the rest
  // are not applied.
  Result<void> IpcSet(std::string_view text);
  // The current configuration and statistics as configuration lines, each ended by "\n" (without
  // the protocol's closing "errno=0" and empty line).
  Result<std::string> IpcGet();
  // Opens the Bind on the configured port and starts the device's threads.
  Result<void> Up();
  // Stops every thread and closes the Tun and the Bind. Safe to call more than once.
  Result<void> Close();

  // Which destinations are broadcast and which peers get a copy of each (broadcast.h); replaces
  // the previous settings. Peers named that the device does not hold are passed over.
  void SetBroadcast(BroadcastSettings settings);
  BroadcastCounts Broadcasts() const;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kavo::wg
