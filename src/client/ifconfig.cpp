#include "client/ifconfig.h"

#include <chrono>
#include <vector>

#include "base/text.h"
#include "client/broadcast.h"

namespace kavo::client {
namespace {

constexpr int kAddressAttempts = 10;
constexpr auto kAddressRetryWait = std::chrono::milliseconds(500);
constexpr const char* kFirewallRule = "name=" KAVO_PRODUCT;

using Args = std::vector<std::string>;

// "<tool>: <error>: <output>", the output without surrounding white space.
Error toolError(std::string_view tool, const Error& err) {
  return errorf("{}: {}: {}", tool, err, trim(os::outputOf(err)));
}

// Runs one command up to kAddressAttempts times, waiting after every failure (the last included).
Result<void> runWithRetries(os::ShellRunner& shell, const std::string& program, const Args& args,
                            Clock& clock) {
  Error last;
  for (int attempt = 0; attempt < kAddressAttempts; ++attempt) {
    auto out = shell.run(program, args);
    if (out) return ok();
    last = out.error();
    clock.sleepFor(kAddressRetryWait);
  }
  return toolError(program, last);
}

Result<void> configureNetsh(os::ShellRunner& shell, const InterfaceSetup& s, Clock& clock) {
  const std::string mask = maskString(s.prefix.bits());
  Args address = {"interface",
                  "ipv4",
                  "set",
                  "address",
                  "name=" + s.name,
                  "source=static",
                  "address=" + s.address.toString(),
                  "mask=" + mask,
                  "gateway=none"};
  if (auto r = runWithRetries(shell, "netsh", address, clock); !r) return r;

  (void)shell.run("netsh", {"interface", "ipv4", "set", "subinterface", s.name, fmt::format("mtu={}", s.mtu),
                            "store=active"});
  // There may be no rule yet: the removal's failure means nothing.
  (void)shell.run("netsh", {"advfirewall", "firewall", "delete", "rule", kFirewallRule});
  auto added =
      shell.run("netsh", {"advfirewall", "firewall", "add", "rule", kFirewallRule, "dir=in", "action=allow",
                          "protocol=any", "remoteip=" + s.prefix.toString(), "profile=any"});
  if (!added) return toolError("cortafuegos", added.error());
  // An application's 255.255.255.255 leaves by the interface whose route to it costs least (route
  // metric plus interface metric; every interface has one such route): the lowest metric makes
  // it this adapter's, so that LAN games reach the network. The subnet's own broadcast address
  // comes with the address and mask. Not every Windows lets the route change: ignored.
  (void)shell.run("netsh", {"interface", "ipv4", "set", "route", "prefix=255.255.255.255/32",
                            "interface=" + s.name, "nexthop=0.0.0.0", "metric=0", "store=active"});
  return ok();
}

Result<void> configureIp(os::ShellRunner& shell, const InterfaceSetup& s, Clock& clock) {
  Args address = {"addr", "replace", fmt::format("{}/{}", s.address.toString(), s.prefix.bits())};
  // The prefix's broadcast address, so that the kernel takes a datagram for it as a broadcast on
  // the way in and out (a route of type broadcast in the local table).
  if (auto broadcast = broadcastAddress(s.prefix); broadcast.valid())
    address.insert(address.end(), {"broadcast", broadcast.toString()});
  address.insert(address.end(), {"dev", s.name});
  if (auto r = runWithRetries(shell, "ip", address, clock); !r) return r;
  // Unlike netsh, the link is down until told otherwise, so this step is not optional.
  auto up = shell.run("ip", {"link", "set", "dev", s.name, "mtu", std::to_string(s.mtu), "up"});
  if (!up) return toolError("ip", up.error());
  return ok();
}

}  // namespace

std::string maskString(int bits) {
  const int shift = 32 - bits;
  const uint32_t mask = shift < 32 ? uint32_t(0xFFFFFFFFu << shift) : 0;
  return fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xFF, (mask >> 8) & 0xFF, mask & 0xFF);
}

Result<void> configureInterface(os::ShellRunner& shell, const InterfaceSetup& setup, IfconfigForm form,
                                Clock& clock) {
  // Only IPv4 is carried; anything else would make a mask that netsh misreads.
  if (!setup.address.is4() || !setup.prefix.valid() || !setup.prefix.addr().is4())
    return Error("solo se admiten direcciones IPv4");
  if (form == IfconfigForm::netsh) return configureNetsh(shell, setup, clock);
  return configureIp(shell, setup, clock);
}

}  // namespace kavo::client
