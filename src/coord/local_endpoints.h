#pragma once
// Which of the local endpoints a node reports its peers are told to probe. A peer probes every
// address in a member's list, so the list keeps only addresses that can be the member's own: those
// of the ranges a local network uses, and the addresses the server saw the member at. Anything
// else would let a member point the probes of a whole network at any address on the internet.

#include <span>
#include <string>
#include <vector>

#include "net/addr.h"

namespace kavo::coord {

// True for the IPv4 ranges of local networks: private (10/8, 172.16/12, 192.168/16), shared
// address space (100.64/10) and link-local (169.254/16).
bool isLocalNetworkAddress(const net::Addr& addr);

// The endpoints of `reported` that are IPv4 "a.b.c.d:port" with a port other than 0 and an
// address of a local network or one of `seenAt`, in the order reported and in canonical text, at
// most kMaxLocalEps of them. The others are dropped without a word.
std::vector<std::string> plausibleLocalEndpoints(const std::vector<std::string>& reported,
                                                 std::span<const net::Addr> seenAt);

}  // namespace kavo::coord
