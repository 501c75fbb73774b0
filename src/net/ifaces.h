#pragma once
// The system's network interfaces.

#include <string>
#include <vector>

#include "base/error.h"
#include "net/addr.h"

namespace kavo::net {

struct Interface {
  std::string name;  // "eth0"; on Windows the adapter's friendly name ("Ethernet")
  int index = 0;
  bool up = false;
  bool loopback = false;
  bool pointToPoint = false;
  bool running = false;
  // Each unicast address with the length of its on-link prefix (192.168.1.20/24): IPv4 and IPv6
  // in the system's order, the address as assigned (not masked).
  std::vector<Prefix> addrs;
};

// Every interface the system knows, in the system's order.
Result<std::vector<Interface>> interfaces();

}  // namespace kavo::net
