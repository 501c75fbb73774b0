#pragma once
// Name resolution.

#include <stop_token>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/addr.h"
#include "net/stream.h"

namespace kavo::net {

enum class Family { any, v4 };

// The addresses of `host`, a name or an IP literal (a literal is returned without a lookup),
// IPv4-mapped ones unmapped, in the resolver's order. The lookup is abandoned with errTimeout at
// `deadline` and with errClosed once `stop` is requested.
Result<std::vector<Addr>> resolveHost(std::string_view host, Family family = Family::any,
                                      Deadline deadline = kNoDeadline, std::stop_token stop = {});

// The first IPv4 address of "host:port" ("[v6]:port" for an IPv6 literal, which has none), as the
// UDP socket needs it.
Result<AddrPort> resolveUdp4(std::string_view hostPort);

// Splits "host:port" or "[v6]:port" into host (without brackets) and port text.
Result<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view hostPort);

}  // namespace kavo::net
