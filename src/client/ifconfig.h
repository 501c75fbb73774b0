#pragma once
// Gives the virtual interface its IPv4 address and mask and its MTU, through the system's own
// tools: netsh on Windows (which also replaces the inbound firewall rule that admits the virtual
// network), ip on Linux.

#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/platform.h"
#include "net/addr.h"
#include "os/shell.h"

namespace kavo::client {

enum class IfconfigForm { netsh, ip };
inline constexpr IfconfigForm kNativeIfconfig = kWindows ? IfconfigForm::netsh : IfconfigForm::ip;

// The dotted-quad network mask of a prefix length from 0 to 32 ("255.192.0.0" for 10).
std::string maskString(int bits);

struct InterfaceSetup {
  std::string name;    // the interface name the TUN device reports
  net::Addr address;   // this node's virtual IPv4 address
  net::Prefix prefix;  // the network's prefix, as the network map gives it
  int mtu = 0;
};

// Configures the interface. The address step is tried up to 10 times, 500 ms apart, since a fresh
// adapter may not accept an address at once; then "netsh: <error>: <output>". A failed MTU step
// and a failed removal of the old firewall rule are ignored; a failed new rule gives
// "cortafuegos: <error>: <output>"; last, the adapter's route to 255.255.255.255 gets the lowest
// metric, so that broadcasts leave through it (ignored when refused). In the ip form the address
// is replaced, with the prefix's broadcast address, then the link gets its MTU and is brought up
// (a failure of either is "ip: <error>: <output>"); there is no firewall rule.
Result<void> configureInterface(os::ShellRunner& shell, const InterfaceSetup& setup,
                                IfconfigForm form = kNativeIfconfig, Clock& clock = systemClock());

}  // namespace kavo::client
