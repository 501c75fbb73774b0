#pragma once
// This node's own endpoints on its local networks, as reported to the server.

#include <cstdint>
#include <string>
#include <vector>

#include "net/ifaces.h"

namespace kavo::client {

// At most this many endpoints are reported.
inline constexpr size_t kMaxLocalEndpoints = 8;

// "a.b.c.d:port" for every IPv4 address of an interface that is up and not a loopback, except
// addresses of the virtual network's range 10.77.0.0/16 and link-local ones; sorted as text, at
// most 8. The same address on two interfaces appears twice.
std::vector<std::string> localEndpoints(const std::vector<net::Interface>& interfaces, uint16_t port);

}  // namespace kavo::client
