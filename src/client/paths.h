#pragma once
// Direct path discovery as decisions without I/O: the peer table's path fields, the probes in
// flight and the probe keys. PathTable is fed the time and the checked probes, and returns the
// probes to send, the device configuration to write and the lines to log; the engine holds it
// under its state lock and does the sending, the writing and the logging after releasing it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "net/addr.h"
#include "proto/records.h"

namespace kavo::proto {
struct Disco;
}

namespace kavo::client {

// When the candidates of a peer without a direct path are pinged. The first pings go out at once;
// while none answers, each wait is twice the one before, from 2 s up to 60 s. The schedule starts
// over when the peer is heard from (a probe, or WireGuard data through the relay) and when its map
// entry changes in what the pings depend on: its endpoints, its keys, its online flag.
class probeSchedule {
 public:
  // Whether the candidates are due at `now` for the entry `info` (never while it is offline); when
  // they are, the pings count as sent and the next ones wait twice as long. Called on every pass
  // while there is no direct path, so that it sees each change of the entry.
  bool take(Clock::TimePoint now, const proto::Peer& info);
  // The next pings go out on the next pass, then 2 s after them, and so on.
  void restart() { gap_ = {}; }

 private:
  // Whether `info` reads as `basis_` in all that the pings depend on.
  bool sameBasis(const proto::Peer& info) const;

  proto::Peer basis_;        // the entry the schedule last started over for
  Clock::TimePoint last_{};  // when the candidates were last pinged
  Clock::Duration gap_{};    // the wait after `last_`; zero: started over, due at once
};

// The engine's record of one peer of the network map. Applying a map creates, refreshes and
// drops the entries (hexKey, info, disco); path maintenance owns the path fields.
struct peerState {
  Bytes disco;                           // the peer's own probe key; empty: the network's key applies
  proto::Peer info;                      // the peer's entry in the latest network map
  std::string hexKey;                    // public key as 64 lower-case hex digits, as the device knows it
  std::optional<net::AddrPort> direct;   // the confirmed direct path
  std::optional<net::AddrPort> learned;  // source of the latest ping while there was no direct path
  Clock::TimePoint lastPong{};           // when a pong last arrived over `direct`
  Clock::TimePoint lastPing{};           // when pings were last sent to the peer
  Clock::Duration rtt{};                 // round-trip time measured on `direct`
  std::string applied;                   // the endpoint text last written to the device for this peer
  Clock::TimePoint appliedAt{};          // when it was written
  probeSchedule probes;                  // when the candidates are pinged while there is no `direct`
};

// A path probe in flight, keyed by its 64-bit probe id.
struct pendingPing {
  uint32_t peer = 0;   // node id of the pinged peer
  net::AddrPort addr;  // where the ping was sent
  Clock::TimePoint sent{};
};

// A probe message to send once the engine's state lock is released.
struct OutgoingProbe {
  Bytes pkt;
  net::AddrPort to;
};

// What one maintenance pass asks for.
struct PathPass {
  std::vector<OutgoingProbe> pings;  // to send in this order
  std::string deviceConfig;          // endpoint lines for the device; empty: nothing to write
  std::vector<std::string> notes;    // lines to log, in order
};

// Draws the id of a new probe: 8 bytes of the system's random source.
uint64_t randomProbeId();

class PathTable {
 public:
  explicit PathTable(std::function<uint64_t()> newProbeId = randomProbeId);

  // A new connection: no peers, no probes, and the network's probe key.
  void reset(Bytes networkKey);

  std::map<uint32_t, peerState>& peers() { return peers_; }  // by node id
  const std::map<uint32_t, peerState>& peers() const { return peers_; }
  const std::unordered_map<uint64_t, pendingPing>& pings() const { return pings_; }  // by probe id

  // One maintenance pass at `now` by node `self`: forgets stale probes, drops direct paths that
  // stopped answering, pings the candidates of every online peer as its schedule says (or its
  // direct path now and then) and writes each peer's endpoint when it changed or has not been
  // written for a while.
  PathPass maintain(Clock::TimePoint now, uint32_t self);
  // WireGuard data from `peer` arrived through the relay: its candidates are pinged again from
  // the shortest wait. Unknown ids are ignored.
  void heardFrom(uint32_t peer);

  // The key that checks a probe from `sender`: the sender's own key, else the network's. Empty
  // before the first connection.
  Bytes keyFor(uint32_t sender) const;
  // A checked ping addressed to this node, signed with `key`: the answers to send (a pong, then,
  // while the sender has no direct path, a ping back to where it came from). None for a sender
  // that is not in the map. The ping starts the sender's schedule over.
  std::vector<OutgoingProbe> onPing(const proto::Disco& ping, const Bytes& key, const net::AddrPort& from,
                                    Clock::TimePoint now);
  // A checked pong addressed to this node: it may set or move the sender's direct path, and it
  // starts the sender's schedule over even when its ping is no longer pending. Returns the lines
  // to log.
  std::vector<std::string> onPong(const proto::Disco& pong, const net::AddrPort& from, Clock::TimePoint now);

 private:
  std::function<uint64_t()> newProbeId_;
  Bytes networkKey_;                                 // the network's probe key
  std::map<uint32_t, peerState> peers_;              // by node id
  std::unordered_map<uint64_t, pendingPing> pings_;  // by probe id
};

// Where a peer without a direct path is pinged, in order and without repeats: its public
// endpoint, the source of its latest ping (`learned`), then its local endpoints as the map lists
// them. Texts that are no address with port are skipped.
std::vector<net::AddrPort> candidates(const proto::Peer& info, const std::optional<net::AddrPort>& learned);

// A round-trip time rounded to the millisecond in the short form of the log: "12ms", "1.5s", "0s".
std::string shortDuration(std::chrono::nanoseconds d);

}  // namespace kavo::client
