#pragma once
// One node's HTTPS relay tunnel on the server's side, once the upgrade has been answered: frames
// from the node go to the relay, and the relay's frames for the node go back on the connection.

#include <cstdint>
#include <memory>

#include "coord/relay.h"
#include "net/http_server.h"

namespace kavo::coord {

// Runs on the connection's thread until the node or the relay closes the tunnel.
void runTunnel(Relay& relay, uint32_t nodeId, std::unique_ptr<net::UpgradedConn> conn);

}  // namespace kavo::coord
