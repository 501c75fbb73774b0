#pragma once
// Helpers of direct path discovery that need no engine.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/addr.h"
#include "proto/records.h"

namespace kavo::client {

// Where a peer without a direct path is pinged, in order and without repeats: its public
// endpoint, the source of its latest ping (`learned`), then its local endpoints as the map lists
// them. Texts that are no address with port are skipped.
std::vector<net::AddrPort> candidates(const proto::Peer& info, const std::optional<net::AddrPort>& learned);

// A round-trip time rounded to the millisecond in the short form of the log: "12ms", "1.5s", "0s".
std::string shortDuration(std::chrono::nanoseconds d);

}  // namespace kavo::client
