#pragma once
// Applying a network map as a decision without I/O: given this node's configuration, the peer
// table and a map, it brings the node's name, network and address in line with the server's and
// turns the differences between the map's peers and the table into one batch of device
// configuration text. New peers always start on the server relay; moving them to a direct path
// is the path maintenance's work. The engine holds the table and the configuration under its
// state lock, calls this there, and saves, writes the device and logs as the result says.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "client/config.h"
#include "client/paths.h"
#include "proto/records.h"

namespace kavo::client {

// What applying one map asks of the engine.
struct NetMapChanges {
  std::string deviceConfig;        // one batch for the device; empty: nothing to write
  std::vector<std::string> notes;  // lines to log, in order
  bool identityChanged = false;    // name, network or address changed: config.json must be saved
  bool moved = false;              // the address changed: the connection must be made again
};

// Applies `map` at `now` to this node's identity in `self` and to the peer table `peers` (by
// node id), and returns what the device, the log and the connection need because of it. Entries
// the device could not take (a bad key or address, this node's own key) stay out of the table.
NetMapChanges reconcileNetMap(const proto::NetMap& map, Config& self, std::map<uint32_t, peerState>& peers,
                              Clock::TimePoint now);

// True when reconcileNetMap reads the same from `a` and `b` (the network, this node's name and
// address, every peer entry whole): once one is applied, applying the other changes nothing.
bool reconcilesAlike(const proto::NetMap& a, const proto::NetMap& b);

// The map of a polled `body` when its text from the "peers" key on is that of `lastBody`, whose
// decoded peers (a whole read of `lastBody`) are `lastPeers`: only the part before the peers is
// decoded, and the peers are taken as they are. The server writes "self" before "peers", and
// this node's own last-seen time moves on with every registration, so most polls that bring a new
// body bring the same peers: decoding a thousand of them again costs more than all else a poll
// does. The map is always the one a whole read of `body` gives; none when the peers' text differs
// or the shortcut cannot be sure of that (the peers list does not close both maps, a head is not
// the map's open object); then the whole body is decoded.
std::optional<proto::NetMap> decodeWithKnownPeers(std::string_view body, std::string_view lastBody,
                                                  const std::vector<proto::Peer>& lastPeers);

}  // namespace kavo::client
