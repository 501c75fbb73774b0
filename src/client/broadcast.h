#pragma once
// Which packets this node sends to the whole network, and to whom: the broadcast settings of the
// WireGuard device (wg/broadcast.h) worked out from the network map, without I/O. A datagram to
// the network's last address or to 255.255.255.255 goes to every online peer, so that LAN games
// and local discovery find each other; multicast is not replicated.

#include <cstdint>
#include <map>

#include "client/paths.h"
#include "net/addr.h"
#include "wg/broadcast.h"

namespace kavo::client {

// The settings for the network `prefix` (as the map gives it; the host bits do not matter) and
// the peer table: the prefix's last address, when the prefix leaves room for one (up to /30),
// and the limited broadcast; every online peer whose key the device holds is a recipient.
wg::BroadcastSettings broadcastSettings(const net::Prefix& prefix,
                                        const std::map<uint32_t, peerState>& peers);

// The prefix's broadcast address (its last address), or an invalid address for a /31, a /32 or
// anything but IPv4.
net::Addr broadcastAddress(const net::Prefix& prefix);

}  // namespace kavo::client
